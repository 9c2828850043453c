/*
 * Checks how the whole status document is put together. If the supervisor's control interface
 * answers, that answer is used and only its notices are changed. If the supervisor cannot be
 * reached, a local document is built from the pid file, the start-up record and, for a running
 * supervisor, the web server's answer. The fixture fixes the clocks and records each web request,
 * and its fake control interface starts out unreachable. Later tests put real loopback servers or
 * deeply nested values in place of the scripted answers.
 */
#include "orvane/status/collect.hpp"

#include <gtest/gtest.h>

#include "orvane/status/values.hpp"
#include "orvane/text/text.hpp"
#include "status/loopback_server.hpp"
#include "support/fake_service_ports.hpp"
#include "support/temp_dir.hpp"

namespace st = orvane::status;
using orvane::t;
using orvane::testing::FakePorts;
using orvane::testing::LoopbackServer;
using orvane::testing::write_file;
using st::Json;

namespace {

class CollectTest : public orvane::testing::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        deps.ports = fake.ports();
        deps.wall_clock = [] { return 1000.0; };
        deps.boot_time = [] { return 0.0; };
        // The function reads server_answer when it is called, so a test can change the answer
        // after set-up. It also checks that collect_status passes on a timeout of 3 s.
        deps.fetch_server = [this](int port, double timeout) {
            fetches.push_back(port);
            EXPECT_EQ(timeout, 3.0);
            return server_answer;
        };
    }
    void supervisor_pid(const std::string& text) { write_file(root / "run/supervisor.pid", text); }

    FakePorts fake;
    st::StatusDeps deps;
    std::vector<int> fetches;
    // A healthy answer by default; an empty optional stands for a server that gave none.
    std::optional<Json> server_answer = Json{{"status", "ok"},
                                             {"warnings", Json::array()},
                                             {"timebase", {{"available", true}}},
                                             {"sync", {{"warning", false}}}};
};

}  // namespace

TEST_F(CollectTest, AReachableSupervisorAnswersWithNoticesAddedOrReplacedInPlace) {
    // Clearing the error makes the control interface answer; the other tests leave it set and so
    // get the local document.
    fake.processes->control_error.reset();
    // The notices key stands between two others to show that it keeps its place when its content
    // is replaced. The old text is dropped, not extended.
    fake.processes->control_answer = {{"status", "warning"}, {"notices", {"old"}}, {"extra", 1}};
    write_file(root / "environment-state.json", R"({"staged": true})");
    auto doc = st::collect_status(root, 3600, deps);
    EXPECT_EQ(
        doc.dump(),
        Json({{"status", "warning"}, {"notices", {t("service_status.notice.dependency_update_staged")}}, {"extra", 1}})
            .dump());
    EXPECT_FALSE(doc.contains("control_error"));
    // An answer from the supervisor is enough: neither the web server nor the process
    // specification is asked for.
    EXPECT_TRUE(fetches.empty());
    EXPECT_EQ(fake.processes->count("process_spec"), 0);

    // Without a notices key in the answer, the key is added at the end.
    fake.processes->control_answer = {{"status", "ok"}};
    doc = st::collect_status(root, 3600, deps);
    EXPECT_EQ(doc.dump(),
              Json({{"status", "ok"}, {"notices", {t("service_status.notice.dependency_update_staged")}}}).dump());
}

