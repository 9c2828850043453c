// The install-macos development command: its command line, exit codes, steps and removal, against a
// recorded command execution and temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "orvane/errors.hpp"
#include "orvane/install/macos_dev/install_macos.hpp"
#include "orvane/install/routine/macos/texts.hpp"
#include "orvane/install/routine/macos/utilities.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"
#include "support/fake_exec.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::macos_dev {
namespace {

using orvane::testing::FakeExec;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;
using routine::macos_os::detail::_s;

// Builds just the start of a PNG: the signature, the header chunk's length and type, and the two
// sizes. The filler after them is no valid image data, so the tests depend on the icon code
// reading no further than the header.
std::string png_512() {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    // The explicit length of 8 is needed because the literal starts with zero bytes; without it
    // the string would end at the first one. The chunk length 0x0d is 13, the fixed size of a PNG
    // header.
    png += std::string("\0\0\0\x0dIHDR", 8);
    // Width and height, each four bytes with the highest first: 00 00 02 00 is 2 * 256 = 512.
    png += std::string("\0\0\x02\0\0\0\x02\0", 8);
    png += "rest";
    return png;
}

// Holds one simulated machine for a test: a temporary checkout, program folder and app bundle, a
// recorded command execution, and places that catch the output. Tests change the fields first and
// then call main, or use options to call a single step directly.
struct Dev {
    // Must stay the first member, because the paths below are initialised from it in order of
    // declaration.
    TempDir tmp;
    fs::path checkout = tmp / "src" / "orvane";
    fs::path program = tmp / "opt" / "orvane";
    fs::path app = tmp / "Applications" / "Orvane.app";
    FakeExec exec;
    std::vector<std::string> out;
    std::ostringstream err, help;
    // An ordinary user by default. Tests that need root set this to 0, which changes only what the
    // command is told, not the rights of the test process.
    unsigned euid = 501;
    std::map<std::string, std::string> env = {{"SUDO_USER", "ann"}};

    // Gives the checkout a config folder and an icon but no data folder, so a test can tell
    // whether a step has created it.
    Dev() {
        fs::create_directories(checkout / "config");
        write_file(checkout / "orvane" / "web" / "icon-512.png", png_512());
    }

    // The callbacks keep a pointer to this object, so the result must not outlive it. They read
    // euid and env at the time of the call, whereas the checkout and app paths are copied here;
    // change those before calling.
    MainDeps deps() {
        MainDeps d;
        d.euid = [this] { return euid; };
        d.getenv = [this](const std::string& n) -> std::optional<std::string> {
            auto it = env.find(n);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        d.install_root = checkout;
        d.execute = exec.execute();
        d.out = [this](const std::string& s) { out.push_back(s); };
        d.err = &err;
        d.help_out = &help;
        d.launcher_app = app;
        return d;
    }

    // Adds the temporary program folder to the arguments, so a test cannot reach the default one
    // by accident. Tests that need the arguments exactly as written call macos_dev::main
    // themselves.
    int main(std::vector<std::string> args) {
        args.push_back("--program-dir");
        args.push_back(program.string());
        // The namespace is required: a plain main here would find this member function.
        return macos_dev::main(args, deps());
    }

    // Skips the command line and its checks. Fields not set here keep their defaults.
    Options options() {
        Options o;
        o.dev_source = checkout;
        o.program_dir = program;
        o.user = "ann";
        return o;
    }

    // Compares whole lines, so a text that is only part of a printed line does not count.
    bool printed(const std::string& text) const { return std::find(out.begin(), out.end(), text) != out.end(); }
    // The runner shows each command behind "  > ", and that prefix separates commands from
    // ordinary messages. Searching backwards from position 0 tests the start of the line only.
    std::vector<std::string> echoes() const {
        std::vector<std::string> e;
        for (const auto& l : out)
            if (l.rfind("  > ", 0) == 0) e.push_back(l);
        return e;
    }
};

// Lists relative paths, sorted because a directory is read in no fixed order. It compares names
// only, so a changed file content would not show up.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(InstallMacosMain, CommandLineErrorsEndWithTwo) {
    // No command, an unknown command, a port that is not a number, an unknown option, and two
    // commands at once. Each has to stop before any command is executed.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"install", "--port", "abc"}, {"install", "--bogus"}, {"install", "uninstall"}}) {
        Dev d;
        EXPECT_EQ(macos_dev::main(args, d.deps()), 2);
        EXPECT_NE(d.err.str().find("install-macos"), std::string::npos) << d.err.str();
        EXPECT_TRUE(d.exec.calls().empty());
    }
}

