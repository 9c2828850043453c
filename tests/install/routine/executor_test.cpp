/*
 * Drives whole installer runs against a fake backend and a recording command runner, then checks
 * exit codes, messages and what was undone. A test in the fixture arranges the steps and often an
 * undo plan, starts the run, and reads the records that the callbacks left in the fixture.
 * Together the tests pin the order of a real run: answers are settled, the plan is made, the
 * version line is logged, then come elevation, free space, the port pin, the undo plan and the
 * steps. The umask and a pending signal belong to the process, so tests that change them must
 * restore them.
 */
#include "orvane/install/routine/executor.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

#include "orvane/install/routine/tree.hpp"

#include "orvane/errors.hpp"
#include "orvane/interruption.hpp"
#include "orvane/text/text.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_exec.hpp"
#include "support/temp_root.hpp"

namespace fs = std::filesystem;
using namespace orvane::install::routine;
using orvane::install::Answers;
using orvane::install::AnswersFields;
using orvane::install::routine::rollback::Plan;
using orvane::testing::FakeBackend;
using orvane::testing::FakeExec;
using orvane::testing::TempRoot;

namespace {

// The mask can only be read by setting it, so it is 0 for a moment until the second call puts it
// back. A file created by another thread in between would get no mask at all.
mode_t current_umask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// One executor run against the test backend and the recording fake, with every message kept.
class ExecutorTest : public ::testing::Test {
protected:
    // The backend is built from the fake's runner, which works because `fake` is declared before
    // `backend` and members are initialised in declaration order.
    ExecutorTest() : backend(fake.execute()) {
        LogDeps deps;
        // Both fallback paths point into the temporary root, so a log without an explicit path
        // stays out of the real system folders.
        deps.default_path = [this] { return root / "default.log"; };
        deps.temp_dir = [this] { return root.path(); };
        // The log gets an explicit path here, which matters for uninstall: only a log at the
        // default path may be marked for deletion. Its message callback fills `lines`, the console
        // side that the tests compare.
        log = std::make_unique<Log>(
            root / "run.log", [this](const std::string& s) { lines.push_back(s); }, deps);
        // The hooks replace whatever would depend on the host. Tray is fixed to true, and the port
        // hook returns the answers unchanged with false, where a test that wants the legacy port
        // pinned returns true.
        hooks.settle_tray = [](const Answers& a, const std::optional<fs::path>&) { return a.with_tray(true); };
        hooks.settle_port = [](const Answers& a, const fs::path&) { return std::make_pair(a, false); };
        hooks.pin_legacy_port = [this](const fs::path& cfg, Log&) { pinned.push_back(cfg); };
        // An empty message means there is room enough; a set one ends the run before its first
        // step. The flag shows whether the run got as far as asking.
        hooks.copy_space_problem = [this](const RunContext&, Backend&, const orvane::install::space::Usage&) {
            space_checked = true;
            return space_message;
        };
    }

    // A plan whose steps run one command each through the backend's runner; `failing` (1-based) throws.
    void plan_of(std::vector<std::string> titles, int failing = 0, std::function<void()> fail = {}) {
        // Everything is captured by value because the backend calls this after plan_of has
        // returned, when its parameters are gone.
        backend.make_plan = [this, titles, failing, fail](const Answers&) {
            Steps steps;
            for (std::size_t i = 0; i < titles.size(); ++i) {
                // Numbers start at 1, so the default `failing` of 0 matches no step and the whole
                // plan succeeds.
                const int number = static_cast<int>(i) + 1;
                const std::string title = titles[i];
                // Key and title are the same string, which lets undo_for tie an undo to its step
                // by title alone.
                steps.push_back({title, title, [this, number, failing, fail, title] {
                                     umasks.push_back(current_umask());
                                     // The command runs before the failure is raised, so a failing
                                     // step still shows up in the fake's record. Counting those
                                     // lines therefore gives the steps started, not the steps that
                                     // succeeded.
                                     backend.cmd.run({"step", title});
                                     if (number == failing) {
                                         // `fail` may throw a type of its own, and then the next
                                         // line is not reached. If it returns, as it does when it
                                         // only raises a pending signal, the step still fails with
                                         // "disk on fire".
                                         if (fail) fail();
                                         throw std::runtime_error("disk on fire");
                                     }
                                 }});
            }
            return steps;
        };
    }

    // An undo plan with one recording undo per title, its callbacks recorded too.
    void undo_for(std::vector<std::string> titles) {
        // The plan is built afresh at each call, so one test can run several times and get an
        // unused undo plan each time.
        backend.make_undo = [this, titles](const Answers&) {
            Plan plan;
            for (const auto& title : titles) plan.add(title, [this, title] { undone.push_back(title); });
            plan.on_success([this] { finished.push_back("success"); });
            plan.on_finish([this] {
                finished.push_back("cleanup");
                // Keeps the number of undos done at this moment, which is how a test can prove
                // that the finish callback came after the roll-back and not before it.
                finished_after_undo = undone.size();
            });
            return std::optional<Plan>(std::move(plan));
        };
    }

