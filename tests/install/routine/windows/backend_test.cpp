// The Windows backend object: defaults, staging, icacls, folders, options and the settled users, the
// operators group query, the shortcut path and the program folder's preparation.
#include <gtest/gtest.h>

#include "install/routine/windows/scene.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/backend_factories.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine::windows_os::testing {
namespace {

using Words = std::vector<std::string>;

TEST(WindowsBackend, Defaults) {
    WindowsBackend b;
    EXPECT_TRUE(b.windows());
    EXPECT_FALSE(b.macos());
    EXPECT_FALSE(b.log().has_echo());
    EXPECT_FALSE(b.start_menu.has_value());
}

// The cast proves which concrete backend the platform name selects, and the path shows that the
// basics reach it.
TEST(WindowsBackend, BackendForWin32BuildsIt) {
    BackendBasics basics;
    basics.installer_src = "C:\\setup\\orvane-installer.exe";
    auto b = backend_for("win32", BackendArgs(basics));
    ASSERT_TRUE(b->windows());
    auto* w = dynamic_cast<WindowsBackend*>(b.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->installer_src, std::optional<fs::path>("C:\\setup\\orvane-installer.exe"));
}

// The echo target is looked up when a command runs, not when the backend is built. After set_log
// the second log holds just the net command, with the group name quoted because it contains a
// blank.
TEST(WindowsBackend, EchoFollowsTheCurrentLog) {
    Scene s;
    auto& b = s.b();
    b.cmd.run({"sc", "query", "Orvane"});
    EXPECT_TRUE(s.logged("  > sc query Orvane"));
    std::vector<std::string> other;
    Log second(s.tmp / "second.log", [&](const std::string& x) { other.push_back(x); });
    b.set_log(second);
    b.cmd.run({"net", "localgroup", "Orvane Operators"});
    EXPECT_EQ(other, (Words{"  > net localgroup \"Orvane Operators\""}));
}

TEST(WindowsBackend, ElevationTestIsObeyed) {
    Scene s;
    s.options.is_elevated = [] { return false; };
    EXPECT_FALSE(s.b().is_elevated());
}

// An empty start menu path counts as not given. With ProgramData also missing, the shortcut falls
// back to the usual folder on drive C. A given folder is used as it is, with just the file name
// added.
TEST(WindowsBackend, StartMenuShortcut) {
    Scene s;
    s.options.start_menu = fs::path("");
    s.environment.erase("ProgramData");
    EXPECT_EQ(s.b().start_menu, std::nullopt);
    EXPECT_EQ(s.b().env("ProgramData"), std::nullopt);
    EXPECT_EQ(s.b()._lnk(), "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Orvane.lnk");
    Scene given;
    given.options.start_menu = fs::path("D:\\Menu");
    EXPECT_EQ(given.b()._lnk(), "D:\\Menu\\Orvane.lnk");
}

// A lookup that throws and one that finds nothing both lead to C:\ProgramData, so a failing shell
// call does not stop the install. Building the staging object must not look up the system folder,
// which is needed only once a folder is secured.
TEST(WindowsBackend, StagingParentFallsBackAndLooksUpNoSystemFolder) {
    Scene s;
    int system_lookups = 0;
    s.options.system_dir = [&] {
        ++system_lookups;
        return std::optional<std::string>("C:\\Windows\\system32");
    };
    s.options.program_data = []() -> std::optional<std::string> { throw std::runtime_error("no shell32"); };
    auto st = s.b().staging();
    EXPECT_EQ(st.parent, std::optional<fs::path>("C:\\ProgramData"));
    EXPECT_TRUE(st.secure);
    EXPECT_EQ(system_lookups, 0);
    Scene none;
    none.options.program_data = [] { return std::optional<std::string>(); };
    EXPECT_EQ(none.b().staging().parent, std::optional<fs::path>("C:\\ProgramData"));
    Scene found;
    found.options.program_data = [] { return std::optional<std::string>("E:\\PD"); };
    EXPECT_EQ(found.b().staging().parent, std::optional<fs::path>("E:\\PD"));
}

TEST(WindowsBackend, StagingFolderIsCreatedProtected) {
    Scene s;
    s.box.mkdirs("C:\\ProgramData");
    auto st = s.b().staging();
    const fs::path made = s.b().create_staging(*st.parent);
    // Finding the prefix at position 0 means the name starts with it; the rest of the name varies
    // from run to run.
    EXPECT_EQ(made.string().rfind("C:\\ProgramData\\orvane-payload-", 0), 0u) << made;
    // The folder went through the call that creates it already protected, so there is no moment at
    // which it exists with the rights inherited from its parent.
    EXPECT_EQ(s.api->protected_folders(), Words{made.string()});
    EXPECT_TRUE(s.box.is_dir(made.string()));
    // Securing it afterwards still passes: empty and owned by the Administrators.
    st.secure(made);
    EXPECT_EQ(s.commands(),
              (Words{"C:\\Windows\\system32\\icacls.exe " + made.string() +
                     " /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F /grant:r *S-1-5-18:(OI)(CI)F /Q"}));
}

// Windows paths in the sandbox, and none of the other Windows calls.
struct PlainWindows : platform::UnavailableWinApi {
    // The box is held by reference, so the scene that owns it must outlive this object.
    explicit PlainWindows(const WinSandbox& b) : box(b) {}
    fs::path local_path(const std::string& p) override { return box.local(p); }
    const WinSandbox& box;
};

// When the protected creation is unavailable, create_staging still makes an ordinary folder. The
// refusal comes later, in secure_staging, so the two calls have to be used together.
TEST(WindowsBackend, StagingFolderMadePlainlyWhenItCannotBeProtected) {
    Scene s;
    s.options.winapi = std::make_shared<PlainWindows>(s.box);
    s.options.system_dir = [] { return std::optional<std::string>("C:\\Windows\\system32"); };
    s.box.mkdirs("C:\\ProgramData");
    const fs::path made = s.b().create_staging(fs::path("C:\\ProgramData"));
    EXPECT_EQ(made.string().rfind("C:\\ProgramData\\orvane-payload-", 0), 0u) << made;
    EXPECT_TRUE(s.box.is_dir(made.string()));
    // Its owner cannot be told here, so nothing is unpacked into it.
    EXPECT_THROW(s.b().secure_staging(made), InstallError);
}

TEST(WindowsBackend, SecuringRunsIcaclsFromTheSystemFolder) {
    Scene s;
    s.options.system_dir = [] { return std::optional<std::string>("C:\\Windows\\system32"); };
    const std::string folder = "C:\\ProgramData\\orvane-payload-abc";
    s.box.mkdirs(folder);
    // SYSTEM is accepted as owner as well as the Administrators group.
    s.api->owner(folder, "S-1-5-18");
    s.b().staging().secure(fs::path(folder));
    const auto calls = s.exec.calls();
    ASSERT_EQ(calls.size(), 1u);
    // The tool is named by its full path, so the search path has no say in which icacls runs. The
    // grants cover Administrators and SYSTEM and leave ordinary users out.
    EXPECT_EQ(calls[0].argv, (Words{"C:\\Windows\\system32\\icacls.exe", folder, "/inheritance:r", "/grant:r",
                                    "*S-1-5-32-544:(OI)(CI)F", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/Q"}));
    EXPECT_TRUE(s.logged("  > C:\\Windows\\system32\\icacls.exe " + folder +
                         " /inheritance:r /grant:r *S-1-5-32-544:(OI)(CI)F /grant:r *S-1-5-18:(OI)(CI)F /Q"));
}

TEST(WindowsBackend, SecuringRefusesWithoutASystemFolder) {
    // A missing value and an empty string both count as no system folder. The FolderLookup wrapper
    // gives the two lambdas one common type, which the braced list needs.
    for (auto lookup : {FolderLookup([] { return std::optional<std::string>(); }),
                        FolderLookup([] { return std::optional<std::string>(""); })}) {
        Scene s;
        s.options.system_dir = lookup;
        // The message is compared as well as the type, because other refusals throw InstallError
        // too and would otherwise pass for this one.
        try {
            s.b().staging().secure(fs::path("C:\\ProgramData\\orvane-payload-abc"));
            FAIL() << "no error";
        } catch (const InstallError& e) {
            EXPECT_EQ(std::string(e.what()), t("installer.routine.no_system_directory"));
        }
        // The refusal comes before any command, with no attempt to run icacls by its bare name.
        EXPECT_TRUE(s.commands().empty());
    }
}

TEST(WindowsBackend, SecuringRefusesAFolderSomeoneElseMadeOrFilled) {
    struct Case {
        const char* name;
        std::optional<std::string> owner;
        bool with_file;
    };
    // The first three cases use an empty folder, so the owner alone decides. The last has an
    // accepted owner, so its refusal can come only from the file inside. An owner that cannot be
    // read counts as a wrong one.
    const Case cases[] = {
        {"owned by a user", "S-1-5-21-1-2-3-1001", false},
        {"owned by Users", "S-1-5-32-545", false},
        {"owner unreadable", std::nullopt, false},
        {"not empty", "S-1-5-32-544", true},
    };
    for (const auto& c : cases) {
        Scene s;
        const std::string folder = "C:\\ProgramData\\orvane-payload-abc";
        s.box.mkdirs(folder);
        if (c.owner) s.api->owner(folder, *c.owner);
        if (c.with_file) s.box.write(folder + "\\planted.dll", "MZ");
        EXPECT_THROW(s.b().staging().secure(fs::path(folder)), InstallError) << c.name;
    }
}

TEST(WindowsBackend, IcaclsPath) {
    Scene s;
    // The folder ends in a backslash here, and the joined path must not contain two.
    s.options.system_dir = [] { return std::optional<std::string>("C:\\Windows\\system32\\"); };
    EXPECT_EQ(s.b().icacls(), "C:\\Windows\\system32\\icacls.exe");
    Scene fake;  // the default lookup asks the Windows calls
    fake.api->system_dir("D:\\WIN\\System32");
    EXPECT_EQ(fake.b().icacls(), "D:\\WIN\\System32\\icacls.exe");
}

// The variables supply just the parent folder and the product name is added: ProgramFiles set to
// D:\Apps gives D:\Apps\Orvane. With an empty environment the usual folders on drive C are used.
TEST(WindowsBackend, ResolveDefaults) {
    Scene s;
    s.environment.clear();
    const Folders f = *s.b().resolve(s.answers());
    EXPECT_EQ(f.install_dir, fs::path("C:\\Program Files\\Orvane"));
    EXPECT_EQ(f.data_dir, fs::path("C:\\ProgramData\\Orvane"));
    Scene e;
    e.environment = {{"ProgramFiles", "D:\\Apps"}, {"ProgramData", "E:\\PD"}};
    const Folders g = *e.b().resolve(e.answers());
    EXPECT_EQ(g.install_dir, fs::path("D:\\Apps\\Orvane"));
    EXPECT_EQ(g.data_dir, fs::path("E:\\PD\\Orvane"));
}

// The installed-apps list starts the kept copy with no folder: it serves the install it was kept for.
TEST(WindowsBackend, TheKeptCopyServesItsOwnFolder) {
    // The blanks, the ampersand and the letters from two alphabets check that the path survives
    // the conversion between the running program's location and the install folder.
    const std::string custom = "C:\\Program Files\\\u041e\u0440\u0432\u0435\u0439\u043d & J\u00f6rg";
    struct Case {
        const char* name;
        std::string program;  // where the running installer is
        std::string action;
        bool installed;  // the folder holds an install
        std::string folder;
    };
    // The folder above uninstall is taken when the program's path ends in
    // uninstall\orvane-installer.exe, whatever the case of its letters. A different file name or
    // parent folder gives the default. The same ending in a download folder does not redirect a
    // fresh install, while an uninstall keeps the folder even where no manifest is left.
    const Case cases[] = {
        {"uninstall from the kept copy", custom + "\\uninstall\\orvane-installer.exe", "uninstall", true, custom},
        {"uninstall from a kept copy of no install", custom + "\\uninstall\\orvane-installer.exe", "uninstall", false,
         custom},
        {"spelled in other case", custom + "\\UNINSTALL\\Orvane-Installer.EXE", "uninstall", true, custom},
        {"repair from the kept copy", custom + "\\uninstall\\orvane-installer.exe", "repair", true, custom},
        {"install from a folder named uninstall", "D:\\Downloads\\uninstall\\orvane-installer.exe", "install", false,
         "C:\\Program Files\\Orvane"},
        {"another name", custom + "\\uninstall\\setup.exe", "uninstall", true, "C:\\Program Files\\Orvane"},
        {"from a download", "D:\\Downloads\\orvane-installer.exe", "uninstall", false, "C:\\Program Files\\Orvane"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s;
        s.box.write(c.program, "MZ");
        if (c.installed) s.manifest(R"({"format": "orvane-install", "data_dir": "D:\\Data"})", custom);
        // The source is the place in the sandbox where the file really lies, while the expected
        // folder below is a Windows path, so resolve has to translate it back.
        s.options.installer_src = s.local(c.program);
        const Folders f = *s.b().resolve(s.answers(AnswersFields{.action = c.action}));
        // The expected text is UTF-8 and needs utf8_path, since a plain fs::path would read it in
        // the system's narrow encoding on Windows.
        EXPECT_EQ(f.install_dir, platform::utf8_path(c.folder));
        // The recorded data folder counts only when the manifest lies in the folder that was
        // resolved. For setup.exe a manifest exists in the custom folder, but the default folder
        // was chosen, so the default data folder is expected.
        EXPECT_EQ(f.data_dir, fs::path(c.installed && c.folder == custom ? "D:\\Data" : "C:\\ProgramData\\Orvane"));
        // A folder on the command line wins.
        EXPECT_EQ(
            s.b().resolve(s.answers(AnswersFields{.action = c.action, .install_dir = fs::path("E:\\O")}))->install_dir,
            fs::path("E:\\O"));
    }
}

// The data folder comes from the answers first, then from the manifest, then from the default. An
// empty value at either level passes the choice on. A manifest of another format is ignored as a
// whole, even if its data_dir looks usable, and a number in place of text is ignored without an
// error.
TEST(WindowsBackend, ResolveDataFolder) {
    struct Case {
        const char* name;
        std::optional<std::string> manifest;
        std::optional<fs::path> answered;
        std::string expected;
    };
    const Case cases[] = {
        {"answers win over the manifest", R"({"format": "orvane-install", "data_dir": "D:\\Recorded"})", "F:\\Given",
         "F:\\Given"},
        {"the manifest's", R"({"format": "orvane-install", "data_dir": "D:\\Recorded"})", std::nullopt, "D:\\Recorded"},
        {"an empty data_dir is absent", R"({"format": "orvane-install", "data_dir": ""})", std::nullopt, DATA},
        {"not text", R"({"format": "orvane-install", "data_dir": 7})", std::nullopt, DATA},
        {"another format", R"({"format": "other", "data_dir": "D:\\Recorded"})", std::nullopt, DATA},
        {"an empty answer is absent", R"({"format": "orvane-install", "data_dir": "D:\\Recorded"})", fs::path(""),
         "D:\\Recorded"},
    };
    for (const auto& c : cases) {
        Scene s;
        if (c.manifest) s.manifest(*c.manifest);
        const Folders f = *s.b().resolve(s.answers(AnswersFields{.data_dir = c.answered}));
        EXPECT_EQ(f.data_dir, fs::path(c.expected)) << c.name;
        EXPECT_EQ(f.install_dir, fs::path(PROGRAM)) << c.name;
    }
}

// The file being there is not enough: it must parse, be an object and carry the expected format.
// Broken content reads as not installed and does not throw, so a damaged manifest does not stop
// the check.
TEST(WindowsBackend, IsInstalledNeedsAValidManifest) {
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool installed;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"not JSON", "{", false},
        {"not an object", "[1]", false},
        {"another format", R"({"format": "x"})", false},
        {"ours", R"({"format": "orvane-install"})", true},
    };
    for (const auto& c : cases) {
        Scene s;
        if (c.text) s.manifest(*c.text);
        EXPECT_EQ(s.b().is_installed(s.answers()), c.installed) << c.name;
    }
    Scene elsewhere;
    elsewhere.manifest(R"({"format": "orvane-install"})", "D:\\Orvane");
    // The folder is answered with a forward slash but was written with a backslash, and both must
    // lead to the same manifest.
    EXPECT_TRUE(elsewhere.b().is_installed(elsewhere.answers(AnswersFields{.install_dir = fs::path("D:/Orvane")})));
}

// The values answered here must arrive unchanged. A single named user goes into user and leaves
// users empty, since users holds just the people after the first.
TEST(WindowsBackend, OptionsFromTheAnswers) {
    Scene s;
    const auto o = s.b().options(s.answers(
        AnswersFields{.tray = false, .w32time = false, .port = 4100, .lan = true, .user = "alice", .start = false}));
    EXPECT_EQ(o.program_dir, PROGRAM);
    EXPECT_EQ(o.data_dir, DATA);
    EXPECT_EQ(o.user, std::optional<std::string>("alice"));
    EXPECT_TRUE(o.users.empty());
    EXPECT_EQ(o.port, 4100);
    EXPECT_TRUE(o.lan);
    EXPECT_FALSE(o.tray);
    EXPECT_FALSE(o.w32time);
    EXPECT_FALSE(o.start);
    EXPECT_EQ(o.peers, DEFAULT_PEERS);
    EXPECT_EQ(o.app_dir(), "C:\\Program Files\\Orvane\\app");
}

TEST(WindowsBackend, UninstallOptionsAskNoUserAndNoGroup) {
    Scene s;
    // An invoking user is available on purpose: the zero queries below show that an uninstall
    // never asks for one, rather than asking and finding nobody.
    s.invoking = "alice";
    const auto o = s.b().options(s.answers(AnswersFields{.action = "uninstall"}));
    EXPECT_EQ(o.user, std::nullopt);
    EXPECT_TRUE(o.users.empty());
    EXPECT_TRUE(o.record_users.empty());
    EXPECT_EQ(s.user_queries, 0);
    EXPECT_TRUE(s.exec.calls().empty());
}

// The context keeps two lists. The one for this run holds just alice, while the one to be recorded
// starts with bob from the manifest and adds her at the end, so earlier users are not lost.
TEST(WindowsBackend, AnswersUserAndRecordedUsers) {
    Scene s;
    s.manifest(R"({"format": "orvane-install", "users": ["bob"]})");
    const RunContext ctx = s.b().context(s.answers(AnswersFields{.user = "alice"}));
    const auto o = s.b().options(ctx);
    EXPECT_EQ(ctx.users, Words{"alice"});
    EXPECT_EQ(ctx.record_users, (Words{"bob", "alice"}));
    EXPECT_EQ(o.record_users, (Words{"bob", "alice"}));
    EXPECT_EQ(o.user, std::optional<std::string>("alice"));
    EXPECT_TRUE(o.users.empty());
    EXPECT_TRUE(s.exec.calls().empty()) << "the group is not queried";
}

TEST(WindowsBackend, UpgradeWithoutAPersonAsksTheGroup) {
    // SYSTEM and a name ending in $, the form of a machine account, are not people. Neither may
    // become the user, so the members of the operators group are asked for instead.
    for (const char* invoker : {"SYSTEM", "PC$"}) {
        Scene s;
        s.invoking = invoker;
        s.manifest(R"({"format": "orvane-install"})");
        // A name outside the OEM code page comes back as written (scene.hpp's as_read).
        s.exec.on_prefix({"powershell", "-NoProfile", "-Command"})
            .respond([](const orvane::testing::Call& call, FakeExec&) -> platform::CommandResult {
                return {0, as_read(call, "MEMBER PC\\carol\nMEMBER PC\\\u0418\u0432\u0430\u043d\n"), ""};
            });
        const RunContext ctx = s.b().context(s.answers(AnswersFields{.action = "upgrade"}));
        const auto o = s.b().options(ctx);
        EXPECT_EQ(ctx.users, (Words{"PC\\carol", "PC\\\u0418\u0432\u0430\u043d"})) << invoker;
        // The member list is split: the first goes into user and the others into users. Code that
        // needs everybody has to read both.
        EXPECT_EQ(o.user, std::optional<std::string>("PC\\carol")) << invoker;
        EXPECT_EQ(o.users, Words{"PC\\\u0418\u0432\u0430\u043d"}) << invoker;
        // The context already carries the members, so building the options from it does not ask a
        // second time.
        EXPECT_EQ(s.exec.calls().size(), 1u) << invoker;
        EXPECT_TRUE(s.lines.empty()) << "the query is not echoed";
    }
}

// A known invoking user is enough for an install: the lookup runs once and the group is not
// queried.
TEST(WindowsBackend, InstallTakesTheInvokingUser) {
    Scene s;
    s.invoking = "erin";
    const auto o = s.b().options(s.answers());
    EXPECT_EQ(o.user, std::optional<std::string>("erin"));
    EXPECT_EQ(s.user_queries, 1);
    EXPECT_TRUE(s.exec.calls().empty());
}

TEST(WindowsBackend, InvokingUserDefaultsToUsername) {
    Scene s;
    // Without a lookup function the name is read from the USERNAME variable of the scene's
    // environment.
    s.options.invoking_user = nullptr;
    s.environment["USERNAME"] = "frank";
    EXPECT_EQ(s.b().options(s.answers()).user, std::optional<std::string>("frank"));
}

TEST(WindowsBackend, GroupMembersReadOnlyMarkedLinesOfStandardOutput) {
    Scene s;
    // Of these lines just alice's counts, after trimming. The others fail because the name ends in
    // $, nothing follows the marker, the marker is missing, or it is not at the start of the line.
    // Text on standard error is not searched, even when it carries the marker.
    s.exec.on_prefix({"powershell", "-NoProfile", "-Command"})
        .returns(0, "  MEMBER PC\\alice  \nMEMBER PC\\svc$\n\nMEMBER \nPC\\mallory\nWARNING: MEMBER x\n",
                 "MEMBER PC\\from-stderr\n");
    EXPECT_EQ(s.b()._group_members(), Words{"PC\\alice"});
    const auto calls = s.exec.calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].argv.size(), 4u);
    EXPECT_EQ(calls[0].encoding, platform::OutputEncoding::utf8);
    // The script marks each member itself, which lets the reader tell members from other output.
    // The ObjectClass filter keeps groups nested in this one out of the result.
    EXPECT_EQ(calls[0].argv[3],
              "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; "
              "Get-LocalGroupMember -Group 'Orvane Operators' -ErrorAction SilentlyContinue | Where-Object { "
              "$_.ObjectClass -eq 'User' } | ForEach-Object { 'MEMBER ' + $_.Name }");
}

// A failed command and an operating system error, such as a program that cannot be started, both
// end as an empty list. Callers therefore cannot tell a failed query from an empty group.
TEST(WindowsBackend, GroupMembersSurviveAFailingRun) {
    Scene s;
    s.exec.on_prefix({"powershell"}).throws([] { throw InstallError("powershell failed"); });
    EXPECT_TRUE(s.b()._group_members().empty());
    Scene os;
    os.exec.on_prefix({"powershell"}).throws([] { throw std::system_error(2, std::system_category()); });
    EXPECT_TRUE(os.b()._group_members().empty());
}

// A folder under Program Files inherits that folder's restrictive rights, so creating it is
// enough. No icacls runs and the system folder is not even looked up.
TEST(WindowsBackend, DefaultProgramFolderIsOnlyCreated) {
    Scene s;
    int lookups = 0;
    s.options.system_dir = [&] {
        ++lookups;
        return std::optional<std::string>("C:\\Windows\\system32");
    };
    const Answers a = s.answers();
    s.b()._secure_program_dir(a, s.b().options(a));
    EXPECT_TRUE(s.box.is_dir(PROGRAM));
    EXPECT_TRUE(s.commands().empty());
    EXPECT_EQ(lookups, 0);
}

// Elsewhere the parent's rights may let others write. The owner is set first because the owner of
// a folder can change its access list whatever the list says. Users get read and execute, so they
// can start the program but not replace it.
TEST(WindowsBackend, CustomProgramFolderGetsOwnerThenAccessList) {
    Scene s;
    const Answers a = s.answers(AnswersFields{.install_dir = fs::path("D:\\Orvane")});
    s.b()._secure_program_dir(a, s.b().options(a));
    EXPECT_TRUE(s.box.is_dir("D:\\Orvane"));
    EXPECT_EQ(s.commands(), (Words{"C:\\Windows\\system32\\icacls.exe D:\\Orvane /setowner *S-1-5-32-544 /Q",
                                   "C:\\Windows\\system32\\icacls.exe D:\\Orvane /inheritance:r /grant:r "
                                   "*S-1-5-32-544:(OI)(CI)F /grant:r *S-1-5-18:(OI)(CI)F /grant:r "
                                   "*S-1-5-32-545:(OI)(CI)RX /Q"}));
    Scene failing;
    failing.exec.on_prefix({"C:\\Windows\\system32\\icacls.exe", "D:\\Orvane", "/setowner"}).returns(5, "denied");
    const Answers b = failing.answers(AnswersFields{.install_dir = fs::path("D:\\Orvane")});
    EXPECT_THROW(failing.b()._secure_program_dir(b, failing.b().options(b)), InstallError);
    // The failed owner change stops the step, so no access list is applied to a folder that still
    // has the wrong owner.
    EXPECT_EQ(failing.commands().size(), 1u);
}

TEST(WindowsBackend, CopyAppDropsLinksOutOfTheTree) {
    Scene s;
    write_file(s.payload / "lib" / "a.dll", "MZ");
    // This link points out of the tree and is dropped with one warning. The relative one below
    // stays inside and is copied as a link, not as the file it names.
    fs::create_directory_symlink("/etc", s.payload / "outside");
    fs::create_symlink("lib/a.dll", s.payload / "inside");
    // The mode is set explicitly so that the comparison after the copy does not depend on the
    // umask of the test run.
    fs::permissions(s.payload / "lib" / "a.dll", fs::perms(0664));
    const fs::path dest = s.tmp / "app";
    s.b()._copy_app(s.payload, dest);
    EXPECT_TRUE(fs::exists(dest / "orvane-core.exe"));
    // symlink_status looks at the link itself. A plain exists would follow it, and a dangling link
    // left in the copy would go unnoticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "outside")));
    EXPECT_TRUE(fs::is_symlink(dest / "inside"));
    EXPECT_EQ(fs::status(dest / "lib" / "a.dll").permissions() & fs::perms::all, fs::perms(0664));
    const auto warnings =
        std::count_if(s.lines.begin(), s.lines.end(), [](const std::string& l) { return l.rfind("warn: ", 0) == 0; });
    EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace orvane::install::routine::windows_os::testing