TEST(InstallMacosMain, HelpEndsWithZero) {
    Dev d;
    // The text is expected on the help stream, apart from the error stream.
    EXPECT_EQ(macos_dev::main({"--help"}, d.deps()), 0);
    EXPECT_NE(d.help.str().find("Install this checkout in place as the macOS daemon"), std::string::npos);
}

TEST(InstallMacosMain, InstallNeedsAnAccountAndRoot) {
    {
        Dev d;
        d.env.clear();
        // Root is given here so that the missing account is the only thing left to complain about.
        d.euid = 0;
        EXPECT_EQ(d.main({"install"}), 2);
        EXPECT_EQ(d.err.str(), t("installer.macos.err_no_user") + "\n");
    }
    {
        Dev d;
        // The default environment names an account, so this run gets past that check and fails for
        // the missing root rights.
        EXPECT_EQ(d.main({"install"}), 2);
        EXPECT_EQ(d.err.str(), t("installer.macos.err_not_root") + "\n");
        EXPECT_TRUE(d.exec.calls().empty());
    }
    {
        Dev d;
        // The account name is later passed to chown as an argument, where a leading dash would
        // make it read as options.
        d.env["SUDO_USER"] = "-rf";
        d.euid = 0;
        EXPECT_EQ(d.main({"install"}), 2);
        EXPECT_EQ(d.err.str(), t("installer.macos.bad_account", {{"name", "-rf"}}) + "\n");
        EXPECT_TRUE(d.exec.calls().empty());
        EXPECT_EQ(d.main({"uninstall", "--dry-run"}), 0);  // an uninstall needs no account
    }
}

TEST(InstallMacosMain, UnprivilegedDryRunWritesNothing) {
    Dev d;
    // Taken before the run, so that any file or folder the dry run creates anywhere under the
    // temporary folder makes the comparison fail.
    auto before = tree(d.tmp.path());
    EXPECT_EQ(d.main({"install", "--dry-run", "--lan"}), 0) << d.err.str();
    EXPECT_EQ(tree(d.tmp.path()), before);
    EXPECT_TRUE(d.exec.calls().empty());
    EXPECT_TRUE(d.printed(t("installer.source.step_header", {{"title", t("installer.steps.time_sync")}})));
    // No port is given, so 3600 is the default. With --lan the address is shown with a placeholder
    // for this Mac's name.
    EXPECT_TRUE(d.printed(t("installer.source.installed",
                            {{"host", "<this-mac>"}, {"port", 3600}, {"logs", _s(d.checkout / "data" / "logs")}})));
    EXPECT_TRUE(d.printed(t("installer.macos.microphone_2")));
    // Commands that need root appear as text although the user is 501 and nothing was executed, so
    // the preview works without sudo.
    auto e = d.echoes();
    EXPECT_NE(std::find(e.begin(), e.end(), "  > /bin/launchctl kickstart -k system/com.orvane.supervisor"), e.end());
    EXPECT_NE(std::find(e.begin(), e.end(), "  > /usr/sbin/systemsetup -setusingnetworktime on"), e.end());

    Dev u;
    EXPECT_EQ(u.main({"uninstall", "--dry-run"}), 0);
    EXPECT_TRUE(u.exec.calls().empty());
}

TEST(InstallMacosMain, RelativeProgramFolderBecomesAbsolute) {
    Dev d;
    EXPECT_EQ(macos_dev::main({"install", "--dry-run", "--program-dir", "rel/orvane"}, d.deps()), 0) << d.err.str();
    // The path is made absolute against the working directory and cleaned of parts such as "..". A
    // relative path would lead elsewhere once it is used from another working directory.
    const std::string abs = _s(fs::absolute("rel/orvane").lexically_normal());
    auto e = d.echoes();
    EXPECT_NE(std::find(e.begin(), e.end(), "  > /bin/chmod -R go-w " + abs), e.end());
    // Looks in the working directory itself, where a dry run that did create the folder would have
    // put it.
    EXPECT_FALSE(fs::exists("rel"));
}