    // Hooks are copied in at each call, so a test may change them right up to the run. Hooks that
    // a caller put into `options` are overwritten, and the outcome is dropped; a test that needs
    // it has to call run() directly.
    int go(const Answers& a, RunOptions options = {}) {
        options.hooks = hooks;
        return run(a, backend, *log, options).code;
    }

    // Compares whole lines, not parts of them: a message with one more word or a missing prefix
    // such as "error: " does not count as logged.
    bool logged(const std::string& text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }

    // Names no action and so relies on the default being "install", which the version line in the
    // tests confirms.
    Answers install() const { return Answers(AnswersFields{.accept_licence = true}); }
    Answers of(std::string action) const {
        return Answers(AnswersFields{.action = std::move(action), .accept_licence = true});
    }

    // The order of these members matters: the constructor uses `fake` to build `backend` and
    // `root` to build the log, so both have to stand before them.
    TempRoot root;
    FakeExec fake;
    FakeBackend backend;
    std::unique_ptr<Log> log;
    std::vector<std::string> lines;
    RunHooks hooks;
    std::vector<fs::path> pinned;
    bool space_checked = false;
    std::optional<std::string> space_message;
    std::vector<mode_t> umasks;
    std::vector<std::string> undone;
    std::vector<std::string> finished;
    std::size_t finished_after_undo = 0;
};

// Takes the version from the program itself, so the expected line stays right when the version
// changes.
std::string version_line(const std::string& action) { return "Orvane installer " + detail::_version() + ": " + action; }

}  // namespace

// A dry run ends after listing the plan. Comparing the full list of lines also proves that no
// "Done." is logged, and the elevation query is not even made, so an ordinary user can preview a
// plan.
TEST_F(ExecutorTest, DryRunListsThePlanAndRunsNothing) {
    plan_of({"Copy", "Service", "Start"});
    undo_for({"Copy"});
    bool progressed = false;
    RunOptions o;
    o.dry_run = true;
    o.progress = [&](int, int, const std::string&, const std::string&) { progressed = true; };
    EXPECT_EQ(go(install(), o), EXIT_OK);
    EXPECT_EQ(lines, (std::vector<std::string>{version_line("install"), "[plan 1/3] Copy", "[plan 2/3] Service",
                                               "[plan 3/3] Start"}));
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_FALSE(backend.called("is_elevated"));
    EXPECT_FALSE(backend.called("undo_steps"));
    EXPECT_FALSE(progressed);
    EXPECT_FALSE(space_checked);
    EXPECT_TRUE(backend.called("plan"));
}

// The version line is already out when elevation is checked, but the space check is not reached.
// The order keeps a run that may not change anything from measuring folders first.
TEST_F(ExecutorTest, UnelevatedRealRunEndsWithThree) {
    plan_of({"Copy"});
    backend.elevated = false;
    EXPECT_EQ(go(install()), EXIT_ELEVATION);
    EXPECT_EQ(lines, (std::vector<std::string>{version_line("install"),
                                               "error: " + orvane::t("installer.routine.needs_root")}));
    EXPECT_FALSE(space_checked);
    EXPECT_TRUE(fake.calls().empty());
}

// Two ways to the same code: a licence not accepted is caught before the backend is asked for a
// plan, while an AnswersError thrown by the plan is caught after it. The single line expected from
// the second run shows that planning comes before the version line.
TEST_F(ExecutorTest, InvalidAnswersEndWithTwoBeforeTheVersionLine) {
    EXPECT_EQ(go(Answers(AnswersFields{.accept_licence = false})), EXIT_BAD_ANSWERS);
    EXPECT_FALSE(backend.called("plan"));
    backend.make_plan = [](const Answers&) -> Steps { throw orvane::AnswersError("no such folder"); };
    lines.clear();
    EXPECT_EQ(go(install()), EXIT_BAD_ANSWERS);
    EXPECT_EQ(lines, std::vector<std::string>{"error: no such folder"});
}

