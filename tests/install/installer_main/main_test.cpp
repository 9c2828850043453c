// Members of the test's dependency structs are given only where a case needs them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "orvane/install/installer_main/main.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/executor.hpp"
#include "orvane/install/single_run.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::installer_main {
namespace {
using orvane::testing::read_file;
using orvane::testing::TempDir;

using routine::Backend;
using routine::Folders;
using routine::Log;
using routine::PlanStep;
using routine::Staging;
using routine::Steps;

// A backend that plans one recording step and never touches the machine.
class TestBackend : public Backend {
public:
    // The base class gets an executor that answers every command with a default CommandResult, so
    // no process is started even if a step asks for one.
    explicit TestBackend(fs::path root)
        : Backend(
              orvane::platform::execute_from([](const orvane::platform::Argv&, const orvane::platform::RunOptions&) {
                  return orvane::platform::CommandResult{};
              })),
          root_(std::move(root)) {}
    bool windows() const override { return false; }
    bool is_elevated() override { return elevated; }
    // Counts its calls before it can throw, so a failed attempt is counted too. A folder missing
    // from the answers falls back to "opt" or "data" under the root, inside the test's temporary
    // folder.
    std::optional<Folders> resolve(const Answers& a) override {
        ++resolved;
        if (resolve_fails) throw std::runtime_error("no folders");
        return Folders{a.install_dir().value_or(root_ / "opt"), a.data_dir().value_or(root_ / "data")};
    }
    bool is_installed(const Answers&) override { return false; }
    // Notes the answers twice: in planned when the plan is made and in ran when the step runs. One
    // entry in planned with an empty ran is how the tests recognise a dry run. The step holds its
    // own copy of the answers, so it does not depend on the context still existing when it runs.
    Steps plan(const routine::RunContext& ctx) override {
        const Answers& a = ctx.answers;
        planned.push_back(a);
        return {PlanStep{"step_one", "Step one", [this, a] {
                             ran.push_back(a);
                             // The umask can be read only by setting it, so the step sets 022,
                             // keeps the old value that comes back, and puts it back at once.
                             umask_in_step = ::umask(022);
                             ::umask(umask_in_step);
                         }}};
    }
    Staging staging() override { return staging_result; }

    bool elevated = true;
    bool resolve_fails = false;
    int resolved = 0;
    Staging staging_result;
    std::vector<Answers> planned, ran;
    // Starts at a value no test expects, so a step that did not run cannot pass for one that saw
    // 022.
    mode_t umask_in_step = 0777;

private:
    fs::path root_;
};

// Writes an uncompressed tar holding one executable file, "orvane-core", with four bytes of
// content. The size has to be set before the header is written, and it must match the length of
// the data that follows.
void write_payload_archive(const fs::path& path) {
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, path.c_str());
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "orvane-core");
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, 4);
    archive_write_header(a, e);
    archive_write_data(a, "core", 4);
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
}

// Everything one run of the entry touches, with recorders for what it does to the outside. tmp is
// declared before backend because the backend is built from its path. The callbacks made by deps()
// hold a pointer to this object, so it must outlive the MainDeps and must not be moved meanwhile.
struct Harness {
    TempDir tmp;
    TestBackend backend{tmp.path()};
    std::ostringstream out, err;
    std::vector<std::vector<std::string>> reexec_calls;
    std::vector<std::pair<std::string, std::string>> shown;
    std::vector<std::string> notified;
    int tidied = 0;
    int reexec_code = 42;
    // When a test sets this it replaces the recording re-run, and reexec_calls then stays empty
    // whatever happens.
    std::function<int(const std::vector<std::string>&)> reexec;

    fs::path log_path() const { return tmp.path() / "installer.log"; }