TEST_F(CollectTest, LocalDocumentBranches) {
    struct Row {
        const char* name;
        std::string pid_file;  // "" = no pid file
        std::set<std::int64_t> running;
        std::optional<Json> startup;
        Json supervisor;
        bool fetched;
    };
    // A start-up record counts if it names the live supervisor or, when no supervisor is live, if
    // its own process runs. That is why record 77 is ignored beside the live 4242 but gives the
    // state starting without it. A blocked text turns starting into blocked. The web server is
    // asked only in the state running. The last id, 2147483648, is one above the largest signed
    // 32-bit number: it is reported but counts as not running, even though the fake lists it as
    // running.
    const std::vector<Row> rows = {
        {"no pid file", "", {}, std::nullopt, {{"running", false}, {"pid", nullptr}}, false},
        {"dead supervisor", "4242\n", {}, std::nullopt, {{"running", false}, {"pid", 4242}}, false},
        {"live supervisor",
         "4242\n",
         {4242},
         std::nullopt,
         {{"running", true}, {"pid", 4242}, {"state", "running"}},
         true},
        {"live and starting",
         "4242",
         {4242},
         Json{{"pid", 4242}},
         {{"running", true}, {"pid", 4242}, {"state", "starting"}, {"startup", {{"pid", 4242}}}},
         false},
        {"live and blocked",
         "4242",
         {4242},
         Json{{"pid", 4242}, {"blocked", "no disk"}},
         {{"running", true}, {"pid", 4242}, {"state", "blocked"}, {"startup", {{"pid", 4242}, {"blocked", "no disk"}}}},
         false},
        {"record of another supervisor",
         "4242",
         {4242, 77},
         Json{{"pid", 77}},
         {{"running", true}, {"pid", 4242}, {"state", "running"}},
         true},
        {"record without pid",
         "4242",
         {4242},
         Json{{"blocked", false}},
         {{"running", true}, {"pid", 4242}, {"state", "running"}},
         true},
        {"no live supervisor, live starter",
         "",
         {77},
         Json{{"pid", 77}},
         {{"running", true}, {"pid", 77}, {"state", "starting"}, {"startup", {{"pid", 77}}}},
         false},
        {"no live supervisor, starter gone", "4242", {}, Json{{"pid", 77}}, {{"running", false}, {"pid", 4242}}, false},
        {"pid beyond the id range",
         "2147483648",
         {2147483648LL},
         std::nullopt,
         {{"running", false}, {"pid", 2147483648LL}},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The folder is shared by all rows, so the pid file of the row before must go. Removing an
        // absent file is not an error.
        std::filesystem::remove(root / "run/supervisor.pid");
        if (!row.pid_file.empty()) supervisor_pid(row.pid_file);
        fake.processes->running = row.running;
        fake.processes->startup = row.startup;
        // The list keeps growing across rows, and the count below is meant for this row alone.
        fetches.clear();
        auto doc = st::collect_status(root, 3601, deps);
        EXPECT_EQ(doc["supervisor"].dump(), row.supervisor.dump());
        EXPECT_EQ(doc["control_error"], "supervisor not reachable");
        EXPECT_EQ(fetches.size(), row.fetched ? 1u : 0u);
        if (row.fetched) {
            EXPECT_EQ(fetches[0], 3601);
            EXPECT_EQ(doc["server"], *server_answer);
        } else {
            EXPECT_TRUE(doc["server"].is_null());
        }
        // Iteration follows insertion order, so this fixes both the set of keys and their order,
        // which must be the same in each branch.
        std::vector<std::string> keys;
        for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"status", "supervisor", "children", "server", "timebase", "sync",
                                                  "version", "warnings", "control_error", "notices"}));
    }
}

TEST_F(CollectTest, AServerThatDoesNotAnswerLeavesServerNull) {
    supervisor_pid("4242");
    fake.processes->running = {4242};
    // The supervisor runs, so the server is asked, once and without a retry. Its silence alone
    // makes the status an error.
    server_answer.reset();
    auto doc = st::collect_status(root, 3600, deps);
    EXPECT_TRUE(doc["server"].is_null());
    EXPECT_EQ(doc["status"], "error");
    EXPECT_EQ(fetches.size(), 1u);
}

// The real request to a local process that holds the port and trickles its answer.
TEST_F(CollectTest, ATricklingServerLeavesServerNull) {
    supervisor_pid("4242");
    fake.processes->running = {4242};
    // The header promises 1048576 bytes, sent one each 100 ms. Waiting for the whole body would
    // take more than a day, so only a limit on the complete request ends it.
    LoopbackServer trickler("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", false,
                            std::chrono::milliseconds(100));
    // The timeout passed in is ignored and 0.5 s used instead, which keeps the test short.
    deps.fetch_server = [](int port, double) { return st::fetch_server_status(port, 0.5); };
    auto doc = st::collect_status(root, trickler.port(), deps);
    EXPECT_TRUE(doc["server"].is_null());
    EXPECT_EQ(doc["status"], "error");
    EXPECT_EQ(trickler.requests(), 1);
}

TEST_F(CollectTest, OtherFailuresOfTheControlInterfacePropagate) {
    // Only an unreachable supervisor leads to the local document. Another exception must reach the
    // caller and not be hidden behind a plausible status.
    struct Broken : orvane::testing::FakeProcesses {
        Json control_request(const std::filesystem::path&, std::string_view, std::string_view) override {
            throw std::runtime_error("boom");
        }
    };
    fake.processes = std::make_shared<Broken>();
    // The ports were taken from the fake in SetUp, so they are taken again after the process fake
    // is swapped.
    deps.ports = fake.ports();
    EXPECT_THROW(st::collect_status(root, 3600, deps), std::runtime_error);
}

