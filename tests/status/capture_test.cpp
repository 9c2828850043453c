/*
 * Checks how the capture pid file becomes a status document and how a tracker decides which inputs
 * that are not live still count as starting. The fixture writes capture.pid into a temporary
 * folder, and the fake process port says which worker ids run. run() joins both with the assigned
 * ids. The tracker tests skip the file and feed hand-built rows with a settable clock. The tracker
 * remembers earlier passes, so the order of the update calls and of the clock changes is part of
 * each case.
 */
#include "orvane/status/capture.hpp"

#include <gtest/gtest.h>

#include "support/fake_service_ports.hpp"
#include "support/temp_dir.hpp"

namespace st = orvane::status;
using orvane::testing::FakePorts;
using orvane::testing::write_file;
using st::Json;

TEST(ReadCapturePids, LinesAndTheirFaults) {
    orvane::testing::TempDir dir;
    // A later line for the same input wins and words after the second are ignored, so 3 maps to
    // 200. A line with one word, or with a word that is no number, is skipped without ending the
    // read. Zero and negative worker ids are kept here; their meaning is decided later.
    write_file(dir / "capture.pid", "3 100\n3 200 extra\n5 0\n7\nx 9\n8 y\n\t 9 \t -4 \n");
    EXPECT_EQ(st::read_capture_pids(dir / "capture.pid"),
              (std::map<std::int64_t, std::int64_t>{{3, 200}, {5, 0}, {9, -4}}));
    // An absent file reads as an empty map, not as an error.
    EXPECT_TRUE(st::read_capture_pids(dir / "absent.pid").empty());
}

namespace {

class CaptureTest : public orvane::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        deps.ports = fake.ports();
        // The path is built from the base fixture's root, so the base set-up runs first. The file
        // itself does not exist until a test writes it.
        pid_file = root / "capture.pid";
    }
    Json run(const st::InputIds& assigned, const st::ConnectionCounter& conn = {}, st::InputStarts* starts = nullptr) {
        return st::capture_status(pid_file, assigned, conn, starts, deps);
    }

    FakePorts fake;
    st::StatusDeps deps;
    std::filesystem::path pid_file;
};

}  // namespace

TEST_F(CaptureTest, NoPidFile) {
    // Assigned ids may be numbers or numeric text and may repeat: 2, "1", 2 becomes the sorted
    // list 1, 2.
    auto doc = run({2, "1", 2});
    EXPECT_EQ(doc.dump(), Json::parse(R"({"workers":[],"workers_alive":0,"assigned_inputs":[1,2],"live_inputs":[],
        "not_live_inputs":[1,2],"starting_inputs":[],"inputs":[
        {"input_id":1,"assigned":true,"worker_pid":null,"worker_alive":false,"live":false,"starting":false},
        {"input_id":2,"assigned":true,"worker_pid":null,"worker_alive":false,"live":false,"starting":false}]})")
                              .dump());
}

TEST_F(CaptureTest, WorkersAreAskedOnceEachAndUnassignedInputsAreListed) {
    // Inputs 1 and 2 share worker 100, input 3 has no line, and 4, 5 and 6 are not assigned. The
    // worker list drops the duplicate 100 and the 0 but keeps -2. Input 4 is live although
    // unassigned, while 5 and 6 stay out of not_live_inputs because that list covers assigned
    // inputs.
    write_file(pid_file, "1 100\n2 100\n4 300\n5 0\n6 -2\n");
    fake.processes->running = {100, 300};
    auto doc = run({1, 2, 3});
    EXPECT_EQ(doc["workers"], Json({-2, 100, 300}));
    EXPECT_EQ(doc["workers_alive"], 2);
    EXPECT_EQ(doc["live_inputs"], Json({1, 2, 4}));
    EXPECT_EQ(doc["not_live_inputs"], Json({3}));
    EXPECT_EQ(fake.processes->count("is_running 100"), 1);
    // Two calls in total, one for 100 and one for 300.
    EXPECT_EQ(fake.processes->count("is_running"), 2) << "no test for 0 or a negative id";
    // Rows are ordered by input id, so index 3 is input 4, index 4 is input 5 with its 0 shown as
    // null, and index 5 is input 6.
    EXPECT_EQ(doc["inputs"][3].dump(),
              R"({"input_id":4,"assigned":false,"worker_pid":300,"worker_alive":true,"live":true,"starting":false})");
    EXPECT_EQ(doc["inputs"][4]["worker_pid"], nullptr);
    EXPECT_EQ(doc["inputs"][5]["worker_alive"], false);
}