TEST(InstallMacosMain, FailingCommandEndsWithOne) {
    Dev d;
    d.euid = 0;
    // Code 9 is not one of the codes that bootout accepts as "not loaded", so the command fails.
    // The recorded output has to reach the error stream, since it tells the user the cause.
    d.exec.on_prefix({"/bin/launchctl", "bootout"}).returns(9, "denied");
    EXPECT_EQ(d.main({"uninstall"}), 1);
    EXPECT_NE(d.err.str().find("denied"), std::string::npos);
}

TEST(InstallMacosMain, SecondUninstallSucceeds) {
    Dev d;
    d.euid = 0;
    // These three answers mean that there is nothing left to remove; pkill, for one, ends with 1
    // when no process matched. An uninstall must take them as success, or it could not be
    // repeated.
    d.exec.on_prefix({"/bin/launchctl", "bootout"}).returns(113);
    d.exec.on_prefix({"/usr/bin/pkill"}).returns(1);
    d.exec.on_prefix({"/usr/bin/dscl"}).returns(56);
    // The interpreter inside venv makes the program folder look like a development install;
    // compare the next test, where it is missing and the folder stays.
    write_file(d.program / "venv" / "bin" / "python3", "py");
    write_file(d.app / "Contents" / "Info.plist", "x");
    EXPECT_EQ(d.main({"uninstall"}), 0) << d.err.str();
    EXPECT_FALSE(fs::exists(d.program));
    EXPECT_FALSE(fs::exists(d.app));
    EXPECT_TRUE(fs::exists(d.checkout / "config"));
    // Now both folders are gone as well, so this run also covers removal with nothing on disk.
    EXPECT_EQ(d.main({"uninstall"}), 0) << d.err.str();
    EXPECT_TRUE(d.printed(t("installer.macos.uninstalled", {{"data", _s(d.checkout / "data")}})));
    // pkill -f searches the whole command line. The pattern starts at this install's own
    // interpreter and ends with a space or the end of the line, so "tray" and "tray --x" match but
    // "trayful" does not.
    const std::string pattern = "^" + _s(d.program / "venv" / "bin" / "python3") + " -m orvane tray( |$)";
    EXPECT_TRUE(d.exec.ran({"/usr/bin/pkill", "-f", pattern}));
    // The loose pattern would also stop unrelated processes that merely have these words in their
    // command line.
    EXPECT_FALSE(d.exec.ran({"/usr/bin/pkill", "-f", "orvane tray"}));
}

TEST(InstallMacosMain, UninstallKeepsFoldersThatAreNotADevelopmentInstall) {
    Dev d;
    d.euid = 0;
    // A folder with somebody's photo and no venv. The uninstall still succeeds, but it leaves the
    // folder alone and says so.
    write_file(d.program / "photos" / "a.jpg", "mine");
    EXPECT_EQ(d.main({"uninstall"}), 0);
    EXPECT_TRUE(fs::exists(d.program / "photos" / "a.jpg"));
    EXPECT_TRUE(d.printed(t("installer.macos.program_dir_kept", {{"path", _s(d.program)}})));
}

TEST(DevSteps, AccountsStepOnlySays) {
    Dev d;
    // The first argument selects a dry run: with true, commands are only shown; with false, they
    // go to the given execution. Here it is false, so an executed command would be recorded.
    Runner r(
        false, [&](const std::string& s) { d.out.push_back(s); }, d.exec.execute());
    Options o = d.options();
    for (bool agent : {false, true}) {
        o.agent = agent;
        step_accounts(o, r);
    }
    // The same sentence twice, once for each value of agent, and nothing else.
    EXPECT_EQ(d.out, std::vector<std::string>(2, t("installer.macos.no_service_account")));
    EXPECT_TRUE(d.exec.calls().empty());
}

