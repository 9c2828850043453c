// The Linux install steps: program copy, accounts, data folder, uninstaller, service unit and rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "install/routine/linux/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/constants.hpp"
#include "orvane/install/routine/linux/update_units.hpp"
#include "orvane/install/routine/linux/texts.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/port.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine::testing {
namespace {

// Performs the planned steps in plan order. A step that throws ends the run there, because nothing
// is caught, so the files and logged commands checked afterwards belong to a plan that ran to its
// end.
std::vector<std::string> run_steps(Scene& s, const Answers& a) {
    auto steps = plan_of(s.b(), a);
    for (auto& step : steps) step.perform();
    return titles(steps);
}

// Runs the whole plan against the scene's own folders, then checks three things: the files left
// behind with their modes, the start of the command log, and the stretch of the log that sets up
// the services.
TEST(LinuxInstall, FreshInstallLeavesEveryFileWithItsMode) {
    Scene s;
    // The source has mode 0700 while the kept copy must end up 0755, so the check further down
    // shows that the mode is set and not carried over from the source.
    s.options.installer_src = s.tmp / "dist" / "orvane-installer";
    put(*s.options.installer_src, "installer", 0700);
    // This name has to come back in the manifest, in both usermod calls and in the log line about
    // the next login.
    s.options.invoking_user = []() -> std::optional<std::string> { return "ann"; };
    // Both folders travel inside the payload but must not stay in the program folder: the copy is
    // trimmed, and the icon ends up under icons_dir instead.
    put(s.payload / "orvane-chrony" / "chrony-orvane.conf");
    put(s.payload / "orvane-icons" / "48x48" / "apps" / "orvane.png", "png");
    run_steps(s, s.answers({.tray = false, .start = false}));
    auto& b = s.b();
    const fs::path app = s.install / "app";
    EXPECT_TRUE(fs::is_regular_file(app / std::string(APP_EXE)));
    EXPECT_FALSE(fs::exists(app / "orvane-chrony"));
    EXPECT_FALSE(fs::exists(app / "orvane-icons"));
    // The leading 2 is the set-group-ID bit: on Linux, files made in this folder take the folder's
    // group and not that of the process that creates them.
    EXPECT_EQ(file_mode(s.data), 02775u);
    EXPECT_EQ(file_mode(s.data / "config.toml"), 0644u);
    EXPECT_EQ(read_file(s.data / "config.toml"), config_toml("127.0.0.1", 3600, s.data));
    EXPECT_EQ(read_file(b.unit_dir / "orvane.service"), unit_text(app, s.data));
    EXPECT_EQ(file_mode(b.unit_dir / "orvane.service"), 0644u);
    EXPECT_EQ(read_file(b.unit_dir / "orvane-update.path"), update_helper::path_unit_text(s.install));
    EXPECT_EQ(read_file(b.polkit_dir / "50-orvane.rules"), std::string(POLKIT_RULE));
    EXPECT_EQ(read_file(b.udev_dir / "70-orvane-usb-audio.rules"), std::string(UDEV_RULE));
    // Others may list the outer folder, but only the owner can enter "new", the folder whose
    // content starts the update through the path unit.
    EXPECT_EQ(file_mode(s.install / "update-request"), 0755u);
    EXPECT_EQ(file_mode(s.install / "update-request" / "new"), 0700u);
    EXPECT_EQ(file_mode(b.bin_dir / "orvane"), 0755u);
    const fs::path copy = s.install / "orvane-installer";
    EXPECT_EQ(read_file(copy), "installer");
    EXPECT_EQ(file_mode(copy), 0755u);
    // The wrapper's uninstall names this program folder.
    EXPECT_EQ(read_file(b.bin_dir / "orvane"), wrapper_script(app / std::string(APP_EXE), copy, s.install));
    EXPECT_EQ(read_file(b.applications_dir / "orvane.desktop"),
              desktop_entry(app / std::string(APP_EXE), false, copy, s.install));
    EXPECT_TRUE(fs::exists(b.applications_dir / "orvane-uninstall.desktop"));
    EXPECT_FALSE(fs::exists(b.autostart_dir / "orvane-tray.desktop"));
    EXPECT_EQ(file_mode(b.icons_dir / "48x48" / "apps" / "orvane.png"), 0644u);
    auto m = read_manifest(s.install);
    ASSERT_TRUE(m);
    EXPECT_EQ(manifest_users(m), (std::vector<std::string>{"ann"}));
    EXPECT_FALSE(fs::exists(s.install / "app.old"));

    const std::string data = s.data.string(), inst = s.install.string();
    // The order matters: the group has to exist before useradd can name it with --gid, and the
    // audio group is looked up before it is passed to --groups. The user is added to a group only
    // once that group has been created or looked up.
    const std::vector<std::string> want = {
        "chown -R -h root:root " + (app).string(),
        "getent group orvane",
        "groupadd --system orvane",
        "id -u orvane",
        "getent group audio",
        "useradd --system --gid orvane --groups audio --no-create-home --home-dir " + data +
            " --shell /usr/sbin/nologin orvane",
        "getent group systemd-journal",
        "usermod -aG orvane ann",
        "usermod -aG systemd-journal ann",
    };
    auto lines = s.commands();
    ASSERT_GE(lines.size(), want.size());
    // Only the first want.size() commands are compared, so later steps may add commands without
    // touching this list. The size assertion before it keeps lines.begin() + want.size() within
    // the vector.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + want.size()), want);
    // Returns the log from the first run of the given command to its end, or an empty list if it
    // did not run. The size assertion on the result then fails before an iterator could pass the
    // end.
    auto after = [&](const std::string& first) {
        auto it = std::find(lines.begin(), lines.end(), first);
        return it == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(it, lines.end());
    };
    // daemon-reload comes twice: once before the path unit is enabled and once before
    // orvane.service is, since systemd has to reread unit files after they are written. As .start
    // is false, pkaction must follow directly on enabling orvane.service; a start command in
    // between would break the comparison. The udev rules are likewise reloaded before the trigger,
    // so that the replayed events meet the new rule.
    const std::vector<std::string> service = {
        "systemctl daemon-reload",
        "systemctl enable orvane-update.path",
        "systemctl start orvane-update.path",
        "systemctl daemon-reload",
        "systemctl enable orvane.service",
        "pkaction --version",
        "udevadm control --reload-rules",
        "udevadm trigger --action=change --subsystem-match=usb --property-match=ID_USB_INTERFACES=*:01????:*",
        "gtk-update-icon-cache -f -t " + b.icons_dir.string(),
        "update-desktop-database " + b.applications_dir.string(),
    };
    auto tail = after(service.front());
    ASSERT_GE(tail.size(), service.size());
    EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + service.size()), service);
    EXPECT_TRUE(s.logged("ann is in the orvane group from the next login (start/stop/restart without a password)."));
}

