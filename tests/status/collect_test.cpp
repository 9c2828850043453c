#include "orvane/status/collect.hpp"

#include <gtest/gtest.h>

#include "orvane/text/text.hpp"
#include "support/fake_service_ports.hpp"
#include "support/temp_dir.hpp"

namespace st = orvane::status;
using orvane::t;
using orvane::testing::FakePorts;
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
    std::optional<Json> server_answer = Json{{"status", "ok"},
                                             {"warnings", Json::array()},
                                             {"timebase", {{"available", true}}},
                                             {"sync", {{"warning", false}}}};
};

}  // namespace

TEST_F(CollectTest, AReachableSupervisorAnswersWithNoticesAddedOrReplacedInPlace) {
    fake.processes->control_error.reset();
    fake.processes->control_answer = {{"status", "warning"}, {"notices", {"old"}}, {"extra", 1}};
    write_file(root / "environment-state.json", R"({"staged": true})");
    auto doc = st::collect_status(root, 3600, deps);
    EXPECT_EQ(
        doc.dump(),
        Json({{"status", "warning"}, {"notices", {t("service_status.notice.dependency_update_staged")}}, {"extra", 1}})
            .dump());
    EXPECT_FALSE(doc.contains("control_error"));
    EXPECT_TRUE(fetches.empty());
    EXPECT_EQ(fake.processes->count("process_spec"), 0);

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
        std::filesystem::remove(root / "run/supervisor.pid");
        if (!row.pid_file.empty()) supervisor_pid(row.pid_file);
        fake.processes->running = row.running;
        fake.processes->startup = row.startup;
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
        std::vector<std::string> keys;
        for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"status", "supervisor", "children", "server", "timebase", "sync",
                                                  "version", "warnings", "control_error", "notices"}));
    }
}

TEST_F(CollectTest, AServerThatDoesNotAnswerLeavesServerNull) {
    supervisor_pid("4242");
    fake.processes->running = {4242};
    server_answer.reset();
    auto doc = st::collect_status(root, 3600, deps);
    EXPECT_TRUE(doc["server"].is_null());
    EXPECT_EQ(doc["status"], "error");
    EXPECT_EQ(fetches.size(), 1u);
}

TEST_F(CollectTest, OtherFailuresOfTheControlInterfacePropagate) {
    struct Broken : orvane::testing::FakeProcesses {
        Json control_request(const std::filesystem::path&, std::string_view, std::string_view) override {
            throw std::runtime_error("boom");
        }
    };
    fake.processes = std::make_shared<Broken>();
    deps.ports = fake.ports();
    EXPECT_THROW(st::collect_status(root, 3600, deps), std::runtime_error);
}

TEST_F(CollectTest, NoticesListTheUpdateBeforeTheUsbReset) {
    write_file(root / "environment-state.json", R"({"staged": "yes"})");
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