TEST(DevSteps, BootoutAcceptsTheAbsentCodes) {
    // Code 0 is a normal unload; the other three count as already absent, so they must not stop an
    // install or uninstall.
    for (int code : {0, 3, 5, 113}) {
        SCOPED_TRACE(::testing::Message() << "exit code " << code);
        FakeExec exec;
        // Answers whatever command comes with this code, so the exact command is checked
        // separately below.
        exec.otherwise(code);
        Runner r(false, routine::discard_line, exec.execute());
        EXPECT_NO_THROW(detail::_bootout(r, "system", "com.orvane.supervisor")) << code;
        EXPECT_EQ(exec.lines(), std::vector<std::string>{"/bin/launchctl bootout system/com.orvane.supervisor"});
    }
    FakeExec exec;
    // An ordinary failure code. Accepting it too would hide a service that is still loaded.
    exec.otherwise(1);
    Runner r(false, routine::discard_line, exec.execute());
    EXPECT_THROW(detail::_bootout(r, "system", "com.orvane.supervisor"), InstallError);
}

TEST(DevSteps, InstallPlistDryRunAndReal) {
    Dev d;
    Runner dry(
        true, [&](const std::string& s) { d.out.push_back(s); }, d.exec.execute());
    const fs::path target = d.tmp / "LaunchAgents" / "x.plist";
    detail::_install_plist(dry, target, "bytes");
    // Even the parent folder is missing after the dry run, not just the file itself.
    EXPECT_FALSE(fs::exists(target.parent_path()));
    EXPECT_EQ(d.out, (std::vector<std::string>{t("installer.source.writing", {{"path", _s(target)}}),
                                               "  > /usr/sbin/chown -h root:wheel " + _s(target),
                                               "  > /bin/chmod 644 " + _s(target)}));
    Runner real(false, routine::discard_line, d.exec.execute());
    // Puts an older list in place, to show that an existing one is overwritten.
    write_file(target, "old");
    detail::_install_plist(real, target, "bytes");
    EXPECT_EQ(read_file(target), "bytes");
    // Both runners share one recorder, so two lines also prove that the dry run executed nothing:
    // these are the chown and chmod of the real run.
    EXPECT_EQ(d.exec.lines().size(), 2u);
}

TEST(DevSteps, ServiceAndTraySteps) {
    Dev d;
    Runner r(
        true, [&](const std::string& s) { d.out.push_back(s); }, d.exec.execute());
    Options o = d.options();
    // As an agent the property list goes to LaunchAgents, and the last command is the syntax check
    // on it.
    o.agent = true;
    step_service(o, r);
    EXPECT_EQ(d.out.front(), t("installer.macos.launchagent"));
    EXPECT_EQ(d.out.back(), "  > /usr/bin/plutil -lint /Library/LaunchAgents/com.orvane.supervisor.plist");
    // In agent mode this step must not unload anything, unlike the daemon install, whose service
    // step starts with a bootout.
    EXPECT_EQ(std::count_if(d.out.begin(), d.out.end(), [](auto& l) { return l.find("bootout") != std::string::npos; }),
              0);
    d.out.clear();
    // With the tray switched off the step leaves no trace, not even a message.
    o.tray = false;
    step_tray(o, r);
    EXPECT_TRUE(d.out.empty());
}

TEST(DevSteps, DataStep) {
    Dev d;
    Runner r(
        false, [&](const std::string& s) { d.out.push_back(s); }, d.exec.execute());
    Options o = d.options();
    step_data(o, r);
    // No config existed, so the step writes the default text. The chown below then gives the
    // account both the data folder and that config, as the step itself runs as root.
    EXPECT_EQ(read_file(o.config()), routine::macos_os::source_config_text(o));
    EXPECT_TRUE(fs::is_directory(d.checkout / "data" / "logs"));
    EXPECT_EQ(d.exec.lines(), (std::vector<std::string>{"/usr/sbin/chown -R -h ann " + _s(d.checkout / "data") + " " +
                                                        _s(o.config())}));
    // The second run covers an existing config, which must keep the user's text, and a missing
    // account, for which no owner is changed.
    write_file(o.config(), "mine");
    o.user.reset();
    // Without this the chown of the first run would still be recorded and the last check would
    // fail.
    d.exec.clear_calls();
    step_data(o, r);
    EXPECT_EQ(read_file(o.config()), "mine");
    EXPECT_TRUE(d.exec.calls().empty());

    // A link at the data folder is refused before any owner changes.
    Dev l;
    Options lo = l.options();
    fs::create_directories(l.tmp / "elsewhere");
    // The link leads to a real folder, so a check that follows links would take it for a normal
    // data folder.
    fs::create_directory_symlink(l.tmp / "elsewhere", l.checkout / "data");
    Runner lr(false, routine::discard_line, l.exec.execute());
    EXPECT_THROW(step_data(lo, lr), InstallError);
    EXPECT_TRUE(l.exec.calls().empty());
}