// With the group and the account already there, neither is created again, but the users are still
// added. Checking bob, the second name, shows that the loop goes past the first. The -a flag
// matters: without it usermod would replace the user's other supplementary groups.
TEST(LinuxInstall, AccountsOnAnInstalledSystem) {
    Scene s;
    s.exec.simulate_accounts({"orvane"}, {"orvane"});
    auto& b = s.make();
    b._accounts(s.answers(), s.data, {"ann", "bob"});
    EXPECT_FALSE(s.exec.ran_prefix({"groupadd"}));
    EXPECT_FALSE(s.exec.ran_prefix({"useradd"}));
    EXPECT_TRUE(s.exec.ran({"usermod", "-aG", "orvane", "bob"}));
}

// useradd fails when --groups names a group that does not exist, so the option is left out when
// the audio group is not found. An empty user list is no error either: no usermod runs, and a
// warning is logged.
TEST(LinuxInstall, AccountsWithoutAudioGroupOrUsers) {
    Scene s;
    s.exec.clear("group:audio");
    auto& b = s.make();
    b._accounts(s.answers(), s.data, {});
    EXPECT_TRUE(s.exec.ran({"useradd", "--system", "--gid", "orvane", "--no-create-home", "--home-dir", s.data.string(),
                            "--shell", "/usr/sbin/nologin", "orvane"}));
    EXPECT_FALSE(s.exec.ran_prefix({"usermod"}));
    EXPECT_TRUE(
        s.logged("warn: no user to add to the orvane group (run as root with no user known); existing "
                 "members are kept"));
}

