/*
 * Tests the supervisor's view of the service: reading pid files, asking whether a process lives,
 * listing the child processes and combining it all into one status with warnings. The path runs
 * from a pid file through read_pid and the range check in pid_alive to the child rows, and from
 * there to the decision table. The clock state has two sources: the web server's document when
 * there is one, otherwise the local timing port. The fakes are set up so that the warnings show
 * which source was used.
 */
#include "orvane/status/supervisor.hpp"

#include <gtest/gtest.h>

#include "orvane/status/clock_sync.hpp"
#include "orvane/text/text.hpp"
#include "support/fake_service_ports.hpp"
#include "support/temp_dir.hpp"

namespace st = orvane::status;
using orvane::t;
using orvane::testing::FakePorts;
using orvane::testing::write_file;
using st::Json;

// The file must hold one signed whole number, with blanks around it allowed; anything else reads
// as 0, which stands for no pid. The value is limited only by 64 bits: -7 and 2147483648 come back
// as they are, and it is pid_alive that turns them down.
TEST(ReadPid, Table) {
    orvane::testing::TempDir dir;
    struct Row {
        const char* name;
        std::optional<std::string> text;  // nothing: no file
        std::int64_t pid;
    };
    const std::vector<Row> rows = {
        {"blanks and a line break", " 4242\n", 4242},
        {"negative", "-7", -7},
        {"plus sign", "+12", 12},
        {"empty", "", 0},
        {"letters", "abc", 0},
        {"digits then letters", "12ab", 0},
        {"two numbers", "1 2", 0},
        {"beyond 32 bits", "2147483648", 2147483648LL},
        {"beyond 64 bits", "99999999999999999999", 0},
        {"not UTF-8", "\xff\xfe", 0},
        {"missing file", std::nullopt, 0},
    };
    for (const auto& row : rows) {
        auto path = dir / "x.pid";
        // Removes the previous row's file, so the missing-file row finds nothing there.
        std::filesystem::remove(path);
        if (row.text) write_file(path, *row.text);
        EXPECT_EQ(st::read_pid(path), row.pid) << row.name;
    }
    EXPECT_EQ(st::read_pid(dir.path()), 0) << "a folder";
}

// The fake calls -5 and 2147483648 running, so a false answer for them can only come from the
// range check. Valid ids go from 1 to 2147483647, the largest signed 32-bit number.
TEST(PidAlive, OnlyIdsInRangeAreAskedAbout) {
    FakePorts fake;
    fake.processes->running = {1, 2147483647LL, 2147483648LL, -5};
    st::StatusDeps deps;
    deps.ports = fake.ports();
    EXPECT_FALSE(st::detail::pid_alive(0, deps));
    EXPECT_FALSE(st::detail::pid_alive(-5, deps));
    EXPECT_FALSE(st::detail::pid_alive(2147483648LL, deps));
    // Has to stand before the calls with valid ids, which do reach the port and would raise the
    // count.
    EXPECT_EQ(fake.processes->count("is_running"), 0);
    EXPECT_TRUE(st::detail::pid_alive(1, deps));
    EXPECT_TRUE(st::detail::pid_alive(2147483647LL, deps));
    EXPECT_FALSE(st::detail::pid_alive(3, deps));
}

namespace {

// Starts with all three children alive under the ids 10, 11 and 12, so a test takes one down by
// leaving its id out of running or by removing its pid file.
class SupervisorTest : public orvane::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fake.processes->children = {{"server", "Web server", "run/server.pid"},
                                    {"capture", "Capture", "run/capture.pid"},
                                    {"tray", "Tray", "run/tray.pid"}};
        write_file(root / "run/server.pid", "10");
        write_file(root / "run/capture.pid", "11");
        write_file(root / "run/tray.pid", "12");
        fake.processes->running = {10, 11, 12};
        // Local timing reports a drift and no timebase parameters are set. Any report that falls
        // back on the local clock thus gives itself away by the drift and timebase_missing
        // warnings, unless the service is stopped or starting up.
        fake.timing->evaluation = {{"warning", true}, {"warnings", {"drift"}}};
        deps.ports = fake.ports();
    }
    Json run(const Json& supervisor, const std::optional<Json>& server) {
        return st::supervisor_status(root, supervisor, server, deps);
    }
    static std::vector<std::string> warnings(const Json& doc) {
        return doc["warnings"].get<std::vector<std::string>>();
    }

    FakePorts fake;
    st::StatusDeps deps;
    // The members of a server document that the report draws on, all in good order, so it adds no
    // warnings of its own.
    const Json server_ok{
        {"warnings", Json::array()}, {"timebase", {{"available", true}}}, {"sync", {{"warning", false}}}};
    const Json running{{"running", true}, {"pid", 1}, {"state", "running"}};
};

}  // namespace

// A child without a pid file gets a null pid, not the 0 that read_pid gives. A disabled child
// keeps its row and still shows its process as alive.
TEST_F(SupervisorTest, ChildRowsInCatalogueOrder) {
    fake.processes->disabled = {"tray"};
    std::filesystem::remove(root / "run/capture.pid");
    auto rows = st::children_status(root, deps);
    // Comparing the dumped text checks the order of the members too, which comparing values might
    // not.
    EXPECT_EQ(rows.dump(), Json::parse(R"([
        {"key":"server","title":"Web server","enabled":true,"pid":10,"alive":true},
        {"key":"capture","title":"Capture","enabled":true,"pid":null,"alive":false},
        {"key":"tray","title":"Tray","enabled":false,"pid":12,"alive":true}])")
                               .dump());
}