TEST(DevSteps, ProgramStep) {
    Dev d;
    Options o = d.options();
    o.env_tool = "/usr/bin/uv";
    std::vector<std::string> shown;
    Runner dry(
        true, [&](const std::string& s) { shown.push_back(s); }, d.exec.execute());
    step_program(o, dry);
    // Five commands and one line about the written file, which stands at index 3, between the
    // third and fourth command. That is why index 4 here corresponds to calls[3] in the real run.
    EXPECT_EQ(shown.size(), 6u);
    EXPECT_EQ(shown[0], "  > /usr/bin/uv python install 3.13");
    EXPECT_EQ(shown[3], t("installer.source.writing", {{"path", _s(search_path_file(o))}}));
    EXPECT_FALSE(fs::exists(d.program));

    o.env_tool = "/bin/sh";  // a root-owned program that no one else may change
    struct stat st {};
    ASSERT_EQ(::stat("/bin/sh", &st), 0);
    // The mask 022 picks the write bits of group and others: 0755 gives 0, while 0775 gives 020.
    // Where /bin/sh does not meet this, the real run is left out, because the step would refuse
    // the tool.
    if (st.st_uid == 0 && (st.st_mode & 022) == 0) {
        // The recorded execution creates no virtual environment, so the folder that normally comes
        // with it has to be made by hand.
        fs::create_directories(search_path_file(o).parent_path());
        Runner real(false, routine::discard_line, d.exec.execute());
        step_program(o, real);
        EXPECT_EQ(read_file(search_path_file(o)), _s(d.checkout) + "\n");
        auto calls = d.exec.calls();
        // Stops the test on a wrong count, because the indexing below would otherwise read past
        // the end.
        ASSERT_EQ(calls.size(), 5u);
        // The Python runtime is placed inside the program folder, so it is covered by the final
        // chmod and goes away with that folder.
        EXPECT_EQ(calls[0].env->at("UV_PYTHON_INSTALL_DIR"), _s(d.program / "runtime"));
        EXPECT_FALSE(calls[3].env.has_value());  // the kernel build inherits the command's environment
        EXPECT_EQ(calls[4].argv, (std::vector<std::string>{"/bin/chmod", "-R", "go-w", _s(d.program)}));
    }

    Options no_checkout = o;
    no_checkout.dev_source.reset();
    shown.clear();
    // The missing checkout is noticed before the first line is shown, so no half-finished work is
    // left behind.
    EXPECT_THROW(step_program(no_checkout, dry), InstallError);
    EXPECT_TRUE(shown.empty());
}

TEST(DevSteps, EnvironmentToolMustBeSafe) {
    TempDir tmp;
    // The test's own id owns the file, so the first refusal is due to the mode 0777 and not to the
    // owner. The other three cases are a bare name, a relative path and a file that does not
    // exist.
    const unsigned long me = ::getuid();
    write_file(tmp / "uv", "#!/bin/sh\n");
    ::chmod((tmp / "uv").c_str(), 0777);
    EXPECT_THROW(check_env_tool((tmp / "uv").string(), me), InstallError);
    EXPECT_THROW(check_env_tool("uv", me), InstallError);
    EXPECT_THROW(check_env_tool("relative/uv", me), InstallError);
    EXPECT_THROW(check_env_tool((tmp / "missing").string(), me), InstallError);
}