// A non-zero exit of groupadd becomes an InstallError at once. Going on to useradd would make no
// sense, as its --gid needs the group.
TEST(LinuxInstall, FailingGroupaddFailsTheStep) {
    Scene s;
    s.exec.on_prefix({"groupadd"}).returns(9, "denied");
    EXPECT_THROW(s.b()._accounts(s.answers(), s.data, {}), InstallError);
    EXPECT_FALSE(s.exec.ran_prefix({"useradd"}));
}

// Members are the comma-separated fourth field of the getent line. The service account itself and
// empty names are left out, so "ann,,orvane,bob" gives ann and bob.
TEST(LinuxInstall, GroupMembers) {
    struct Case {
        std::string output;
        std::vector<std::string> want;
    };
    // A line without a fourth field gives no members, even with exit code 0. In the last case the
    // blanks around the line are trimmed, and dan on the second line is not counted because only
    // the first line is read.
    const Case cases[] = {
        {"orvane:x:998:ann,,orvane,bob\n", {"ann", "bob"}},
        {"orvane:x:998:\n", {}},
        {"", {}},
        {"getent: no such group", {}},
        {"  orvane:x:998:carol  \nnext:x:1:dan\n", {"carol"}},
    };
    for (const auto& c : cases) {
        Scene s;
        s.exec.on({"getent", "group", "orvane"}).returns(0, c.output);
        EXPECT_EQ(s.b()._group_members(), c.want) << c.output;
    }
    Scene s;
    // A getent that cannot be run at all counts as "no members" and does not escape as an
    // exception.
    s.exec.on({"getent", "group", "orvane"}).throws([] { throw std::system_error(EIO, std::generic_category()); });
    EXPECT_TRUE(s.b()._group_members().empty());
}

// An existing config.toml wins over the answers: .lan is set here, yet content and mode stay as
// the administrator left them. Only the folder around it gets its mode set again.
TEST(LinuxInstall, DataKeepsAnExistingConfiguration) {
    Scene s;
    put(s.data / "config.toml", "edited = true\n", 0600);
    s.b()._data(s.answers({.lan = true}), s.data);
    EXPECT_EQ(read_file(s.data / "config.toml"), "edited = true\n");
    EXPECT_EQ(file_mode(s.data / "config.toml"), 0600u);
    EXPECT_EQ(file_mode(s.data), 02775u);
    // Given to the service account through its descriptor, never by a chown of its path.
    EXPECT_TRUE(s.commands().empty());

    // A link whose target is missing still counts as an existing configuration. A check that
    // follows links would report nothing there, and writing through the link would then create the
    // file at its target.
    Scene dangling;
    fs::create_directories(dangling.data);
    fs::create_symlink(dangling.tmp / "missing", dangling.data / "config.toml");
    dangling.b()._data(dangling.answers(), dangling.data);
    EXPECT_TRUE(fs::is_symlink(dangling.data / "config.toml"));
    EXPECT_FALSE(fs::exists(dangling.tmp / "missing"));

    Scene lan;
    lan.b()._data(lan.answers({.port = 4711, .lan = true}), lan.data);
    EXPECT_EQ(read_file(lan.data / "config.toml"), config_toml("0.0.0.0", 4711, lan.data));
}

