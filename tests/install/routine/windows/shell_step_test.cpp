// The tray's autostart, the Start-menu shortcut, the application user model id, the kept uninstaller and
// the Uninstall entry, checked in the registry the reg.exe commands leave behind.
#include <gtest/gtest.h>

#include <chrono>

#include "install/routine/windows/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/manifest.hpp"

namespace orvane::install::routine::windows_os::testing {
namespace {

using platform::RegistryRoot;
using platform::RegistryValue;

// Runs the shell and uninstaller steps on a simulated machine and checks the registry, the files
// and the log afterwards. The steps' reg commands change a registry held in memory, which the
// tests read directly. _shell covers the tray's autostart and the application id; _uninstaller
// copies the installer into the program folder, registers it with Windows and writes the manifest,
// returning false when there is no uninstaller to register. Where a test needs an installer
// program, a first scene supplies the folder for it, because the file has to exist before the
// scene under test is built with its path.
const std::string RUN = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string RUNONCE = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
const std::string UNINSTALL = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane";
const std::string AUMID = "SOFTWARE\\Classes\\AppUserModelId\\Orvane.Tray";
constexpr auto HKLM = RegistryRoot::local_machine;

struct ShellScene : StepScene {
    using StepScene::StepScene;
    // An absent value comes back as an empty optional, which the tests use to tell a deleted value
    // from one that was written.
    std::optional<RegistryValue> value(const std::string& key, const std::string& name) {
        return api->registry().value(HKLM, key, name);
    }
};

// Sets the installer's path alone; the scene fills in the other hooks when it builds the backend.
WindowsBackendOptions with_installer(const fs::path& p) {
    WindowsBackendOptions o;
    o.installer_src = p;
    return o;
}

TEST(ShellEntries, TrayChosenWritesTheQuotedRunValue) {
    ShellScene s;
    s.box.write(PROGRAM + "\\app\\orvane.exe", "MZ");
    _shell(s.b(), s.options(install_answers()));
    // The path contains a blank, so it is quoted, and the argument "tray" stays outside the
    // quotes.
    EXPECT_EQ(s.value(RUN, "OrvaneTray"), RegistryValue::string("\"" + PROGRAM + "\\app\\orvane.exe\" tray"));
    EXPECT_EQ(s.value(AUMID, "DisplayName"), RegistryValue::string("Orvane"));
    EXPECT_EQ(s.api->registry().value_names(HKLM, AUMID), (std::vector<std::string>{"DisplayName"}));
    // Compares just the leading words, which leaves the script's text open.
    EXPECT_TRUE(s.exec.ran_prefix({"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command"}));
}

TEST(ShellEntries, TrayNotChosenDeletesTheRunValueEvenWhenAbsent) {
    ShellScene s;
    const auto o = s.options(install_answers().with_tray(false));
    _shell(s.b(), o);  // the value never existed: reg's exit code 1 is accepted
    // The second run starts with a value present, so both the absent and the existing case go
    // through the same delete.
    s.api->registry().set(HKLM, RUN, "OrvaneTray", RegistryValue::string("old"));
    _shell(s.b(), o);
    EXPECT_FALSE(s.value(RUN, "OrvaneTray"));
    // The application id does not depend on the tray choice and is written here as well.
    EXPECT_EQ(s.value(AUMID, "DisplayName"), RegistryValue::string("Orvane"));
}

// Any but the default folder is named in the command too, quoted as the apps list's start splits it.
TEST(Uninstaller, TheCommandNamesAFolderThatIsNotTheDefault) {
    // Each row is an install folder and the text expected after "--action uninstall". The default
    // folder adds nothing, even in another case. For "D:\" the last backslash is doubled, giving
    // "D:\\" inside the quotes, since a single one would escape the closing quote and the folder
    // would swallow it.
    const std::pair<std::string, std::string> rows[] = {
        {PROGRAM, ""},
        {"c:\\program files\\ORVANE", ""},
        {"C:\\Program Files\\\u041e\u0440\u0432\u0435\u0439\u043d & J\u00f6rg",
         " --install-dir \"C:\\Program Files\\\u041e\u0440\u0432\u0435\u0439\u043d & J\u00f6rg\""},
        {"D:\\", " --install-dir \"D:\\\\\""},
    };
    for (const auto& [folder, tail] : rows) {
        SCOPED_TRACE(folder);
        StepScene tmp;
        fs::path installer = tmp.outside / "orvane-installer.exe";
        orvane::testing::write_file(installer, "MZ installer");
        WindowsBackendOptions bo = with_installer(installer);
        // ProgramFiles is the one variable answered here; with it the default folder is the one in
        // the first two rows.
        bo.env = [](const std::string& name) -> std::optional<std::string> {
            if (name == "ProgramFiles") return "C:\\Program Files";
            return std::nullopt;
        };
        ShellScene s(bo);
        const auto a = install_answers().with_install_dir(fs::path(folder));
        const auto o = s.options(a);
        EXPECT_TRUE(_uninstaller(s.b(), a, o));
        // The expected path comes from the same options the step gets, so the row tests the tail
        // and the quoting rather than the folder layout.
        EXPECT_EQ(s.value(UNINSTALL, "UninstallString"),
                  RegistryValue::string("\"" + o.uninstaller() + "\" --action uninstall" + tail));
    }
}

// The clean-up an uninstall from its kept copy left under RunOnce is that folder's: an install into
// another folder leaves it, one into the same folder (in any case) cancels it.
TEST(Uninstaller, OnlyThisFoldersPendingCleanUpIsCancelled) {
    const std::string other = "D:\\Custom J\u00f6rg";
    struct Case {
        std::string pending;
        bool cancelled;
    };
    // The second row adds a log path, which must not hide which folder the command belongs to. The
    // last one differs from PROGRAM in case alone and still counts as the same folder.
    const Case cases[] = {
        {cleanup_command(other + "\\uninstall", other, std::nullopt), false},
        {cleanup_command(other + "\\uninstall", other, "C:\\ProgramData\\OrvaneSetup\\installer.log"), false},
        {cleanup_command(PROGRAM + "\\uninstall", PROGRAM, std::nullopt), true},
        {cleanup_command("c:\\program files\\orvane\\UNINSTALL", "c:\\program files\\orvane", std::nullopt), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pending);
        // Fresh scenes for each row keep one row's registry from affecting the next.
        StepScene tmp;
        fs::path installer = tmp.outside / "orvane-installer.exe";
        orvane::testing::write_file(installer, "MZ installer");
        ShellScene s(with_installer(installer));
        // Has to be in place before the step runs, as an earlier uninstall would have left it.
        s.api->registry().set(HKLM, RUNONCE, "OrvaneCleanup", RegistryValue::string(c.pending));
        const auto a = install_answers();
        EXPECT_TRUE(_uninstaller(s.b(), a, s.options(a)));
        EXPECT_EQ(s.value(RUNONCE, "OrvaneCleanup").has_value(), !c.cancelled);
    }
}

TEST(Uninstaller, ValuesInOrderCopyAndManifest) {
    StepScene tmp;
    fs::path installer = tmp.outside / "orvane-installer.exe";
    orvane::testing::write_file(installer, "MZ installer");
    // A time well in the past, so a copy stamped with the current time would be noticed below.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(30);
    fs::last_write_time(installer, old);
    ShellScene s(with_installer(installer));
    // This text names no folder at all and is removed too; a pending command is left alone when it
    // belongs to another folder.
    s.api->registry().set(HKLM, RUNONCE, "OrvaneCleanup", RegistryValue::string("pending"));
    const auto a = install_answers();
    const auto o = s.options(a);
    EXPECT_TRUE(_uninstaller(s.b(), a, o));
    EXPECT_FALSE(s.value(RUNONCE, "OrvaneCleanup"));
    // The names are compared in the order they were written, so reordering the step's commands
    // fails here.
    EXPECT_EQ(s.api->registry().value_names(HKLM, UNINSTALL),
              (std::vector<std::string>{"DisplayName", "DisplayVersion", "Publisher", "InstallLocation",
                                        "UninstallString", "DisplayIcon", "NoModify", "NoRepair"}));
    EXPECT_EQ(s.value(UNINSTALL, "UninstallString"),
              RegistryValue::string("\"" + PROGRAM + "\\uninstall\\orvane-installer.exe\" --action uninstall"));
    EXPECT_EQ(s.value(UNINSTALL, "InstallLocation"), RegistryValue::string(PROGRAM));
    EXPECT_EQ(s.value(UNINSTALL, "DisplayIcon"), RegistryValue::string(PROGRAM + "\\app\\orvane-core.exe,0"));
    EXPECT_EQ(s.value(UNINSTALL, "NoModify"), RegistryValue::dword(1));
    // Read from the product's own version function, so a new release needs no change here.
    EXPECT_EQ(s.value(UNINSTALL, "DisplayVersion"), RegistryValue::string(routine::detail::_version()));
    const fs::path kept = s.local(PROGRAM + "\\uninstall\\orvane-installer.exe");
    EXPECT_EQ(orvane::testing::read_file(kept), "MZ installer");
    EXPECT_EQ(fs::last_write_time(kept), old);
    auto m = read_manifest(s.local(PROGRAM));
    // Stops the test before the manifest is dereferenced if none could be read.
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["install_dir"], PROGRAM);
    EXPECT_EQ((*m)["data_dir"], DATA);
}

TEST(Uninstaller, AReadOnlyInstallerLeavesAWritableCopyThatTheNextInstallReplaces) {
    StepScene tmp;
    fs::path installer = tmp.outside / "orvane-installer.exe";
    orvane::testing::write_file(installer, "MZ from a disc image");
    // Read-only for everyone, like a file on a disc image; a plain copy would take this over and
    // block the next replacement.
    fs::permissions(installer, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    ShellScene s(with_installer(installer));
    const auto a = install_answers();
    const auto o = s.options(a);
    const fs::path kept = s.local(PROGRAM + "\\uninstall\\orvane-installer.exe");
    // An older install's copy, left read-only.
    s.box.write(PROGRAM + "\\uninstall\\orvane-installer.exe", "MZ older");
    // The older copy is read-only as well, so the step has to replace a file it could not simply
    // write to.
    fs::permissions(kept, fs::perms::owner_read);
    _uninstaller(s.b(), a, o);
    EXPECT_EQ(orvane::testing::read_file(kept), "MZ from a disc image");
    // The source's read bits plus write for the owner: 0444 becomes 0644.
    EXPECT_EQ(fs::status(kept).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    // The copy goes by way of a ".new" file beside the final name, and that must not be left
    // behind.
    EXPECT_FALSE(fs::exists(s.local(PROGRAM + "\\uninstall\\orvane-installer.exe.new")));
}

TEST(Uninstaller, RunningFromTheKeptCopyDoesNotCopyIt) {
    ShellScene s;
    const std::string kept_win = PROGRAM + "\\uninstall\\orvane-installer.exe";
    s.box.write(kept_win, "MZ kept");
    const fs::path kept = s.local(kept_win);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(30);
    fs::last_write_time(kept, old);
    // Started through another spelling of the same file.
    s.rebuild(with_installer(kept.parent_path() / "." / kept.filename()));
    const auto a = install_answers("repair");
    EXPECT_TRUE(_uninstaller(s.b(), a, s.options(a)));
    EXPECT_EQ(orvane::testing::read_file(kept), "MZ kept");
    EXPECT_EQ(fs::last_write_time(kept), old);
    // The same eight values as in a first install: skipping the copy does not skip the
    // registration.
    EXPECT_EQ(s.api->registry().value_names(HKLM, UNINSTALL)->size(), 8u);
    EXPECT_TRUE(read_manifest(s.local(PROGRAM)));
}

TEST(Uninstaller, TheCopyComesFromTheHeldFileNotFromWhatIsAtTheNameNow) {
    StepScene tmp;
    fs::path installer = tmp.outside / "orvane-installer.exe";
    orvane::testing::write_file(installer, "MZ the program that runs");
    // The scene is built while the right program is still at this path; the swap below must come
    // later for the test to mean anything.
    ShellScene s(with_installer(installer));
    // Put aside once the run began, a file of someone else's in its place.
    fs::rename(installer, tmp.outside / "aside.exe");
    orvane::testing::write_file(installer, "MZ someone else's");
    const auto a = install_answers();
    _uninstaller(s.b(), a, s.options(a));
    // Opening the installer again by its name would have copied the other file's bytes.
    EXPECT_EQ(orvane::testing::read_file(s.local(PROGRAM + "\\uninstall\\orvane-installer.exe")),
              "MZ the program that runs");
    EXPECT_EQ(s.api->registry().value_names(HKLM, UNINSTALL)->size(), 8u);
}

TEST(Uninstaller, ACopyThatCannotBeMadeFromTheHeldFileIsRefusedWithAWarning) {
    StepScene tmp;
    fs::path installer = tmp.outside / "orvane-installer.exe";
    orvane::testing::write_file(installer, "MZ installer");
    WindowsBackendOptions o = with_installer(installer);
    // Fails halfway, after writing some bytes to the target, so the step has to clean up as well
    // as report the error.
    o.copy_installer = [](const fs::path& src, const fs::path& to) {
        orvane::testing::write_file(to, "MZ half");  // a partial copy is never kept
        throw InstallError("the installer " + src.filename().string() + " is not the program that runs");
    };
    ShellScene s(o);
    const std::string kept = PROGRAM + "\\uninstall\\orvane-installer.exe";
    const auto a = install_answers();
    EXPECT_FALSE(_uninstaller(s.b(), a, s.options(a)));
    // The whole line is compared: the text of the caught error is appended to the warning, so the
    // reason reaches the user.
    EXPECT_TRUE(
        s.logged("warn: no copy of the installer is kept, so no uninstaller is registered with Windows: the installer "
                 "orvane-installer.exe is not the program that runs"));
    // Neither the final name nor the ".new" file may hold the partial bytes.
    EXPECT_FALSE(s.box.exists(kept));
    EXPECT_FALSE(s.box.exists(kept + ".new"));
    // Without a kept copy the entry would point at a program that is not there, so not even the
    // key is created.
    EXPECT_FALSE(s.api->registry().has_key(HKLM, UNINSTALL));
    // The manifest does not depend on the copy and is written despite the failure.
    EXPECT_TRUE(read_manifest(s.local(PROGRAM)));
}

TEST(Uninstaller, TheRealCopyOffWindowsRefusesSinceNothingIsHeld) {
    StepScene tmp;
    fs::path installer = tmp.outside / "orvane-installer.exe";
    orvane::testing::write_file(installer, "MZ installer");
    // Calls the real copy function directly. It must throw before creating the target, as the next
    // check shows.
    EXPECT_THROW(copy_running_installer(installer, tmp.outside / "kept.exe"), InstallError);
    EXPECT_FALSE(fs::exists(tmp.outside / "kept.exe"));
}

TEST(Uninstaller, NoSingleProgramWarnsAndStillWritesTheManifest) {
    StepScene tmp;
    // Two ways of having no single program: no path at all, and a path that is a folder. Both must
    // end in the same warning.
    for (const std::optional<fs::path>& src : {std::optional<fs::path>(), std::optional<fs::path>(tmp.outside)}) {
        ShellScene s(src ? with_installer(*src) : WindowsBackendOptions{});
        const auto a = install_answers();
        EXPECT_FALSE(_uninstaller(s.b(), a, s.options(a)));
        EXPECT_TRUE(
            s.logged("warn: this installer is not a single program, so no uninstaller is registered with Windows"));
        // Not even an empty uninstall folder is left in the program folder.
        EXPECT_FALSE(s.box.exists(PROGRAM + "\\uninstall"));
        EXPECT_FALSE(s.api->registry().has_key(HKLM, UNINSTALL));
        EXPECT_TRUE(read_manifest(s.local(PROGRAM)));
    }
}

}  // namespace
}  // namespace orvane::install::routine::windows_os::testing