// The tool is judged by what it leads to: a link of the user's to a program in a folder others may
// write is refused for that folder, and a link in a folder others may write for that one.
TEST(DevSteps, EnvironmentToolBehindALink) {
    TempDir tmp;
    const unsigned long me = ::getuid();
    const fs::path real = tmp / "cellar" / "uv", link = tmp / "bin" / "uv";
    write_file(real, "#!/bin/sh\n");
    ::chmod(real.c_str(), 0755);
    fs::create_directories(link.parent_path());
    fs::create_symlink(real, link);
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(real.parent_path().c_str(), 0755);
    ::chmod(link.parent_path().c_str(), 0755);
    // First the case without a problem. All modes are set explicitly beforehand, because the umask
    // of the test run could otherwise decide the outcome.
    EXPECT_EQ(env_tool_problem(link.string(), me), std::nullopt);
    ::chmod(real.parent_path().c_str(), 0777);
    // The message gives the path as the user typed it, but names the folder of the real program,
    // since that is the one to repair.
    EXPECT_EQ(env_tool_problem(link.string(), me),
              t("installer.macos.env_tool_folder_writable",
                {{"path", link.string()}, {"folder", _s(real.parent_path())}, {"user", account_label(me)}}));
    ::chmod(real.parent_path().c_str(), 0755);
    ::chmod(link.parent_path().c_str(), 0775);
    // The real folder is back at 0755, so only the link's folder can be the reason. Write access
    // for the group alone is enough to refuse.
    EXPECT_EQ(env_tool_problem(link.string(), me),
              t("installer.macos.env_tool_folder_writable",
                {{"path", link.string()}, {"folder", _s(link.parent_path())}, {"user", account_label(me)}}));
    ::chmod(link.parent_path().c_str(), 0755);
}

// Gives the test's own file to an ordinary account: to itself when the test runs unprivileged, else
// to a made-up user id (the file is in the test's temporary folder). Gives that account's id.
unsigned long owned_by_a_user(const std::vector<fs::path>& paths) {
    // An unprivileged process cannot give files away, so it stays the owner itself. In both cases
    // the returned id is not root's.
    if (::geteuid() != 0) return ::getuid();
    constexpr uid_t someone = 4242;
    for (const auto& p : paths) EXPECT_EQ(::chown(p.c_str(), someone, someone), 0) << p;
    return someone;
}

// The tool usually found on a Mac belongs to the user who ran sudo (a package manager's or its own
// installer's copy): it is used. One that its group may change, or that belongs to somebody else, is
// refused with the reason, before any step runs.
TEST(InstallMacosMain, EnvironmentToolOfTheInvokingUser) {
    struct Row {
        const char* label;
        mode_t tool_mode, folder_mode;
        bool someone_else;    // sudo was run by another account than the tool's owner
        // The last part of the text key; the prefix "installer.macos." is added where the expected
        // message is built.
        const char* refusal;  // none: the steps run
    };
    const Row rows[] = {
        {"own tool, 0755", 0755, 0755, false, nullptr},
        {"own tool, 0700 folder", 0755, 0700, false, nullptr},
        {"group may write the tool", 0775, 0755, false, "env_tool_writable"},
        {"others may write the tool", 0757, 0755, false, "env_tool_writable"},
        {"group may write its folder", 0755, 0775, false, "env_tool_folder_writable"},
        {"another user's tool", 0755, 0755, true, "env_tool_owner"},
    };
    for (const auto& row : rows) {
        Dev d;
        d.euid = 0;
        const fs::path folder = d.tmp / "home" / "bin", tool = folder / "uv";
        write_file(tool, "#!/bin/sh\n");
        ::chmod(tool.c_str(), row.tool_mode);
        ::chmod(folder.c_str(), row.folder_mode);
        const unsigned long owner = owned_by_a_user({tool, folder});
        // The next higher id certainly differs from the owner, and no such account has to exist.
        const unsigned long invoker = row.someone_else ? owner + 1 : owner;
        // sudo puts the id of the calling user here, and the tool's owner is compared with it.
        d.env["SUDO_UID"] = std::to_string(invoker);
        // The steps stop at the service step's first command, before anything goes into system folders.
        d.exec.on_prefix({"/bin/launchctl", "bootout"}).returns(9, "stopped by the test");
        Options o = d.options();
        // The search path file is written inside the virtual environment, which the recorded tool
        // does not create.
        fs::create_directories(search_path_file(o).parent_path());

        const int rc = d.main({"install", "--env-tool", tool.string()});
        ::chmod(folder.c_str(), 0755);
        // Both outcomes end with 1: the refusal, and the stop that the test itself causes. Only
        // the error text and the recorded commands tell them apart.
        EXPECT_EQ(rc, 1) << row.label;
        // An accepted tool shows in what the earlier steps left: the tool was run, the search path
        // was written and the data folders were made, all before the service step stopped.
        if (row.refusal == nullptr) {
            EXPECT_NE(d.err.str().find("stopped by the test"), std::string::npos) << row.label << ": " << d.err.str();
            EXPECT_TRUE(d.exec.ran({tool.string(), "python", "install", "3.13"})) << row.label;
            EXPECT_EQ(read_file(search_path_file(o)), _s(d.checkout) + "\n") << row.label;
            EXPECT_TRUE(fs::exists(d.checkout / "data" / "logs")) << row.label;
            continue;
        }
        // Path and user occur in each of the three messages. The owner message also needs the real
        // owner, and the folder message the folder.
        text::Fields fields = {{"path", tool.string()}, {"user", account_label(invoker)}};
        if (std::string(row.refusal) == "env_tool_owner") fields.emplace_back("owner", account_label(owner));
        if (std::string(row.refusal) == "env_tool_folder_writable") fields.emplace_back("folder", _s(folder));
        const std::string why = t(std::string("installer.macos.") + row.refusal, fields);
        EXPECT_EQ(d.err.str(), t("installer.macos.err_failed", {{"error", why}}) + "\n") << row.label;
        // A refused tool must leave nothing to undo: no command, no output and no data folder.
        EXPECT_TRUE(d.exec.calls().empty()) << row.label;
        EXPECT_TRUE(d.out.empty()) << row.label;  // not even the first step's header
        EXPECT_FALSE(fs::exists(d.checkout / "data")) << row.label;
    }
}