// Runs each supervisor state against a present or absent web server and a set of living children,
// and checks both the status and the exact order of the warnings.
TEST_F(SupervisorTest, DecisionTable) {
    const std::string tb_missing = t("service_status.warning.timebase_missing");
    const std::string drift = t("service_status.warning.time_sync", {{"warning", "drift"}});
    const std::string no_server = t("service_status.warning.server_not_answering");
    const std::string capture_down = t("service_status.warning.child_not_running", {{"name", "capture"}});
    struct Row {
        const char* name;
        Json supervisor;
        bool with_server;
        std::set<std::int64_t> running;
        std::string status;
        std::vector<std::string> warnings;
    };
    // In the running state a dead capture child is only a warning, but a dead server child or no
    // server document is an error. Stopping softens the missing server to a warning, and
    // maintenance and pause give "paused". Maintenance also drops the warnings about children and
    // server: with only 10 alive and no document, just the maintenance text and the two clock
    // warnings remain. A pause keeps the child warning.
    const std::vector<Row> rows = {
        {"not running", {{"pid", nullptr}}, false, {10, 11, 12}, "stopped", {}},
        {"blocked start",
         {{"running", true}, {"startup", {{"blocked", "disk missing"}}}},
         false,
         {},
         "error",
         {"disk missing"}},
        {"starting", {{"running", true}, {"startup", {{"pid", 1}}}}, false, {}, "warning", {}},
        {"all well", running, true, {10, 11, 12}, "ok", {}},
        {"a child down", running, true, {10, 12}, "warning", {capture_down}},
        {"no web server", running, false, {10, 11, 12}, "error", {no_server, drift, tb_missing}},
        {"child down, no web server", running, false, {10, 12}, "error", {capture_down, no_server, drift, tb_missing}},
        {"web server child down",
         running,
         true,
         {11, 12},
         "error",
         {t("service_status.warning.child_not_running", {{"name", "server"}})}},
        {"stopping without web server",
         {{"running", true}, {"state", "stopping"}},
         false,
         {10, 11, 12},
         "warning",
         {no_server, drift, tb_missing}},
        {"starting state", {{"running", true}, {"state", "starting"}}, true, {10, 11, 12}, "warning", {}},
        {"maintenance with tool",
         {{"running", true}, {"state", "maintenance"}, {"job", {{"tool", "vacuum"}}}},
         false,
         {10},
         "paused",
         {t("service_status.warning.maintenance", {{"tool", "vacuum"}}), drift, tb_missing}},
        {"maintenance without tool",
         {{"running", true}, {"state", "maintenance"}},
         true,
         {10, 11, 12},
         "paused",
         {t("service_status.warning.maintenance", {{"tool", t("service_status.warning.maintenance_any_job")}})}},
        {"paused keeps warnings", {{"running", true}, {"state", "paused"}}, true, {10, 12}, "paused", {capture_down}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fake.processes->running = row.running;
        // An empty optional stands for a web server that gave no document.
        auto doc = run(row.supervisor, row.with_server ? std::optional<Json>(server_ok) : std::nullopt);
        EXPECT_EQ(doc["status"], row.status);
        EXPECT_EQ(warnings(doc), row.warnings);
        EXPECT_EQ(doc["supervisor"], row.supervisor);
        // Every child has a row in every state, even when the service is stopped or blocked.
        EXPECT_EQ(doc["children"].size(), 3u);
    }
}

// With a server document the warnings are taken from its list and not worked out again: timebase
// says unavailable here, yet no timebase_missing is added. The empty call list shows that local
// timing was not asked at all.
TEST_F(SupervisorTest, ServerWarningsAndClockObjectsComeFromTheServerDocument) {
    Json server = server_ok;
    server["warnings"] = {"w1", "w2"};
    server["timebase"] = {{"available", false}};
    auto doc = run(running, server);
    EXPECT_EQ(warnings(doc), (std::vector<std::string>{"w1", "w2"}));
    EXPECT_EQ(doc["timebase"], server["timebase"]);
    EXPECT_EQ(doc["sync"], server["sync"]);
    EXPECT_EQ(doc["server"], server);
    EXPECT_TRUE(fake.timing->calls.empty());
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "supervisor", "children", "server", "timebase", "sync",
                                              "version", "warnings"}));
}

// An object without a running member counts as stopped. The clock objects are still filled from
// local timing, but its drift does not become a warning, and the server member stays in the
// document as null.
TEST_F(SupervisorTest, StoppedStillReadsTheLocalClockWithoutWarnings) {
    auto doc = run(Json::object(), std::nullopt);
    EXPECT_EQ(doc["status"], "stopped");
    EXPECT_EQ(doc["timebase"], Json({{"available", false}}));
    EXPECT_EQ(doc["sync"], fake.timing->evaluation);
    EXPECT_TRUE(doc["warnings"].empty());
    EXPECT_TRUE(doc["server"].is_null());
}