TEST_F(CollectTest, NoticesListTheUpdateBeforeTheUsbReset) {
    // Text such as "yes" counts as staged just as true does.
    write_file(root / "environment-state.json", R"({"staged": "yes"})");
    // The reset happened at 970 and the wall clock says 1000, which gives the "30 seconds ago" of
    // the second notice.
    fake.usb_reset->summary = {
        {"recent", true}, {"ok", true}, {"last", {{"time_unix", 970.0}}}, {"message", "Reset hub"}};
    auto doc = st::collect_status(root, 3600, deps);
    ASSERT_EQ(doc["notices"].size(), 2u);
    EXPECT_EQ(doc["notices"][0], t("service_status.notice.dependency_update_staged"));
    EXPECT_EQ(doc["notices"][1],
              t("service_status.warning.usb_reset",
                {{"message", "Reset hub"}, {"ago", t("service_status.ago.seconds", {{"count", 30}})}}));
    // The summary was asked with the wall clock.
    ASSERT_FALSE(fake.usb_reset->summary_nows.empty());
    EXPECT_EQ(fake.usb_reset->summary_nows.back(), 1000.0);
}

namespace {

// An array nested `depth` levels deep, built without recursion.
Json nested_value(std::size_t depth) {
    // Depth 1 is an empty array, and each round wraps it once more, so depth 3 gives [[[]]].
    Json v = Json::array();
    for (std::size_t i = 1; i < depth; ++i) {
        Json outer = Json::array();
        // Moving keeps each round cheap; a copy would walk the whole nest recursively and could
        // exhaust the stack.
        outer.push_back(std::move(v));
        v = std::move(outer);
    }
    return v;
}

}  // namespace

// Whoever holds the web port can answer: a deeply nested answer is no answer, exactly as a server that
// cannot be reached, and nothing copies or walks it recursively.
TEST_F(CollectTest, ADeeplyNestedServerAnswerCountsAsNoAnswer) {
    supervisor_pid("4242");
    fake.processes->running = {4242};
    // With no function set, collect_status makes its own request, which the request count below
    // confirms.
    deps.fetch_server = nullptr;
    // The brackets balance, so the text is valid JSON and only its depth can rule it out.
    const std::string deep = "{\"a\":" + std::string(50000, '[') + std::string(50000, ']') + "}";
    LoopbackServer server(LoopbackServer::reply(200, deep));
    auto doc = st::collect_status(root, server.port(), deps);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(doc["server"].is_null());

    int unreachable_port = 0;
    {
        // The server lives only inside this block. Afterwards its port has no listener, which
        // gives an address that refuses connections.
        LoopbackServer gone(LoopbackServer::reply(200, "{}"));
        unreachable_port = gone.port();
    }
    const auto unreachable = st::collect_status(root, unreachable_port, deps);
    EXPECT_TRUE(unreachable["server"].is_null());
    // The deep answer must lead to the same exit code and the same warnings as no server at all.
    EXPECT_EQ(st::exit_code(doc), st::exit_code(unreachable));
    EXPECT_EQ(st::exit_code(doc), 2);
    EXPECT_EQ(doc["warnings"], unreachable["warnings"]);
}

TEST_F(CollectTest, DeeplyNestedValuesOfTheCollaboratorsCountAsNone) {
    supervisor_pid("4242");
    fake.processes->running = {4242};
    // A web server document handed over already parsed.
    deps.fetch_server = [](int, double) -> std::optional<Json> {
        Json doc = Json::object();
        doc["warnings"] = Json::array();
        // This value never passes through the parser of the web request, so collect_status has to
        // check the depth itself.
        doc["deep"] = nested_value(100000);
        return doc;
    };
    auto doc = st::collect_status(root, 3600, deps);
    EXPECT_TRUE(doc["server"].is_null());
    EXPECT_EQ(doc["status"], "error");

    // A start-up progress record: ignored, so the live supervisor counts as running. (The scripted fake
    // would copy the record, recursively.)
    struct DeepRecord : orvane::testing::FakeProcesses {
        std::optional<Json> startup_progress(const std::filesystem::path&) override {
            Json record = Json::object();
            // The record names the live supervisor, so the pid is no reason to ignore it; only the
            // depth is.
            record["pid"] = 4242;
            record["blocked"] = nested_value(100000);
            return record;
        }
    };
    auto processes = std::make_shared<DeepRecord>();
    // The new fake starts with its own list of running processes, so the supervisor must be
    // entered again.
    processes->running = {4242};
    fake.processes = processes;
    deps.ports = fake.ports();
    deps.fetch_server = [](int, double) -> std::optional<Json> { return Json{{"warnings", Json::array()}}; };
    doc = st::collect_status(root, 3600, deps);
    EXPECT_EQ(doc["supervisor"].dump(), Json({{"running", true}, {"pid", 4242}, {"state", "running"}}).dump());
    EXPECT_FALSE(doc["server"].is_null());
}