TEST_F(CaptureTest, AConnectionCounterDecidesLiveness) {
    write_file(pid_file, "1 100\n2 100\n");
    fake.processes->running = {100};
    std::vector<std::int64_t> asked;
    // With a counter, a running worker is not enough: input 2 has worker 100 but no connections,
    // so it is not live. Input 3 is asked about too, although it has no worker.
    auto doc = run({1, 2, 3}, [&](std::int64_t id) {
        asked.push_back(id);
        return id == 1 ? 2 : 0;
    });
    EXPECT_EQ(asked, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(doc["live_inputs"], Json({1}));
    EXPECT_EQ(doc["inputs"][1]["ipc_connected"], false);
    EXPECT_EQ(doc["inputs"][1]["live"], false);
    // Without a counter the key is left out, not set to false.
    EXPECT_FALSE(run({1})["inputs"][0].contains("ipc_connected"));
}

TEST_F(CaptureTest, AnIdThatIsNoIntegerFails) { EXPECT_THROW(run({1, "one"}), orvane::ValueError); }

namespace {

// Rows for the tracker: (input id, worker pid or 0, live, worker alive), all assigned.
Json rows_of(std::initializer_list<std::tuple<int, int, bool, bool>> rows) {
    Json out = Json::array();
    // Both arms of the pid choice are wrapped in Json because an int and nullptr have no common
    // type.
    for (auto [id, pid, live, alive] : rows)
        out.push_back({{"input_id", id},
                       {"assigned", true},
                       {"worker_pid", pid == 0 ? Json(nullptr) : Json(pid)},
                       {"worker_alive", alive},
                       {"live", live}});
    return out;
}

struct Clock {
    double now = 100.0;
    std::function<double()> fn() {
        // The function reads now through this at each call, so a test can move time after the
        // tracker has its options. The Clock must therefore outlive the tracker and stay in place.
        return [this] { return now; };
    }
};

}  // namespace

TEST(InputStarts, GracePeriodOverPasses) {
    Clock clock;
    st::InputStarts::Options o;
    o.clock = clock.fn();
    st::InputStarts starts(o);
    EXPECT_EQ(starts.update(rows_of({{1, 0, false, false}})), (std::vector<std::int64_t>{1}));
    // First seen at 100.0, the input is 59.9 s old here and still starting. At 160.0 it is exactly
    // 60 s old, and the default grace period is over.
    clock.now = 159.9;
    EXPECT_EQ(starts.update(rows_of({{1, 0, false, false}})), (std::vector<std::int64_t>{1}));
    clock.now = 160.0;
    EXPECT_TRUE(starts.update(rows_of({{1, 0, false, false}})).empty());
}

TEST(InputStarts, WorkerRestartDeadWorkerAndLiveInputs) {
    Clock clock;
    st::InputStarts::Options o;
    o.clock = clock.fn();
    st::InputStarts starts(o);
    // A dead worker is not starting from the first pass on.
    EXPECT_TRUE(starts.update(rows_of({{1, 50, false, false}})).empty());
    // Live, then dropping out under the same worker: not starting.
    EXPECT_TRUE(starts.update(rows_of({{2, 60, true, true}})).empty());
    EXPECT_TRUE(starts.update(rows_of({{2, 60, false, true}})).empty());
    // Past the grace period, then a new worker: a new grace period.
    clock.now = 500.0;
    EXPECT_TRUE(starts.update(rows_of({{2, 60, false, true}})).empty());
    EXPECT_EQ(starts.update(rows_of({{2, 61, false, true}})), (std::vector<std::int64_t>{2}));
    // Unassigned for one pass: forgotten, so a return starts afresh.
    clock.now = 600.0;
    // Worker 61 was first seen at 500, so at 600 its grace period has run out.
    EXPECT_TRUE(starts.update(rows_of({{2, 61, false, true}})).empty());
    starts.update(Json::array());
    EXPECT_EQ(starts.update(rows_of({{2, 61, false, true}})), (std::vector<std::int64_t>{2}));
}

TEST(InputStarts, ServedOnceIsNeverStartingAgain) {
    Clock clock;
    bool served = true;
    int asked = 0;
    st::InputStarts::Options o;
    o.clock = clock.fn();
    o.served = [&](std::int64_t input, std::int64_t pid) {
        ++asked;
        EXPECT_EQ(input, 1);
        EXPECT_EQ(pid, 70);
        return served;
    };
    st::InputStarts starts(o);
    // Input 1 was served by worker 70, so it is not starting even on its first pass. Input 2 has
    // no worker and is within its grace period.
    EXPECT_TRUE(starts.update(rows_of({{1, 70, false, true}, {2, 0, false, false}, {3, 80, true, true}})) ==
                (std::vector<std::int64_t>{2}));
    EXPECT_EQ(asked, 1) << "asked only for rows that are not live and have a worker";
    // The answer turns to no, yet input 1 stays out under the same worker: having been served once
    // is remembered.
    served = false;
    EXPECT_EQ(starts.update(rows_of({{1, 70, false, true}})), std::vector<std::int64_t>{});
}

TEST(InputStarts, ReconfiguringMakesEveryNotLiveInputStarting) {
    Clock clock;
    bool busy = true;
    st::InputStarts::Options o;
    o.clock = clock.fn();
    o.reconfiguring = [&] { return busy; };
    // With no grace period, only the reconfiguring answer can make an input starting. It also
    // overrides the dead worker of input 1, but not the live input 3.
    o.grace_s = 0.0;
    st::InputStarts starts(o);
    auto rows = rows_of({{1, 50, false, false}, {2, 0, false, false}, {3, 60, true, true}});
    EXPECT_EQ(starts.update(rows), (std::vector<std::int64_t>{1, 2}));
    busy = false;
    EXPECT_TRUE(starts.update(rows).empty()) << "grace 0: nothing starts";
}

TEST_F(CaptureTest, TheTrackerSetsStartingRows) {
    Clock clock;
    st::InputStarts::Options o;
    o.clock = clock.fn();
    st::InputStarts starts(o);
    write_file(pid_file, "7 0\n");  // an unassigned input is never starting
    auto doc = run({1}, {}, &starts);
    EXPECT_EQ(doc["starting_inputs"], Json({1}));
    EXPECT_EQ(doc["inputs"][0]["starting"], true);
    EXPECT_EQ(doc["inputs"][1]["starting"], false);
}