    // The two flags set what most cases turn on: whether the run already has its rights and
    // whether a window can be shown. Tests change further members on the returned value before
    // passing it to main.
    MainDeps deps(bool elevated, bool display) {
        MainDeps d;
        d.backend = &backend;
        d.is_elevated = [elevated] { return elevated; };
        d.reexec = reexec ? reexec : [this](const std::vector<std::string>& args) {
            reexec_calls.push_back(args);
            return reexec_code;
        };
        d.display = display;
        // Keeps the lock file inside the temporary folder, so tests running side by side, or a
        // real installer on the machine, do not block each other.
        d.lock_dir = tmp.path();
        d.tidy = [this](Log&, Backend&) { ++tidied; };
        d.notify = [this](const std::string& m) { notified.push_back(m); };
        d.show_command = [this](const std::string& m, const std::string& c) { shown.push_back({m, c}); };
        // Both searches find nothing unless a test replaces them, so a payload lying near the test
        // program cannot change a result.
        d.find_payload = [] { return std::optional<fs::path>(); };
        d.find_payload_archive = [] { return std::optional<fs::path>(); };
        // One pebibyte free, so space checks pass unless a test supplies its own usage.
        d.usage = [](const std::string&) {
            space::DiskUsage u;
            u.free = space::Bytes(1) << 50;
            return u;
        };
        d.out = &out;
        d.err = &err;
        return d;
    }
    // Appends the log option so that the run writes its log where log_path() looks for it. Tests
    // that call main without this helper either pass --log themselves or end before a log matters.
    std::vector<std::string> args(std::vector<std::string> extra) {
        extra.push_back("--log");
        extra.push_back(log_path().string());
        return extra;
    }
};

// The answers file named first does not exist, yet help still wins: -h has to be acted on before
// the file is opened.
TEST(InstallerMain, HelpEndsWithZeroBeforeAnythingElse) {
    Harness h;
    EXPECT_EQ(main(std::vector<std::string>{"--answers", "/no/such/file.toml", "-h"}, h.deps(false, false)), 0);
    EXPECT_NE(h.out.str().find("--headless"), std::string::npos);
    EXPECT_TRUE(h.reexec_calls.empty());
    EXPECT_EQ(h.tidied, 0);
    EXPECT_FALSE(fs::exists(h.log_path()));
}

// "x" is not a port number. The run is elevated and has a display, so the arguments alone can be
// what ends it.
TEST(InstallerMain, UsageErrorsEndWithTwo) {
    Harness h;
    EXPECT_EQ(main(std::vector<std::string>{"--port", "x"}, h.deps(true, true)), 2);
    EXPECT_NE(h.err.str().find("orvane-installer: error: "), std::string::npos);
}

// The missing licence acceptance is an error for a headless run, which has nobody to ask. With a
// window the person can still accept it, so the same answers go on to the re-run and its 42 comes
// back.
TEST(InstallerMain, BadAnswersStopOnlyAHeadlessRun) {
    Harness h;
    EXPECT_EQ(main(h.args({"--headless"}), h.deps(false, true)), 2);
    // rfind with position 0 can match only at the very start, so this is a test for the prefix.
    EXPECT_EQ(h.err.str().rfind("orvane-installer: ", 0), 0u);
    EXPECT_TRUE(h.reexec_calls.empty());  // before any elevation prompt

    Harness g;  // without --headless the same answers reach the re-run
    EXPECT_EQ(main(g.args({}), g.deps(false, true)), 42);
}

// Unlike incomplete answers, an unreadable file cannot be mended in a window, so even a dry run
// with rights and a display ends with 2.
TEST(InstallerMain, AMissingAnswersFileStopsEveryRun) {
    Harness h;
    EXPECT_EQ(main(h.args({"--dry-run", "--answers", (h.tmp.path() / "missing.toml").string()}), h.deps(true, true)),
              2);
    EXPECT_EQ(h.err.str().rfind("orvane-installer: ", 0), 0u);
}