// The step writes two records, the licence one in the data folder and the consent one in a
// telemetry folder that it makes itself. The three scenes cover an accepted licence, an uninstall,
// and a system where the service account cannot be found.
TEST(LinuxInstall, RecordsAreHandedToTheServiceAccount) {
    Scene s;
    put(s.payload / "EULA.md", "# Licence\n\nText.\n");
    fs::create_directories(s.data);
    s.b()._eula(s.answers({.accept_licence = true}), s.data, s.payload);
    // Through the descriptors of the records and the held folder: no chown of a path is left.
    EXPECT_TRUE(s.commands().empty());
    EXPECT_TRUE(fs::is_regular_file(s.data / "eula.json"));
    EXPECT_TRUE(fs::is_regular_file(s.data / "telemetry" / "consent.json"));
    // An uninstall records no consent.
    Scene un;
    put(un.payload / "EULA.md", "# Licence\n\nText.\n");
    fs::create_directories(un.data);
    un.b()._eula(un.answers({.action = "uninstall"}), un.data, un.payload);
    EXPECT_FALSE(fs::exists(un.data / "telemetry"));
    // Without the service account nothing is written that would then be root's.
    Scene none;
    // With no owner to give the records to, the step has to throw before its first write; the
    // empty data folder at the end shows that no half-done record stays behind.
    none.options.service_owner = [] { return std::optional<orvane::Owner>(); };
    fs::create_directories(none.data);
    EXPECT_THROW(none.b()._eula(none.answers({.accept_licence = true}), none.data, none.payload), InstallError);
    EXPECT_TRUE(fs::is_empty(none.data));
}

TEST(LinuxInstall, RecordsBelongToTheServiceAccountBeforeTheyTakeTheirNames) {
    // Only a privileged process may give a file to another user, so the ownership checks mean
    // nothing without root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give files away";
    Scene s;
    // The ids differ from root's 0, so files that merely kept their creator's ownership would fail
    // the checks below.
    s.options.service_owner = [] { return std::optional<orvane::Owner>(orvane::Owner{65534, 65534}); };
    put(s.payload / "EULA.md", "# Licence\n\nText.\n");
    fs::create_directories(s.data);
    s.b()._eula(s.answers({.accept_licence = true}), s.data, s.payload);
    // No chown of a path is left that a hard link or a swapped folder could redirect.
    EXPECT_TRUE(s.commands().empty());
    // lstat looks at the entry itself, so a link standing at one of these names would not pass on
    // the strength of its target's owner.
    for (const fs::path& p : {s.data / "eula.json", s.data / "telemetry", s.data / "telemetry" / "consent.json"}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 65534u) << p;
        EXPECT_EQ(st.st_gid, 65534u) << p;
    }
}

// A repair can be started from the kept copy, so source and target are then the same file. Its
// content must survive the copying, and its mode still goes from 0700 to 0755.
TEST(LinuxInstall, UninstallerFromItsOwnCopyAndWithoutOne) {
    Scene s;
    const fs::path copy = s.install / "orvane-installer";
    put(copy, "self", 0700);
    s.options.installer_src = copy;
    s.b()._uninstaller(s.answers(), s.install, s.install / "app", s.data, {});
    EXPECT_EQ(read_file(copy), "self");
    EXPECT_EQ(file_mode(copy), 0755u);
    EXPECT_EQ(read_file(s.b().bin_dir / "orvane"), wrapper_script(s.install / "app" / "orvane-core", copy, s.install));

    // Without a source the step does not fail: it warns, writes a wrapper that knows no installer,
    // and still writes the manifest.
    Scene none;
    none.b()._uninstaller(none.answers(), none.install, none.install / "app", none.data, {});
    EXPECT_TRUE(none.logged("warn: this installer is not a single program, so no copy is kept for 'orvane uninstall'"));
    EXPECT_EQ(read_file(none.b().bin_dir / "orvane"),
              wrapper_script(none.install / "app" / "orvane-core", std::nullopt));
    EXPECT_TRUE(read_manifest(none.install));
}