// Without sudo the invoking user is the real user: root's own tools pass, a user's tool is refused.
TEST(InstallMacosMain, EnvironmentToolWithoutSudoMustBeRoots) {
    Dev d;
    d.euid = 0;
    // SUDO_USER stays set, so the account check still passes and the run gets as far as the tool.
    d.env.erase("SUDO_UID");
    const fs::path tool = d.tmp / "bin" / "uv";
    write_file(tool, "#!/bin/sh\n");
    ::chmod(tool.c_str(), 0755);
    ::chmod(tool.parent_path().c_str(), 0755);
    const unsigned long owner = owned_by_a_user({tool, tool.parent_path()});
    MainDeps deps = d.deps();
    // Fixes the real user as root, so the result does not depend on who runs the test. The tool's
    // owner is never 0 here, so the two always differ.
    deps.uid = [] { return 0u; };
    // Names the program folder itself, because this call does not go through the fixture's main,
    // which would add it.
    std::vector<std::string> args = {"install", "--env-tool", tool.string(), "--program-dir", d.program.string()};
    EXPECT_EQ(macos_dev::main(args, deps), 1);
    EXPECT_EQ(
        d.err.str(),
        t("installer.macos.err_failed",
          {{"error", t("installer.macos.env_tool_owner",
                       {{"path", tool.string()}, {"user", account_label(0)}, {"owner", account_label(owner)}})}}) +
            "\n");
    EXPECT_TRUE(d.exec.calls().empty());
}

TEST(InstallMacosMain, CheckoutOrProgramFolderThatAPropertyListCannotCarry) {
    // A code point that XML forbids, half of a surrogate pair, and a byte that is not UTF-8. The
    // first literal is split because the "c" of "char" is a hex digit and would be read as part of
    // the escape before it.
    for (const std::string bad : {"non\xEF\xBF\xBE"
                                  "char",
                                  "half\xED\xA0\x80pair", "latin\xE9"}) {
        {
            Dev d;
            d.checkout = d.tmp / bad / "orvane";
            // Refused with 2, like a bad command line, and even in a dry run, so the preview does
            // not promise an install that cannot work.
            EXPECT_EQ(d.main({"install", "--dry-run"}), 2);
            // The path is shown with its invalid bytes replaced, because the message itself has to
            // be valid UTF-8.
            EXPECT_EQ(d.err.str(),
                      t("installer.macos.folder_not_xml", {{"path", text_forms::decode_utf8_replace(_s(d.checkout))}}) +
                          "\n");
            EXPECT_TRUE(d.out.empty());
        }
        {
            Dev d;
            d.program = d.tmp / bad;
            EXPECT_EQ(d.main({"install", "--dry-run"}), 2);
            // Looks for part of the message only; the full text was compared for the checkout
            // above.
            EXPECT_NE(d.err.str().find("property list"), std::string::npos) << d.err.str();
            EXPECT_TRUE(d.out.empty());
            EXPECT_EQ(d.main({"uninstall", "--dry-run"}), 0);  // removing writes no property list
        }
    }
}