TEST_F(ExecutorTest, SuccessfulRunLogsStepsWithProgressUnderUmask022) {
    plan_of({"Copy", "Service"});
    undo_for({"Copy", "Service"});
    // 077 is chosen to differ from the 022 expected inside the steps. With equal masks the test
    // could not tell whether the run set its own mask and restored the caller's.
    const mode_t outer = ::umask(077);
    std::vector<std::string> events;
    RunOptions o;
    o.progress = [&](int i, int n, const std::string& title, const std::string&) {
        // Records the last logged line along with the progress call, which proves the order:
        // "[1/2] Copy" must be in the log before progress reports step 1.
        events.push_back(std::to_string(i) + "/" + std::to_string(n) + " " + title + " after '" + lines.back() + "'");
    };
    const int rc = go(install(), o);
    // One call reads the mask the run left behind and restores the one from before the test. It
    // stands ahead of the checks so that later tests start with the right mask.
    const mode_t after = ::umask(outer);
    EXPECT_EQ(rc, EXIT_OK);
    EXPECT_EQ(after, 077u);
    EXPECT_EQ(umasks, (std::vector<mode_t>{022, 022}));
    EXPECT_EQ(events, (std::vector<std::string>{"1/2 Copy after '[1/2] Copy'", "2/2 Service after '[2/2] Service'"}));
    EXPECT_EQ(lines.back(), "Done.");
    EXPECT_EQ(fake.lines(), (std::vector<std::string>{"step Copy", "step Service"}));
    EXPECT_TRUE(logged("  > step Copy")) << "commands are echoed to the run's log";
    // After a good run the success callbacks come first and the finish callbacks last, and no undo
    // is called.
    EXPECT_EQ(finished, (std::vector<std::string>{"success", "cleanup"}));
    EXPECT_TRUE(undone.empty());
    EXPECT_EQ(&backend.log(), log.get());
}

// A copy that fails for hundreds of entries (a disk out of inodes) shows its cause and a few entries on
// the console and as the run's error; every entry goes to the log file alone.
TEST_F(ExecutorTest, AFailedCopyIsBriefOnTheConsoleAndWholeInTheLog) {
    std::vector<std::string> entries;
    for (int i = 0; i < 188; ++i)
        entries.push_back("/stage/lib/file" + std::to_string(i) + " -> /opt/orvane/app/lib/file" + std::to_string(i) +
                          " (No space left on device)");
    // Failing in the second step shows that the special error is handled in the middle of a plan,
    // with an earlier step already done.
    plan_of({"a", "copy"}, 2,
            [&] { throw CopyError(ENOSPC, "could not copy 188 entries: No space left on device", entries); });
    ASSERT_EQ(go(install()), EXIT_FAILED);
    std::size_t longest = 0;
    for (const auto& line : lines) longest = std::max(longest, line.size());
    // One entry takes at least 71 characters, so 188 of them joined in one message would pass
    // 13,000. A limit of 300 leaves room for the cause and a few entries only.
    EXPECT_LT(longest, 300u);
    ASSERT_TRUE(log->last_error());
    EXPECT_NE(log->last_error()->find("No space left on device"), std::string::npos);
    // "file0 ->" occurs only in the first entry, so the stored error must carry the cause without
    // starting on the list of files.
    EXPECT_EQ(log->last_error()->find("file0 ->"), std::string::npos);
    // The log is closed first so that everything written to it is in the file before it is read
    // back.
    log->close();
    std::ifstream in(root / "run.log");
    std::stringstream text;
    text << in.rdbuf();
    // The trailing newline in the search text makes sure that each entry stands complete at the
    // end of its own line.
    for (const auto& e : entries) EXPECT_NE(text.str().find("not copied: " + e + "\n"), std::string::npos) << e;
}

TEST_F(ExecutorTest, ThirdStepFailingRollsBackThreeTwoOne) {
    // Step 3 of 4 fails. Its own undo runs as well, since a failed step may have done half its
    // work; "Start" never began, so its undo stays out.
    plan_of({"Copy", "Account", "Service", "Start"}, 3);
    undo_for({"Copy", "Account", "Service", "Start"});
    EXPECT_EQ(go(install()), EXIT_FAILED);
    EXPECT_EQ(undone, (std::vector<std::string>{"Service", "Account", "Copy"}));
    EXPECT_EQ(fake.lines(), (std::vector<std::string>{"step Copy", "step Account", "step Service"}));
    EXPECT_TRUE(logged("error: " +
                       orvane::t("installer.routine.step_failed", {{"title", "Service"}, {"error", "disk on fire"}})));
    EXPECT_TRUE(logged("Rolling back after the failure of 'Service' ..."));
    // The same translated phrase goes into the log line and into the note kept for later display,
    // so the two are checked against one value.
    const std::string was = orvane::t("installer.rollback.was_undone");
    EXPECT_TRUE(logged("Rolled back: the " + was + "."));
    EXPECT_EQ(log->rollback_note(), orvane::t("installer.rollback.done_note", {{"was", was}}));
    EXPECT_EQ(finished, std::vector<std::string>{"cleanup"}) << "no success callbacks after a failure";
    // The count was taken inside the finish callback: 3 means all three undos were already done,
    // where 0 would mean that cleanup ran first.
    EXPECT_EQ(finished_after_undo, 3u) << "finish runs after the roll-back";
    EXPECT_FALSE(logged("Done."));
}