// Elevated throughout, so the lack of a display is the sole obstacle. The messages are compared
// with the translated text, and an uninstall has its own because advice about the licence would
// mislead there.
TEST(InstallerMain, TheWizardNeedsADisplayUnlessHeadlessOrDry) {
    Harness h;
    EXPECT_EQ(main(h.args({}), h.deps(true, false)), 2);
    EXPECT_EQ(h.err.str(), "orvane-installer: " + t("installer.cli.no_display") + "\n");

    // An uninstall asks for the switch alone: it needs no licence.
    Harness uninstall;
    EXPECT_EQ(main(uninstall.args({"--action", "uninstall"}), uninstall.deps(true, false)), 2);
    EXPECT_EQ(uninstall.err.str(), "orvane-installer: " + t("installer.cli.no_display_uninstall") + "\n");
    EXPECT_EQ(uninstall.err.str().find("--accept-licence"), std::string::npos);
    EXPECT_NE(uninstall.err.str().find("--headless"), std::string::npos);

    Harness dry;
    EXPECT_EQ(main(dry.args({"--dry-run", "--accept-licence"}), dry.deps(true, false)), 0);
    Harness headless;
    EXPECT_EQ(main(headless.args({"--headless", "--accept-licence"}), headless.deps(true, false)), 0);
}

// The parent passes on the arguments exactly as given, marker included; dropping the marker
// belongs to the vetting in the elevate code. The child's exit code becomes the parent's own, and
// 17 differs from the harness default of 42 so that the two cannot be confused.
TEST(InstallerMain, AnUnelevatedRunHandsItsRawArgumentsToTheReRun) {
    Harness h;
    h.reexec_code = 17;
    std::vector<std::string> raw{"--elevated-reexec", "--headless", "--accept-licence", "--log", h.log_path().string()};
    EXPECT_EQ(main(raw, h.deps(false, true)), 17);
    ASSERT_EQ(h.reexec_calls.size(), 1u);
    EXPECT_EQ(h.reexec_calls[0], raw);
    EXPECT_FALSE(fs::exists(h.log_path()));  // the unelevated parent opens no log
    EXPECT_EQ(h.tidied, 0);
}