// The link at the target name has to be replaced, not followed. Writing through it would overwrite
// the victim, and setting the mode through it would open a 0600 file to others.
TEST(LinuxInstall, UninstallerReplacesALinkAtTheCopy) {
    Scene s;
    s.options.installer_src = s.tmp / "orvane-installer";
    put(*s.options.installer_src, "new", 0755);
    const fs::path victim = s.tmp / "victim";
    put(victim, "keep", 0600);
    fs::create_directories(s.install);
    fs::create_symlink(victim, s.install / "orvane-installer");
    s.b()._uninstaller(s.answers(), s.install, s.install / "app", s.data, {});
    EXPECT_FALSE(fs::is_symlink(s.install / "orvane-installer"));
    EXPECT_EQ(read_file(s.install / "orvane-installer"), "new");
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(file_mode(victim), 0600u);
}

// The owner of the folder that holds the installer swaps it, once the run began, for a link to a file only
// root may read or for a script of their own: the kept copy is the file that started, or the step refuses.
TEST(LinuxInstall, TheKeptCopyIsNeverWhatWasPutAtTheInstallersPathLater) {
    // The two kinds of installer differ in what they can fall back on. A single file can be read
    // again through its own descriptor, so the step succeeds. A program can only compare what
    // stands at the path with the file that started, so after a swap the step must throw.
    struct Row {
        const char* name;
        bool single_file;
        bool link;  // else a script
    } rows[] = {{"single file, link", true, true},
                {"single file, script", true, false},
                {"program, link", false, true},
                {"program, script", false, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Scene s;
        const fs::path src = s.tmp / "user" / "orvane-installer";
        const fs::path aside = s.tmp / "user" / "aside";
        const fs::path shadow = s.tmp / "shadow";
        put(src, "the installer that started", 0755);
        put(shadow, "root:secret", 0600);
        // Taken before the swap, this holds the identity of the file that started. The running
        // hook hands it out later, to be held against whatever then stands at the path.
        struct stat started {};
        ASSERT_EQ(::stat(src.c_str(), &started), 0);
        // The descriptor stays tied to the original file through the rename below, whatever takes
        // over the name.
        const int held = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        fs::rename(src, aside);
        if (r.link)
            fs::create_symlink(shadow, src);
        else
            put(src, "#!/bin/sh\nid > /tmp/owned\n", 0755);
        s.options.installer_src = src;
        s.options.open_installer = [&](const fs::path& p) {
            InstallerSourceDeps deps;
            deps.single_file = [&] { return r.single_file ? std::optional<fs::path>(src) : std::nullopt; };
            // Opening the /proc/self/fd entry reaches the file behind the held descriptor, not the
            // one now at src, and gives a new descriptor. UniqueFd owns that one, while the test
            // closes held itself.
            deps.reopen_single_file = [&] {
                return posix::UniqueFd(::open(("/proc/self/fd/" + std::to_string(held)).c_str(), O_RDONLY));
            };
            deps.running = [&](struct stat& st) {
                st = started;
                return true;
            };
            return open_installer_source(p, deps);
        };
        const fs::path copy = s.install / "orvane-installer";
        if (r.single_file) {
            s.b()._uninstaller(s.answers(), s.install, s.install / "app", s.data, {});
            EXPECT_EQ(read_file(copy), "the installer that started");
            EXPECT_EQ(file_mode(copy), 0755u);
        } else {
            EXPECT_THROW(s.b()._uninstaller(s.answers(), s.install, s.install / "app", s.data, {}), InstallError);
            // symlink_status does not follow links, so even a dangling link left at the copy's
            // name would be noticed.
            EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
        }
        ::close(held);
    }
}

// The single file moved aside, or a pipe or a folder put at its name once the run began: the copy, the
// wrapper and the menu's uninstall entry come from the file that started all the same.
TEST(LinuxInstall, TheSingleFileIsKeptWhateverStandsAtItsPath) {
    struct Row {
        const char* name;
        // The functions return void because a fatal gtest assertion such as ASSERT_EQ leaves its
        // function with a plain return. As the lambdas capture nothing, they convert to this
        // pointer type.
        void (*put_at)(const fs::path&);
    } rows[] = {
        {"moved aside", [](const fs::path&) {}},
        {"a pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Scene s;
        const fs::path src = s.tmp / "user" / "orvane-installer";
        put(src, "the single file that started", 0755);
        const int held = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        fs::rename(src, s.tmp / "user" / "aside");
        r.put_at(src);
        s.options.installer_src = src;
        s.options.open_installer = [&](const fs::path& p) {
            // Only the two single-file hooks are set; the running hook keeps its default, since
            // the source is reached through the held descriptor.
            InstallerSourceDeps deps;
            deps.single_file = [&] { return std::optional<fs::path>(src); };
            deps.reopen_single_file = [&] {
                return posix::UniqueFd(::open(("/proc/self/fd/" + std::to_string(held)).c_str(), O_RDONLY));
            };
            return open_installer_source(p, deps);
        };
        const fs::path copy = s.install / "orvane-installer";
        // The desktop step comes first, when the copy has not been written yet. Its uninstall
        // entry must already name the place where the following call puts the copy, although src
        // no longer leads to the file that started.
        s.b()._desktop(s.answers(), s.install / "app", std::nullopt, s.install);
        s.b()._uninstaller(s.answers(), s.install, s.install / "app", s.data, {});
        EXPECT_EQ(read_file(copy), "the single file that started");
        EXPECT_EQ(file_mode(copy), 0755u);
        EXPECT_EQ(read_file(s.b().bin_dir / "orvane"),
                  wrapper_script(s.install / "app" / "orvane-core", copy, s.install));
        EXPECT_EQ(read_file(s.b().applications_dir / "orvane-uninstall.desktop"),
                  uninstall_desktop_entry(copy, s.install));
        EXPECT_FALSE(s.logged_part("no copy is kept"));
        ::close(held);
    }
}

// Links are judged by where they lead: "out" points outside the payload and is dropped with a
// warning, while the relative "in" stays a link. The set-user-ID bit goes as well, turning 04755
// into 0755, since the tree is handed to root afterwards.
TEST(LinuxInstall, CopyDropsOutsideLinksAndSetIdBits) {
    Scene s;
    put(s.payload / "tool", "x", 04755);
    fs::create_symlink("/etc/passwd", s.payload / "out");
    fs::create_symlink("tool", s.payload / "in");
    const fs::path app = s.install / "app";
    fs::create_directories(s.install);
    s.b()._copy_app(s.payload, app);
    // With -h, chown changes a link itself and not the file it points to.
    EXPECT_TRUE(s.exec.ran({"chown", "-R", "-h", "root:root", app.string()}));
    // Plain exists would follow the link to a file that does exist, so the entry itself is looked
    // up.
    EXPECT_FALSE(fs::exists(fs::symlink_status(app / "out")));
    EXPECT_TRUE(fs::is_symlink(app / "in"));
    EXPECT_EQ(file_mode(app / "tool"), 0755u);
    EXPECT_TRUE(s.logged_part("warn: "));
    s.b()._trim_app(app);  // no chrony folder: nothing happens
}

TEST(LinuxInstall, SpoolFoldersAreMadeSafe) {
    Scene s;
    const fs::path spool = s.install / "update-request";
    const fs::path elsewhere = s.tmp / "elsewhere";
    put(elsewhere / "keep");
    fs::create_directories(s.install);
    fs::create_symlink(elsewhere, spool);
    // Under this mask a folder made with 0755 comes out as 0700. The 0755 check therefore passes
    // only if the step sets the mode explicitly. The mask belongs to the whole process, so it has
    // to be put back before other tests run.
    mode_t old = ::umask(077);
    s.b()._update_helper(s.install, s.install / "app", s.data);
    // The link is removed and a real folder takes its place. What it pointed to is left alone, as
    // the file "keep" shows.
    EXPECT_FALSE(fs::is_symlink(spool));
    EXPECT_EQ(file_mode(spool), 0755u);
    EXPECT_EQ(file_mode(spool / "tmp"), 0700u);
    EXPECT_TRUE(fs::exists(elsewhere / "keep"));

    // A file named "new" becomes a folder; requests in an existing folder stay.
    fs::remove_all(spool / "new");
    put(spool / "new", "file");
    put(spool / "tmp" / "req.json", "{}");
    // The second run is what a repair does: it replaces what has the wrong type and keeps waiting
    // requests such as req.json.
    s.b()._update_helper(s.install, s.install / "app", s.data);
    ::umask(old);
    EXPECT_TRUE(fs::is_directory(spool / "new"));
    EXPECT_EQ(file_mode(spool / "new"), 0700u);
    EXPECT_TRUE(fs::exists(spool / "tmp" / "req.json"));
    // _service_files() lists this rule, but the update helper step does not write it.
    EXPECT_FALSE(fs::exists(s.b().polkit_dir / "51-orvane-update.rules"));
}

TEST(LinuxInstall, FailingPathUnitStopsTheServiceStep) {
    Scene s;
    s.exec.on({"systemctl", "enable", "orvane-update.path"}).returns(1);
    auto steps = plan_of(s.b(), s.answers());
    // Steps are picked by their place in the plan, so adding or moving a step ahead of these
    // changes what the test runs.
    steps[1].perform();
    EXPECT_THROW(steps[3].perform(), InstallError);
    // The update units are set up before orvane.service is written, so a failure to enable the
    // path unit leaves no service unit behind.
    EXPECT_FALSE(fs::exists(s.b().unit_dir / "orvane.service"));
}

// polkit reads .rules files from version 0.106 on, so 0.105 brings a warning and 0.120 does not.
// The newer numbering without a dot, such as 124, must count as newer as well. An answer with no
// version in it, or a query that throws, gives no warning. The rule is written in each case.
TEST(LinuxInstall, PolkitVersionOnlyWarns) {
    struct Case {
        std::optional<std::string> output;  // none: the query fails
        bool warns;
    };
    const Case cases[] = {{"pkaction version 0.105\n", true},
                          {"pkaction version 0.120\n", false},
                          {"pkaction version 124\n", false},
                          {"pkaction: not found", false},
                          {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output.value_or("(the query fails)"));
        Scene s;
        auto& rule = s.exec.on({"pkaction", "--version"});
        if (c.output)
            rule.returns(0, *c.output);
        else
            rule.throws([] { throw InstallError("cannot run"); });
        s.b()._polkit_rule();
        EXPECT_EQ(s.logged_part("ignores .rules files"), c.warns) << c.output.value_or("-");
        EXPECT_TRUE(fs::exists(s.b().polkit_dir / "50-orvane.rules"));
    }
}

TEST(LinuxInstall, TailscaleOperator) {
    // Nothing is run and nothing is printed in this scene, which leaves the lookup of programs at
    // its default.
    Scene absent;
    absent.b()._tailscale_operator();
    EXPECT_TRUE(absent.commands().empty());
    EXPECT_TRUE(absent.echoed.empty());

    // Being Tailscale's operator is optional, so a failing command leads to a warning with the
    // command to run by hand and not to an InstallError.
    for (int rc : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "exit code " << rc);
        Scene s;
        s.options.which = [](const std::string& n) -> std::optional<fs::path> {
            if (n == "tailscale") return fs::path("/usr/bin/tailscale");
            return std::nullopt;
        };
        s.exec.on({"tailscale", "set", "--operator=orvane"}).returns(rc);
        s.b()._tailscale_operator();
        if (rc == 0)
            EXPECT_TRUE(s.logged("Tailscale: orvane may manage serve (tailscale set --operator)"));
        else
            EXPECT_TRUE(
                s.logged("warn: could not make orvane Tailscale's operator; run 'sudo tailscale set "
                         "--operator=orvane' to turn on HTTPS access from the app"));
    }
}

TEST(LinuxInstall, ServiceFilesInTheirOrder) {
    Scene s;
    // The override moves both the path that is reported and the file that _udev_rule() writes, so
    // the list of service files still names the real place.
    s.options.udev_dir = s.tmp / "custom-udev";
    auto& b = s.make();
    EXPECT_EQ(b.udev_rule_path(), s.tmp / "custom-udev" / "70-orvane-usb-audio.rules");
    EXPECT_EQ(b._service_files(),
              (std::vector<fs::path>{b.unit_dir / "orvane.service", b.unit_dir / "orvane-update.service",
                                     b.unit_dir / "orvane-update.path", b.polkit_dir / "50-orvane.rules",
                                     b.polkit_dir / "51-orvane-update.rules", b.udev_rule_path()}));
    b._udev_rule();
    EXPECT_TRUE(fs::exists(b.udev_rule_path()));
}

// The first write makes the missing parent folders with 0755 and uses the default file mode 0644.
// The chmod to 0600 in between then shows that a second write sets the requested mode and does not
// keep the old file's.
TEST(LinuxInstall, WriteReplacesAndSetsTheMode) {
    Scene s;
    const fs::path p = s.tmp / "a" / "b" / "file";
    LinuxBackend::_write(p, "one");
    EXPECT_EQ(file_mode(p), 0644u);
    ::chmod(p.c_str(), 0600);
    LinuxBackend::_write(p, "two", 0755);
    EXPECT_EQ(read_file(p), "two");
    EXPECT_EQ(file_mode(p), 0755u);
    EXPECT_EQ(file_mode(s.tmp / "a" / "b"), 0755u);
}

TEST(UpdateUnits, Texts) {
    const std::string head = "# Written by the Orvane installer; run the installer's repair to rewrite it.\n";
    EXPECT_EQ(update_helper::unit_text("/opt/orvane/app/orvane-core", fs::path("/var/lib/orvane")),
              head +
                  "[Unit]\nDescription=Orvane update (installs a downloaded, verified update)\n"
                  "StartLimitIntervalSec=300\nStartLimitBurst=10\n\n[Service]\nType=oneshot\n"
                  "ExecStart=\"/opt/orvane/app/orvane-core\" update-apply\nTimeoutStartSec=infinity\nUMask=0077\n"
                  "PrivateTmp=yes\nNoNewPrivileges=yes\nProtectHome=read-only\n");
    // ProtectHome=read-only makes /home, /root and /run/user read-only for the unit. An update
    // whose data folder lies in one of them could not write there, so the line is left out for
    // such paths.
    for (const char* data : {"/home/operator/data", "/root", "/run/user/1000/x"}) {
        auto text = update_helper::unit_text("/opt/orvane/app/orvane-core", fs::path(data));
        EXPECT_EQ(text.find("ProtectHome"), std::string::npos) << data;
    }
    // The comparison goes by whole path parts: /homework only shares its first letters with /home
    // and keeps the protection.
    EXPECT_NE(update_helper::unit_text("/opt/orvane/app/orvane-core", fs::path("/homework/data")).find("ProtectHome"),
              std::string::npos);
    // systemd expands % sequences in unit files, so a literal percent sign in a path has to be
    // doubled: /opt/50% becomes /opt/50%%.
    EXPECT_NE(update_helper::unit_text("/opt/50%/app/orvane-core").find("\"/opt/50%%/app/orvane-core\""),
              std::string::npos);
    // A line break would end the ExecStart line and let the rest of the path be read as a line of
    // its own. Such a path is refused, as doubling or quoting does not help here.
    EXPECT_THROW(update_helper::unit_text("/opt/a\nb/app/orvane-core"), ValueError);
    // The path unit watches "new" inside the update-request folder, so a request that appears
    // there starts the update service. The percent sign is doubled here too.
    EXPECT_EQ(update_helper::path_unit_text("/opt/or%vane"),
              head +
                  "[Unit]\nDescription=Orvane update request (starts orvane-update.service when the service asks)\n\n"
                  "[Path]\nDirectoryNotEmpty=/opt/or%%vane/update-request/new\nUnit=orvane-update.service\n\n"
                  "[Install]\nWantedBy=multi-user.target\n");
}

}  // namespace
}  // namespace orvane::install::routine::testing