TEST_F(ExecutorTest, KeepOnFailureOrANoLeavesEverythingInPlace) {
    struct Case {
        const char* name;
        std::string action;
        bool keep;
        std::optional<bool> answer;  // none: no question
        bool asked;
    };
    // Two routes to the same end. With keep_on_failure the question must not be asked, so the
    // `true` in that row is never read; in the other row it is asked and answered with false.
    const Case cases[] = {
        {"keep_on_failure", "install", true, true, false},
        {"answered no", "upgrade", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases share one fixture, so the records of the first have to go before the second
        // is judged.
        lines.clear();
        undone.clear();
        finished.clear();
        plan_of({"Copy", "Service"}, 2);
        undo_for({"Copy", "Service"});
        bool asked = false;
        RunOptions o;
        o.ask = [&](const std::string& title, const std::string& error) {
            asked = true;
            EXPECT_EQ(title, "Service");
            EXPECT_EQ(error, "disk on fire");
            return *c.answer;
        };
        Answers a = of(c.action).with_keep_on_failure(c.keep);
        EXPECT_EQ(go(a, o), EXIT_FAILED);
        EXPECT_EQ(asked, c.asked);
        EXPECT_TRUE(undone.empty());
        // The wording follows the action: a failed install speaks of what was installed, an
        // upgrade of what was upgraded.
        const std::string kept =
            orvane::t(c.action == "install" ? "installer.wizard.past_installed" : "installer.wizard.past_upgraded");
        EXPECT_TRUE(logged("Left what was " + kept +
                           " so far in place. Run the installer again with --action uninstall to remove it."));
        EXPECT_EQ(log->rollback_note(),
                  orvane::t("installer.rollback.left_in_place", {{"what", kept}, {"folder", ""}}));
        // Leaving the files in place skips the undos, not the cleanup: the finish callback still
        // runs, without the success one.
        EXPECT_EQ(finished, std::vector<std::string>{"cleanup"});
    }
}

TEST_F(ExecutorTest, FailingQuestionAndFailingUndos) {
    plan_of({"Copy", "Service"}, 2);
    // Undos run in reverse, so the one for "Service" throws first. "Copy" must still be undone
    // after it, which shows that one failing undo does not stop the others.
    backend.make_undo = [this](const Answers&) {
        Plan plan;
        plan.add("Copy", [this] { undone.push_back("Copy"); });
        plan.add("Service", [] { throw std::runtime_error("unit busy"); });
        return std::optional<Plan>(std::move(plan));
    };
    RunOptions o;
    // A question that throws counts as no answer, and the run then rolls back instead of leaving a
    // half-done repair in place.
    o.ask = [](const std::string&, const std::string&) -> bool { throw std::runtime_error("window closed"); };
    EXPECT_EQ(go(of("repair"), o), EXIT_FAILED);
    EXPECT_EQ(undone, std::vector<std::string>{"Copy"});
    EXPECT_TRUE(logged("warn: could not undo 'Service': unit busy"));
    EXPECT_TRUE(logged(
        "warn: The rollback did not finish: Service. Run the installer with --action uninstall to remove the rest."));
    EXPECT_EQ(log->rollback_note(), orvane::t("installer.rollback.not_undone", {{"folder", ""}}));
}

TEST_F(ExecutorTest, ElevationRefusedEndsAtOnceWithoutRollBack) {
    // Elevation is refused in step 2, after "Copy" has run. Unlike an ordinary step failure this
    // gives the elevation code and no roll-back, not even for "Copy", and no note is stored; the
    // finish callback still runs.
    plan_of({"Copy", "Service", "Start"}, 2, [] { throw orvane::ElevationRefused("the password prompt was closed"); });
    undo_for({"Copy", "Service"});
    EXPECT_EQ(go(install()), EXIT_ELEVATION);
    EXPECT_TRUE(undone.empty());
    EXPECT_TRUE(logged("error: the password prompt was closed"));
    EXPECT_EQ(fake.lines().size(), 2u);
    EXPECT_EQ(finished, std::vector<std::string>{"cleanup"});
    EXPECT_FALSE(log->rollback_note().has_value());
}

TEST_F(ExecutorTest, WithoutUndoPlanAFailureIsOnlyLogged) {
    // No undo plan is set up here. The backend is asked for one, gets nothing to offer, and the
    // run goes on without a rollback.
    plan_of({"Copy", "Service"}, 1);
    EXPECT_EQ(go(install()), EXIT_FAILED);
    EXPECT_TRUE(backend.called("undo_steps"));
    EXPECT_FALSE(log->rollback_note().has_value());
    EXPECT_EQ(fake.lines().size(), 1u);

    lines.clear();
    // Failing to prepare the undo plan is only a warning. The steps still start, and the exit code
    // comes from the step that fails.
    backend.make_undo = [](const Answers&) -> std::optional<Plan> { throw std::runtime_error("no temp space"); };
    EXPECT_EQ(go(install()), EXIT_FAILED);
    EXPECT_TRUE(logged("warn: cannot prepare a rollback (no temp space); a failed step will not be undone"));
}

TEST_F(ExecutorTest, UninstallGoesOnPastFailedSteps) {
    // Step 2 fails, yet all four commands are recorded: removing as much as possible beats
    // stopping halfway. The failure is kept for the end, where it decides the exit code and the
    // summary line.
    plan_of({"Stop", "Remove menu", "Remove app", "Remove data"}, 2);
    undo_for({"Stop"});
    // No licence is accepted here, and the run still gets to its steps: uninstalling does not ask
    // for it.
    Answers a = Answers(AnswersFields{.action = "uninstall", .remove_data = true});
    EXPECT_EQ(go(a), EXIT_FAILED);
    EXPECT_EQ(fake.lines().size(), 4u);
    EXPECT_FALSE(backend.called("undo_steps"));
    EXPECT_TRUE(
        logged("error: " + orvane::t("installer.routine.uninstall_failed", {{"steps", "Remove menu (disk on fire)"}})));
    EXPECT_FALSE(log->remove_on_close());
    EXPECT_FALSE(logged("Done."));
    EXPECT_FALSE(space_checked);
}

TEST_F(ExecutorTest, UninstallWithDataMarksOnlyADefaultLogForDeletion) {
    plan_of({"Stop"});
    Answers a = Answers(AnswersFields{.action = "uninstall", .remove_data = true});
    EXPECT_EQ(go(a), EXIT_OK);
    EXPECT_FALSE(log->remove_on_close()) << "an explicit log path is never deleted";

    LogDeps deps;
    deps.default_path = [this] { return root / "default.log"; };
    // Without an explicit path the log falls back to default_path. The run takes whatever log the
    // fixture holds at that moment, so replacing it between two runs is enough.
    log = std::make_unique<Log>(
        std::nullopt, [this](const std::string& s) { lines.push_back(s); }, deps);
    lines.clear();
    EXPECT_EQ(go(a), EXIT_OK);
    EXPECT_TRUE(log->remove_on_close());
    ASSERT_GE(lines.size(), 2u);
    // The notice has to come just before "Done.", so the user learns where the log is while it can
    // still be read.
    EXPECT_EQ(lines[lines.size() - 2],
              "The installer log (" + (root / "default.log").string() + ") will be deleted when the installer closes.");
    EXPECT_EQ(lines.back(), "Done.");
}

TEST_F(ExecutorTest, EmptyPlanFinishesTheUndoPlanWithSuccess) {
    // No titles means no undos, but the plan still carries its callbacks. An empty list of steps
    // counts as success, so both run, success first.
    undo_for({});
    EXPECT_EQ(go(install()), EXIT_OK);
    EXPECT_EQ(lines, (std::vector<std::string>{version_line("install"), "Done."}));
    EXPECT_EQ(finished, (std::vector<std::string>{"success", "cleanup"}));
}

// The space check comes before the undo plan is prepared, so a run without enough room neither
// takes snapshots nor starts a command.
TEST_F(ExecutorTest, ShortSpaceEndsWithOneBeforeAnyStep) {
    plan_of({"Copy"});
    space_message = "Not enough free space";
    EXPECT_EQ(go(install()), EXIT_FAILED);
    EXPECT_EQ(lines.back(), "error: Not enough free space");
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_FALSE(backend.called("undo_steps"));
}

TEST_F(ExecutorTest, SettledAnswersReachThePlanAndThePinFollowsTheChecks) {
    backend.folders = Folders{root / "opt", root / "data"};
    std::vector<std::string> order;
    // This hook sets tray to false and the port hook checks for it, which proves that the port is
    // settled on the answers the tray hook returned, not on the original ones.
    hooks.settle_tray = [&](const Answers& a, const std::optional<fs::path>& dir) {
        EXPECT_EQ(dir, root / "opt");
        return a.with_tray(false);
    };
    hooks.settle_port = [&](const Answers& a, const fs::path& data) {
        EXPECT_EQ(data, root / "data");
        EXPECT_EQ(a.tray(), false);
        // The true in the pair asks for the pin, which then shows up in `order`.
        return std::make_pair(a.with_port(8000), true);
    };
    hooks.pin_legacy_port = [&](const fs::path& cfg, Log& l) {
        EXPECT_EQ(&l, log.get());
        order.push_back("pin " + cfg.filename().string());
    };
    hooks.copy_space_problem = [&](const RunContext&, Backend&, const orvane::install::space::Usage&) {
        order.push_back("space");
        return std::optional<std::string>();
    };
    backend.make_undo = [&](const Answers& a) {
        order.push_back("undo port " + std::to_string(a.port()));
        return std::optional<Plan>(Plan());
    };
    plan_of({"Copy"});
    EXPECT_EQ(go(install()), EXIT_OK);
    ASSERT_EQ(backend.planned_with.size(), 1u);
    EXPECT_EQ(backend.planned_with[0].port(), 8000);
    EXPECT_EQ(backend.planned_with[0].tray(), false);
    // The pin waits until the space check has passed, so a run refused for lack of room leaves the
    // configuration alone. The undo plan comes last and already sees port 8000.
    EXPECT_EQ(order, (std::vector<std::string>{"space", "pin config.toml", "undo port 8000"}));

    // A dry run settles but never pins.
    order.clear();
    RunOptions o;
    o.dry_run = true;
    EXPECT_EQ(go(install(), o), EXIT_OK);
    // An empty list covers more than the pin: the space check and the undo plan add to it too, so
    // a dry run reaches none of them.
    EXPECT_TRUE(order.empty());
}

TEST_F(ExecutorTest, TheRunSettlesItsFoldersOnceAndReturnsWhatItsStepsFoundOut) {
    backend.folders = Folders{root / "opt", root / "data"};
    backend.make_plan = [this](const Answers&) {
        Steps steps;
        steps.push_back({"start", "Start", [this] {
                             // Steps report what they found by writing through the backend's
                             // outcome pointer, so the run must have set it before the first step
                             // starts.
                             backend.outcome->service_ready = true;
                             backend.outcome->opened_browser = false;
                         }});
        return steps;
    };
    RunOptions options;
    options.hooks = hooks;
    const RunResult result = run(install(), backend, *log, options);
    EXPECT_EQ(result.code, EXIT_OK);
    EXPECT_EQ(result.outcome.service_ready, true);
    EXPECT_EQ(result.outcome.opened_browser, false);
    // Folders are resolved once per run. The count is taken before the second run below, which
    // uses the same backend and would add to its calls.
    EXPECT_EQ(std::count(backend.calls.begin(), backend.calls.end(), "resolve"), 1);

    // A run that ends before its steps found anything out reports nothing.
    backend.elevated = false;
    // The same backend and log serve again, so this also shows that the findings of the first run
    // do not leak into the next result.
    const RunResult refused = run(install(), backend, *log, options);
    EXPECT_EQ(refused.code, EXIT_ELEVATION);
    EXPECT_FALSE(refused.outcome.service_ready);
    EXPECT_FALSE(refused.outcome.opened_browser);
}

// Each step's undo is taken from the system just before the run, under its own key, and a failure rolls
// back the steps that ran; a snapshot that cannot be taken leaves the run without a rollback, and what the
// snapshots before it made is dropped again.
TEST_F(ExecutorTest, TheUndosTheStepsCarryMakeTheRollback) {
    backend.undo_from_steps = true;
    std::vector<std::string> taken;
    // Builds a step that brings its own undo. The snapshot function runs before the steps,
    // registers a cleanup on the plan and returns the undo; when told to fail, it throws before it
    // has recorded or registered anything.
    auto step = [&](const std::string& key, bool fails, bool snapshot_fails) {
        return PlanStep{key, key,
                        [fails] {
                            if (fails) throw std::runtime_error("disk on fire");
                        },
                        [&, key, snapshot_fails](Plan& plan) -> rollback::Undo {
                            if (snapshot_fails) throw std::runtime_error("no temp space");
                            taken.push_back(key);
                            plan.on_finish([&, key] { finished.push_back("drop " + key); });
                            return [&, key] { undone.push_back(key); };
                        }};
    };
    backend.make_plan = [&](const Answers&) {
        return Steps{step("copy", false, false), step("plain", false, false), step("service", true, false)};
    };
    EXPECT_EQ(go(install()), EXIT_FAILED);
    EXPECT_EQ(taken, (std::vector<std::string>{"copy", "plain", "service"}));
    EXPECT_EQ(undone, (std::vector<std::string>{"service", "plain", "copy"}));
    // Undos run backwards, but the finish callbacks run in the order they were registered.
    EXPECT_EQ(finished, (std::vector<std::string>{"drop copy", "drop plain", "drop service"}));

    taken.clear();
    undone.clear();
    finished.clear();
    // The snapshot of "copy" succeeds and that of "service" throws. The run goes on with no
    // rollback, so when the "service" step fails nothing is undone, though the copy's snapshot is
    // still dropped.
    backend.make_plan = [&](const Answers&) { return Steps{step("copy", false, false), step("service", true, true)}; };
    EXPECT_EQ(go(install()), EXIT_FAILED);
    EXPECT_EQ(taken, std::vector<std::string>{"copy"});
    EXPECT_EQ(finished, std::vector<std::string>{"drop copy"});
    EXPECT_TRUE(undone.empty());
    EXPECT_TRUE(logged("warn: cannot prepare a rollback (no temp space); a failed step will not be undone"));
}

TEST_F(ExecutorTest, InterruptionRollsBackThenPassesAfterUmaskAndFinish) {
    // The exception comes from the step itself, so no signal is pending. The run must treat it as
    // a failure for the roll-back and then let it through to the caller instead of returning a
    // code.
    plan_of({"Copy", "Service"}, 1, [] { throw orvane::Interrupted{"ctrl-c"}; });
    undo_for({"Copy"});
    const mode_t outer = ::umask(027);
    EXPECT_THROW(go(install()), orvane::Interrupted);
    // Checks and restores in one call: umask returns the mask in force, which must be the 027 set
    // above and not the run's 022.
    EXPECT_EQ(::umask(outer), 027u);
    EXPECT_EQ(undone, std::vector<std::string>{"Copy"});
    EXPECT_EQ(finished, std::vector<std::string>{"cleanup"});
    EXPECT_TRUE(logged("error: The run was interrupted (ctrl-c) during 'Copy'."));
}

TEST_F(ExecutorTest, ASignalDuringAStepStopsBeforeTheNextAndRollsBack) {
    // The signal arrives while "Account" runs, whose command then fails as a killed child would.
    plan_of({"Copy", "Account", "Service"}, 2, [] { orvane::interruption::raise_pending(SIGTERM); });
    undo_for({"Copy", "Account", "Service"});
    std::optional<orvane::Interrupted> caught;
    // Catches by hand instead of using EXPECT_THROW, because the signal number inside the
    // exception is checked afterwards.
    try {
        go(install());
    } catch (const orvane::Interrupted& e) {
        caught = e;
    }
    // The pending signal is global and would interrupt the next test's run. Clearing it comes
    // before the ASSERT, which would leave the test early.
    orvane::interruption::clear();
    ASSERT_TRUE(caught);
    EXPECT_EQ(caught->signal, SIGTERM);
    // "Account" failed with an ordinary error while a signal was pending. The run reports the
    // interruption instead of that error and undoes both steps that ran.
    EXPECT_EQ(undone, (std::vector<std::string>{"Account", "Copy"}));
    EXPECT_EQ(fake.calls().size(), 2u);  // "Service" never started
    EXPECT_TRUE(logged("error: The run was interrupted (SIGTERM) during 'Account'."));
}

TEST_F(ExecutorTest, KeepOnFailureAlsoKeepsAnInterruptedRun) {
    plan_of({"Copy", "Service"}, 2, [] { throw orvane::Interrupted{"ctrl-c"}; });
    undo_for({"Copy", "Service"});
    // The wish to keep wins over the roll-back an interruption would otherwise cause, but the
    // exception still reaches the caller.
    EXPECT_THROW(go(Answers(AnswersFields{.accept_licence = true, .keep_on_failure = true})), orvane::Interrupted);
    EXPECT_TRUE(undone.empty());
}

TEST(InstallUmask, RestoresAlsoWhenTheBodyThrows) {
    // The caller's mask must differ from 022, or a scope that restores nothing would pass
    // unnoticed.
    const mode_t outer = ::umask(077);
    try {
        install_umask scope;
        EXPECT_EQ(current_umask(), 022u);
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(current_umask(), 077u);
    ::umask(outer);
}

TEST(CopySpaceProblem, OnlyAPayloadFolderIsMeasured) {
    TempRoot root;
    FakeBackend backend;
    backend.folders = Folders{root / "opt", root / "data"};
    orvane::testing::write_file(root / "payload.tar.gz", "x");
    orvane::testing::write_file(root / "payload" / "app" / "big", std::string(1000, 'x'));
    std::vector<std::string> asked;
    // Records which folder is asked about and reports figures too small for the 1000-byte payload
    // file, so a payload that is measured must lead to a message.
    orvane::install::space::Usage tiny = [&](const std::string& folder) {
        asked.push_back(folder);
        return orvane::install::space::DiskUsage{100, 100, 10};
    };
    Answers with_archive(AnswersFields{.accept_licence = true, .payload = root / "payload.tar.gz"});
    // The context as the run settles it.
    const auto settled = [&backend](const Answers& a) { return backend.context(a, backend.resolve(a)); };
    // Neither an archive nor a missing folder can be measured, so there is no complaint and the
    // disk is not even queried. An empty `asked` tells this apart from a check that found enough
    // room.
    EXPECT_EQ(copy_space_problem(settled(with_archive), backend, tiny), std::nullopt);
    EXPECT_EQ(copy_space_problem(settled(with_archive.with_payload(root / "missing")), backend, tiny), std::nullopt);
    EXPECT_TRUE(asked.empty());

    // The backend's own payload wins over the answers'.
    backend.payload = root / "payload";
    auto message = copy_space_problem(settled(with_archive), backend, tiny);
    ASSERT_TRUE(message.has_value());
    // The query names the root, not "opt", which this test never creates, and it is made once.
    EXPECT_EQ(asked, std::vector<std::string>{root.path().string()});
}

// The notes' commands name the program folder when it is not the default one, quoted for a shell.
TEST_F(ExecutorTest, NotesNameAFolderThatIsNotTheDefault) {
    struct Case {
        std::optional<fs::path> dir;
        std::string folder;
    };
    // No folder and the default one give no option, with or without a trailing slash. Any other
    // folder is named, with quotes only where the path needs them, as the space in "My Orvane"
    // does.
    const Case cases[] = {
        {std::nullopt, ""},
        {fs::path("/opt/orvane"), ""},
        {fs::path("/opt/orvane/"), ""},
        {fs::path("/opt/My Orvane"), " --install-dir '/opt/My Orvane'"},
        {fs::path("/srv/ov"), " --install-dir /srv/ov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        lines.clear();
        plan_of({"Copy", "Service"}, 2);
        backend.make_undo = [](const Answers&) {
            Plan plan;
            // The only undo fails, so the note takes the "not undone" form, one of the two whose
            // command carries the folder.
            plan.add("Service", [] { throw std::runtime_error("unit busy"); });
            return std::optional<Plan>(std::move(plan));
        };
        const Answers a = of("upgrade").with_install_dir(c.dir);
        EXPECT_EQ(folder_option(a, "linux"), c.folder);
        EXPECT_EQ(go(a), EXIT_FAILED);
        EXPECT_EQ(log->rollback_note(), orvane::t("installer.rollback.not_undone", {{"folder", c.folder}}));
        EXPECT_TRUE(logged("warn: The rollback did not finish: Service. Run the installer with --action uninstall" +
                           c.folder + " to remove the rest."));
        // The second run covers the other note, where the files are left in place. It works on the
        // same setup because plan and undo plan are made anew for each run.
        EXPECT_EQ(go(a.with_keep_on_failure(true)), EXIT_FAILED);
        EXPECT_EQ(log->rollback_note(),
                  orvane::t("installer.rollback.left_in_place",
                            {{"what", orvane::t("installer.wizard.past_upgraded")}, {"folder", c.folder}}));
    }
    // Windows needs double quotes, since its command prompt does not treat single quotes as
    // quoting. The platform is passed in as text, so this can be checked on any system.
    EXPECT_EQ(folder_option(of("upgrade").with_install_dir(fs::path("D:\\Orvane Files")), "win32"),
              " --install-dir \"D:\\Orvane Files\"");
}

// A roll-back that left no finished program in place says so instead of "put back".
TEST_F(ExecutorTest, ARollBackWithoutAFinishedProgramSaysWhatIsMissing) {
    plan_of({"Copy", "Start"}, 2);
    backend.make_undo = [this](const Answers&) {
        Plan plan;
        plan.add("Copy", [this] { undone.push_back("Copy"); });
        // An expectation is a check on what the roll-back left behind: a text names what is
        // missing, nullopt means it holds. The second one holds and must add nothing to the
        // message.
        plan.expect(
            []() -> std::optional<std::string> { return std::string("the program in /x/app is not complete"); });
        plan.expect([]() -> std::optional<std::string> { return std::nullopt; });
        return std::optional<Plan>(std::move(plan));
    };
    EXPECT_EQ(go(of("upgrade").with_install_dir(fs::path("/opt/My Orvane"))), EXIT_FAILED);
    EXPECT_EQ(undone, std::vector<std::string>{"Copy"});
    const std::string folder = " --install-dir '/opt/My Orvane'";
    // All undos succeeded, yet the note is the "incomplete" one and advises a repair: here the
    // state found afterwards decides, not the success of the undos.
    EXPECT_EQ(
        log->rollback_note(),
        orvane::t("installer.rollback.incomplete",
                  {{"missing", "the program in /x/app is not complete"}, {"action", "repair"}, {"folder", folder}}));
    EXPECT_TRUE(
        logged("warn: Rolled back, but the program in /x/app is not complete. Run the installer again with "
               "--action repair" +
               folder + " to put a complete program in place."));
    // The usual success line must not appear beside the warning, since the two would contradict
    // each other.
    for (const auto& line : lines) EXPECT_EQ(line.find("Rolled back: the"), std::string::npos) << line;
}