TEST(DevSteps, LauncherStep) {
    Dev d;
    Options o = d.options();
    std::vector<std::string> shown;
    Runner dry(
        true, [&](const std::string& s) { shown.push_back(s); }, d.exec.execute());
    step_launcher(o, dry, d.app);
    EXPECT_FALSE(fs::exists(d.app));
    EXPECT_EQ(shown.back(), "  > /usr/sbin/chown -R -h root:wheel " + _s(d.app));

    // A file the step does not know. It must survive, so the bundle is updated in place and not
    // deleted first.
    write_file(d.app / "Contents" / "Extra", "kept");
    // An old script without execute permission. The step must set the mode itself, as overwriting
    // a file keeps the mode it had.
    write_file(d.app / "Contents" / "MacOS" / "Orvane", "old");
    ::chmod((d.app / "Contents" / "MacOS" / "Orvane").c_str(), 0600);
    Runner real(false, routine::discard_line, d.exec.execute());
    step_launcher(o, real, d.app);
    EXPECT_EQ(read_file(d.app / "Contents" / "Extra"), "kept");
    EXPECT_EQ(read_file(d.app / "Contents" / "MacOS" / "Orvane"), routine::macos_os::launcher_script(o));
    struct stat st {};
    ::stat((d.app / "Contents" / "MacOS" / "Orvane").c_str(), &st);
    // The mask 07777 removes the file type bits and keeps the permissions, so the comparison is
    // with exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(read_file(d.app / "Contents" / "Info.plist"), routine::macos_os::launcher_info_plist());
    // An icns file starts with a four-byte mark and a four-byte total length. One entry follows,
    // with its type at 8, its length at 12 and its data from 16, where the PNG must stand
    // unchanged.
    std::string icns = read_file(d.app / "Contents" / "Resources" / "Orvane.icns");
    EXPECT_EQ(icns.substr(0, 4), "icns");
    EXPECT_EQ(icns.substr(8, 4), "ic09");
    EXPECT_EQ(icns.substr(16), png_512());
}

TEST(DevSteps, IconSourceMustBeA512PixelPng) {
    std::string small = png_512();
    // The width takes bytes 16 to 19. Byte 18 goes from 2 to 1, which makes the width 256 while
    // the height stays 512.
    small[18] = 1;
    EXPECT_THROW(icns_from_png(small), ValueError);
    // Too short for a PNG header and with another signature, so it must be refused without reading
    // past its end.
    EXPECT_THROW(icns_from_png("GIF89a"), ValueError);
}

TEST(DevSteps, TimeAndStartSteps) {
    Dev d;
    Runner r(
        true, [&](const std::string& s) { d.out.push_back(s); }, d.exec.execute());
    Options o = d.options();
    // No server and an empty server name both switch the step off, and neither prints anything.
    o.time_server.reset();
    step_time(o, r);
    o.time_server = "";
    step_time(o, r);
    EXPECT_TRUE(d.out.empty());
    o.start = false;
    step_start(o, r);
    EXPECT_TRUE(d.out.empty());
    o.start = true;
    o.agent = true;
    step_start(o, r);
    // An agent belongs to a login session, so the step only tells the user what to do. A dry run
    // shows a placeholder for the user id.
    EXPECT_EQ(d.out, std::vector<std::string>{t("installer.macos.agent_log_in", {{"uid", "<uid>"}})});
    d.out.clear();
    o.agent = false;
    step_start(o, r);
    // The order matters: bootstrap loads the property list, and kickstart can only address a
    // service that is loaded. With -k a copy that is already running is stopped and started again.
    EXPECT_EQ(d.out, (std::vector<std::string>{
                         "  > /bin/launchctl bootstrap system /Library/LaunchDaemons/com.orvane.supervisor.plist",
                         "  > /bin/launchctl kickstart -k system/com.orvane.supervisor"}));
}

}  // namespace
}  // namespace orvane::install::macos_dev