// The exception carries three texts: the command, a friendly message for the window and a plain
// one for the error stream. The plain one is printed in both cases. The window appears just for
// the run without --headless, although both cases have a display.
TEST(InstallerMain, NoRouteEndsWithThreeAndShowsTheCommandOnlyWithAWindow) {
    struct Case {
        std::vector<std::string> args;
        bool display;
        bool shown;
    } cases[] = {
        {{"--headless", "--accept-licence"}, true, false},
        {{"--accept-licence"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Harness h;
        // The return type is spelled out because a lambda that only throws would be deduced as
        // void and would not fit a function returning int.
        h.reexec = [](const std::vector<std::string>&) -> int {
            throw NoElevationRoute("sudo orvane-installer", "friendly text", "no route text");
        };
        EXPECT_EQ(main(h.args(c.args), h.deps(false, c.display)), 3);
        EXPECT_EQ(h.err.str(), "orvane-installer: no route text\n");
        EXPECT_EQ(h.shown.size(), c.shown ? 1u : 0u);
        if (c.shown) {
            EXPECT_EQ(h.shown[0].first, "friendly text");
            EXPECT_EQ(h.shown[0].second, "sudo orvane-installer");
        }
    }
    // Any other elevation failure gives the same exit code 3 and prints the exception's own
    // message.
    Harness e;
    e.reexec = [](const std::vector<std::string>&) -> int { throw ElevationError("refused"); };
    EXPECT_EQ(main(e.args({"--headless", "--accept-licence"}), e.deps(false, true)), 3);
    EXPECT_EQ(e.err.str(), "orvane-installer: refused\n");
}

// The kept installer in a folder another account could change starts nothing: no elevation, no lock, no log.
TEST(InstallerMain, AKeptInstallerOthersCouldChangeStopsWithTwo) {
    for (const bool headless : {true, false}) {
        SCOPED_TRACE(headless);
        Harness h;
        // Unelevated with a display, so a run that got past the check would leave a trace in
        // reexec_calls.
        MainDeps d = h.deps(false, true);
        d.kept_installer_problem = [] { return std::optional<std::string>("not root's alone"); };
        std::vector<std::string> args{"--action", "uninstall"};
        if (headless) args.push_back("--headless");
        EXPECT_EQ(main(h.args(args), d), 2);
        EXPECT_EQ(h.err.str(), "orvane-installer: not root's alone\n");
        EXPECT_TRUE(h.reexec_calls.empty());
        EXPECT_FALSE(fs::exists(h.log_path()));
        EXPECT_FALSE(fs::exists(h.tmp.path() / single_run::LOCK_NAME));
        // The error stream gets the message either way; a window repeats it just when the run was
        // not headless.
        EXPECT_EQ(h.notified, headless ? std::vector<std::string>{} : std::vector<std::string>{"not root's alone"});
    }
}

TEST(InstallerMain, ADryRunNeverReRunsAndGoesOnUnelevated) {
    Harness h;
    // Sets an unusual mask first, so that a change made by the run would be visible afterwards.
    mode_t before = ::umask(077);
    EXPECT_EQ(main(h.args({"--dry-run", "--accept-licence"}), h.deps(false, true)), 0);
    // This call does two jobs: it puts the test process's mask back and returns the one the run
    // left behind.
    EXPECT_EQ(::umask(before), 077u);  // a dry run leaves the umask alone
    EXPECT_TRUE(h.reexec_calls.empty());
    EXPECT_EQ(h.tidied, 0);
    EXPECT_EQ(h.backend.planned.size(), 1u);
    EXPECT_TRUE(h.backend.ran.empty());
}

// The payload path is not created on disk here; what matters is that it reaches the step
// unchanged, with no copy in a staging folder. Finding a folder also ends the search, so the
// archive is not looked for.
TEST(InstallerMain, AFoundPayloadFolderIsUsedInPlace) {
    Harness h;
    auto deps = h.deps(true, true);
    int archive_searches = 0;
    deps.find_payload = [&] { return std::optional<fs::path>(h.tmp.path() / "payload"); };
    deps.find_payload_archive = [&] {
        ++archive_searches;
        return std::optional<fs::path>();
    };
    mode_t before = ::umask(077);
    EXPECT_EQ(main(h.args({"--headless", "--accept-licence"}), deps), 0);
    EXPECT_EQ(::umask(before), 077u);  // restored after the run
    ASSERT_EQ(h.backend.ran.size(), 1u);
    EXPECT_EQ(h.backend.ran[0].payload(), h.tmp.path() / "payload");
    // With the caller's 077 a new folder asked for as 0777 would come out as 0700 and be closed to
    // other accounts; under 022 it becomes 0755. The run therefore sets 022 for its steps and
    // restores 077 afterwards.
    EXPECT_EQ(h.backend.umask_in_step, 022u);
    EXPECT_EQ(archive_searches, 0);
    EXPECT_EQ(h.tidied, 1);
    EXPECT_NE(read_file(h.log_path()).find("Done."), std::string::npos);
}

TEST(InstallerMain, UninstallAndAGivenPayloadSkipTheSearch) {
    // extra is a copy because the elements of an initializer list are const and the loop body
    // appends to it.
    for (std::vector<std::string> extra :
         {std::vector<std::string>{"--action", "uninstall"}, std::vector<std::string>{"--payload", "/given/payload"}}) {
        Harness h;
        auto deps = h.deps(true, true);
        int searches = 0;
        deps.find_payload = [&] {
            ++searches;
            return std::optional<fs::path>();
        };
        extra.push_back("--dry-run");
        extra.push_back("--accept-licence");
        // The exit code is left unchecked: the given payload path need not exist, and the number
        // of searches is what is tested.
        main(h.args(extra), deps);
        EXPECT_EQ(searches, 0);
    }
}

// The false in WizardEntry marks a wizard that takes no payload source. It must find the folder
// already in its answers, and the source it receives is empty.
TEST(InstallerMain, AWizardWithoutAPayloadSourceGetsTheArchiveUnpackedFirst) {
    Harness h;
    write_payload_archive(h.tmp.path() / "payload.tar");
    fs::create_directory(h.tmp.path() / "staging");
    h.backend.staging_result.parent = h.tmp.path() / "staging";
    auto deps = h.deps(true, true);
    deps.find_payload_archive = [&] { return std::optional<fs::path>(h.tmp.path() / "payload.tar"); };
    std::optional<fs::path> seen;
    bool core_there = false;
    deps.wizard = WizardEntry{[&](const Answers& a, Backend&, Log&, const wizard::PayloadSource& source) {
                                  EXPECT_FALSE(source);
                                  seen = a.payload();
                                  // Checked inside the wizard because the unpacked files are gone
                                  // once main returns.
                                  core_there = fs::exists(*a.payload() / "orvane-core");
                                  return 5;
                              },
                              false};
    EXPECT_EQ(main(h.args({}), deps), 5);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(core_there);
    // The files lie two levels below the staging parent: a folder made for this run, and the
    // payload folder within it. Removing the run's folder therefore takes everything with it.
    EXPECT_EQ(seen->parent_path().parent_path(), h.tmp.path() / "staging");
    EXPECT_FALSE(fs::exists(seen->parent_path()));  // released with the run
}

// With true the wizard starts with no payload in its answers and obtains the folder by calling
// source(). The unpacked folder still belongs to the run, not to the wizard, and is removed when
// main returns.
TEST(InstallerMain, TheDefaultKindOfWizardUnpacksInTheBackground) {
    Harness h;
    write_payload_archive(h.tmp.path() / "payload.tar");
    auto deps = h.deps(true, true);
    deps.find_payload_archive = [&] { return std::optional<fs::path>(h.tmp.path() / "payload.tar"); };
    h.backend.staging_result.parent = h.tmp.path();
    std::optional<fs::path> got;
    deps.wizard = WizardEntry{[&](const Answers& a, Backend&, Log&, const wizard::PayloadSource& source) {
                                  EXPECT_FALSE(a.payload());
                                  got = source();
                                  EXPECT_TRUE(fs::exists(*got / "orvane-core"));
                                  return 0;
                              },
                              true};
    EXPECT_EQ(main(h.args({}), deps), 0);
    ASSERT_TRUE(got);
    EXPECT_FALSE(fs::exists(got->parent_path()));
}

// The space check comes before either kind of wizard, so neither opens when the archive does not
// fit.
TEST(InstallerMain, AShortFileSystemStopsTheUnpackWithOne) {
    for (bool lazy : {true, false}) {
        SCOPED_TRACE(lazy ? "lazy wizard" : "eager wizard");
        Harness h;
        write_payload_archive(h.tmp.path() / "payload.tar");
        auto deps = h.deps(true, true);
        deps.find_payload_archive = [&] { return std::optional<fs::path>(h.tmp.path() / "payload.tar"); };
        // A default DiskUsage counts as too little room, whichever path is asked about.
        deps.usage = [](const std::string&) { return space::DiskUsage{}; };
        bool wizard_ran = false;
        deps.wizard = WizardEntry{[&](const Answers&, Backend&, Log&, const wizard::PayloadSource&) {
                                      wizard_ran = true;
                                      return 0;
                                  },
                                  lazy};
        EXPECT_EQ(main(h.args({}), deps), 1);
        EXPECT_FALSE(wizard_ran);
        // Just the lazy kind reports the shortage through notify; in both cases the log has the
        // error.
        EXPECT_EQ(h.notified.size(), lazy ? 1u : 0u);
        EXPECT_NE(read_file(h.log_path()).find("ERROR"), std::string::npos);
    }
}

// One check for both runs: a real run needs room to unpack and to copy, a dry run only to unpack; an
// archive whose size cannot be told is not checked, on either run.
TEST(InstallerMain, TheUnpackCheckCountsTheCopyOnlyOnARealRun) {
    TempDir tmp;
    const space::Bytes n = 1000000;
    const fs::path archive = tmp.path() / "payload.tar";  // an uncompressed archive counts its file size
    // The content is no real tar, which does not matter here: for an uncompressed archive the
    // file's size is taken and the content is not unpacked.
    std::ofstream(archive) << std::string(static_cast<std::size_t>(n), 'x');
    const fs::path broken = tmp.path() / "payload.tar.xz";
    std::ofstream(broken) << "not xz";
    // Room for one unpacked copy (with the margin), not for two.
    const space::Usage usage = [n](const std::string&) {
        space::DiskUsage u;
        // Free room is the margin plus 1,500,000 bytes. One copy of 1,000,000 fits with 500,000 to
        // spare, which is enough for the dry run; the second copy a real run needs does not fit.
        u.free = n + space::MARGIN + n / 2;
        return u;
    };
    struct Case {
        const char* name;
        fs::path archive;
        bool dry_run, resolve_fails;
        bool short_of_room;
        int resolved;
        bool warned;
    };
    // resolved shows how far the check went. A dry run does not ask for the folders, and an
    // unknown size ends the check before they are asked for. If asking fails, the copy is not
    // counted, so the real run without folders passes like a dry run.
    const std::vector<Case> cases = {
        {"real run", archive, false, false, true, 1, false},
        {"dry run", archive, true, false, false, 0, false},
        {"real run without folders", archive, false, true, false, 1, false},
        {"real run, size unknown", broken, false, false, false, 0, true},
        {"dry run, size unknown", broken, true, false, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh backend for each case, so that the count of resolve calls starts at zero.
        TestBackend backend(tmp.path());
        backend.resolve_fails = c.resolve_fails;
        Log log(tmp.path() / (std::string(c.name) + ".log"), {});
        const auto problem = unpack_space_problem(
            c.archive, tmp.path(), backend, Answers().with_install_dir(tmp.path() / "opt"), log, usage, c.dry_run);
        // Closed before the file is read back below, so that the text being searched is complete.
        log.close();
        EXPECT_EQ(problem.has_value(), c.short_of_room) << problem.value_or("");
        if (problem) {
            // A real run's refusal names both needs, unpacking and copying, so the reader can see
            // why the archive's size alone is not the figure.
            EXPECT_NE(problem->find(t("installer.space.to_unpack")), std::string::npos) << *problem;
            EXPECT_NE(problem->find(t("installer.space.to_copy")), std::string::npos) << *problem;
        }
        EXPECT_EQ(backend.resolved, c.resolved);
        const std::string text = read_file(tmp.path() / (std::string(c.name) + ".log"));
        EXPECT_EQ(text.find("cannot tell how big the app files are unpacked (") != std::string::npos, c.warned) << text;
    }
}

// Ends with 1, a failure of the run, and not with 2 as for bad arguments. The empty planned list
// shows that unpacking comes before the plan is made.
TEST(InstallerMain, ABrokenArchiveIsReportedAsCannotUnpack) {
    Harness h;
    std::ofstream(h.tmp.path() / "payload.tar") << "not a tar archive at all";
    auto deps = h.deps(true, true);
    deps.find_payload_archive = [&] { return std::optional<fs::path>(h.tmp.path() / "payload.tar"); };
    EXPECT_EQ(main(h.args({"--headless", "--accept-licence"}), deps), 1);
    EXPECT_TRUE(h.backend.planned.empty());
}

TEST(InstallerMain, ADryRunUnpacksIntoTheTemporaryFolderWithoutStaging) {
    Harness h;
    write_payload_archive(h.tmp.path() / "payload.tar");
    const fs::path tmpdir = h.tmp.path() / "tmp";
    fs::create_directory(tmpdir);
    fs::create_directory(h.tmp.path() / "staging");
    // Set after h was built, so h's own folder lies outside tmpdir and the staging folder found
    // there can only come from the run.
    const orvane::testing::ScopedEnv tmpdir_env("TMPDIR", tmpdir.string());
    int secured = 0;
    h.backend.staging_result.parent = h.tmp.path() / "staging";
    // A dry run works without elevated rights, so it must not call the hook that prepares a
    // staging folder for a real install; the count has to stay at zero.
    h.backend.staging_result.secure = [&](const fs::path&) { ++secured; };
    auto deps = h.deps(false, false);
    deps.find_payload_archive = [&] { return std::optional<fs::path>(h.tmp.path() / "payload.tar"); };
    EXPECT_EQ(main(h.args({"--dry-run", "--accept-licence"}), deps), 0);
    ASSERT_EQ(h.backend.planned.size(), 1u);
    ASSERT_TRUE(h.backend.planned[0].payload());
    // The payload's parent is the folder made for this run. It must lie directly in TMPDIR, not
    // under the backend's staging parent, and be gone by now.
    const fs::path staging = h.backend.planned[0].payload()->parent_path();
    EXPECT_EQ(staging.parent_path(), tmpdir);
    EXPECT_FALSE(fs::exists(staging));  // removed at the end
    EXPECT_EQ(secured, 0);
    EXPECT_TRUE(fs::is_empty(h.tmp.path() / "staging"));
    EXPECT_TRUE(h.reexec_calls.empty());

    // Even a dry run does not unpack into a temporary folder that has no room for it.
    Harness s;
    write_payload_archive(s.tmp.path() / "payload.tar");
    auto short_deps = s.deps(false, false);
    short_deps.find_payload_archive = [&] { return std::optional<fs::path>(s.tmp.path() / "payload.tar"); };
    short_deps.usage = [](const std::string&) { return space::DiskUsage{}; };
    EXPECT_EQ(main(s.args({"--dry-run", "--accept-licence"}), short_deps), 1);
    EXPECT_TRUE(s.backend.planned.empty());
    for (const auto& e : fs::directory_iterator(tmpdir))  // the second harness's own folder lies there too
        EXPECT_EQ(e.path().filename().string().rfind("orvane-payload-", 0), std::string::npos) << e.path();
}

// The error is not turned into an exit code but passes through main to the caller. The umask and
// the staging folder must be put right on that way out as well, so their release cannot hang on a
// normal return.
TEST(InstallerMain, AnEscapingErrorStillReleasesEverything) {
    Harness h;
    write_payload_archive(h.tmp.path() / "payload.tar");
    fs::create_directory(h.tmp.path() / "staging");
    h.backend.staging_result.parent = h.tmp.path() / "staging";
    auto deps = h.deps(true, true);
    deps.find_payload_archive = [&] { return std::optional<fs::path>(h.tmp.path() / "payload.tar"); };
    deps.wizard = WizardEntry{[&](const Answers&, Backend&, Log&, const wizard::PayloadSource&) -> int {
                                  throw std::runtime_error("wizard broke");
                              },
                              false};
    mode_t before = ::umask(077);
    EXPECT_THROW(main(h.args({}), deps), std::runtime_error);
    EXPECT_EQ(::umask(before), 077u);
    EXPECT_TRUE(fs::is_empty(h.tmp.path() / "staging"));
}

// While another run holds the machine-wide lock, a run that would change the system is refused before its
// tidy-up and its steps, naming the other run's process; a dry run goes ahead.
TEST(InstallerMain, ARunWhileAnotherHoldsTheLockIsRefused) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        bool notified;
    };
    const Case cases[] = {
        {"headless", {"--headless", "--accept-licence"}, 1, false},
        {"wizard", {}, 1, true},
        {"uninstall", {"--headless", "--action", "uninstall"}, 1, false},
        {"dry run", {"--dry-run", "--accept-licence"}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto deps = h.deps(true, true);
        deps.wizard =
            WizardEntry{[](const Answers&, Backend&, Log&, const wizard::PayloadSource&) { return 0; }, false};
        // Taken in this same process, so the lock has to refuse a second holder even within one
        // process, and the process number in the message is the test's own. It is held until the
        // end of the loop body, past the call to main.
        single_run::RunLock other = single_run::RunLock::take(h.tmp.path());
        EXPECT_EQ(main(h.args(c.args), deps), c.code);
        // The dry run has no refusal to look for, so the checks below do not apply to it.
        if (c.code == 0) continue;
        EXPECT_EQ(h.tidied, 0);
        EXPECT_TRUE(h.backend.ran.empty());
        const std::string log = read_file(h.log_path());
        const std::string pid = std::to_string(::getpid());
        EXPECT_NE(log.find("ERROR Another run of the installer (process " + pid + ", "), std::string::npos) << log;
        EXPECT_EQ(h.notified.size(), c.notified ? 1u : 0u);
    }
}

// The tidy-up is a convenient moment inside the run to try the lock. If the run did not hold it,
// take() would succeed, during would stay empty and the ASSERT would fail.
TEST(InstallerMain, ARunHoldsTheLockToItsEndAndLetsItGo) {
    Harness h;
    auto deps = h.deps(true, true);
    std::optional<std::string> during;
    deps.tidy = [&](Log&, Backend&) {
        try {
            single_run::RunLock::take(h.tmp.path());
        } catch (const single_run::Busy& e) {
            during = e.what();
        }
    };
    EXPECT_EQ(main(h.args({"--headless", "--accept-licence"}), deps), 0);
    ASSERT_TRUE(during);
    EXPECT_NE(during->find("process " + std::to_string(::getpid())), std::string::npos);
    // Taking the lock again in the same folder shows that main released it on return, without
    // waiting for the process to end.
    EXPECT_NO_THROW(single_run::RunLock::take(h.tmp.path()));
}

// The named lock (Windows) keeps out every other run or the run does not start: neither an object of
// another account at its name nor a failing system call lets a run go on without it.
TEST(InstallerMain, ARunThatCannotTakeTheNamedLockDoesNotStart) {
    struct Case {
        const char* name;
        std::function<single_run::RunLock()> take;
        std::string message;
    };
    // Built with the same translation keys and values as the real message, so a change of wording
    // does not break the test.
    const std::string taken =
        t("installer.cli.lock_name_taken",
          {{"name", single_run::MACHINE_LOCK_NAME}, {"object", t("installer.cli.lock_object", {{"kind", "mutex"}})}});
    const Case cases[] = {
        {"name taken", [&]() -> single_run::RunLock { throw single_run::NameTaken(taken); }, taken},
        {"system error",
         []() -> single_run::RunLock {
             // The expected text below is made from an identical exception, because what()
             // includes the system's own wording for the error code, which differs between
             // platforms.
             throw std::system_error(std::make_error_code(std::errc::permission_denied), "CreatePrivateNamespaceW");
         },
         t("installer.cli.no_run_lock",
           {{"error", std::system_error(std::make_error_code(std::errc::permission_denied), "CreatePrivateNamespaceW")
                          .what()}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto deps = h.deps(true, true);
        // Takes the place of the lock file. An exception from it ends the run with 1 before the
        // tidy-up, but after the log is open, so the reason can be read there.
        deps.named_lock = c.take;
        EXPECT_EQ(main(h.args({"--headless", "--accept-licence"}), deps), 1);
        EXPECT_EQ(h.tidied, 0);
        EXPECT_TRUE(h.backend.ran.empty());
        const std::string log = read_file(h.log_path());
        EXPECT_NE(log.find("ERROR " + c.message), std::string::npos) << log;
        EXPECT_EQ(log.find("going on without it"), std::string::npos) << log;
    }
    // The opposite case: a named_lock that succeeds is used and the run finishes. It returns a
    // file lock, since what matters is that the entry calls it and accepts the lock it gives back.
    Harness h;
    auto deps = h.deps(true, true);
    bool taken_once = false;
    deps.named_lock = [&] {
        taken_once = true;
        return single_run::RunLock::take(h.tmp.path());
    };
    EXPECT_EQ(main(h.args({"--headless", "--accept-licence"}), deps), 0);
    EXPECT_TRUE(taken_once);
}

}  // namespace
}  // namespace orvane::install::installer_main
