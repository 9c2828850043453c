/*
 * Tests how the status file is written, read and summarised. write_status() takes the rows already
 * in the file, adds the new ones and replaces the time and the error, so tests write several times
 * and check the returned document or the bytes on disk. at() fixes the clock to make the time
 * known. Files written by hand, broken ones among them, then show what read_status() and
 * status_summary() make of bad content.
 */
#include "orvane/endpoint/status_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace ep = orvane::endpoint;
using ep::Json;
using orvane::testing::read_file;
using orvane::testing::write_file;

namespace {

class StatusFileTest : public orvane::testing::TempDirTest {
protected:
    std::filesystem::path file() const { return root / "endpoint_helper.json"; }
    ep::StatusFileDeps at(double now) {
        ep::StatusFileDeps d;
        d.wall_clock = [now] { return now; };
        return d;
    }
    // The number goes into both the time and the endpoint name, so a test can tell which rows were
    // kept.
    static Json row(int i) {
        return Json{{"time_unix", 100.0 + i},
                    {"endpoint", "Mic " + std::to_string(i)},
                    {"id", "{x}"},
                    {"how", "pnp-enable"},
                    {"ok", true}};
    }
};

}  // namespace

TEST_F(StatusFileTest, ExactBytes) {
    Json failed = {{"time_unix", 5.5}, {"endpoint", "Mikrofon (Gerät)"},
                   {"id", "{a}"},      {"how", "show-endpoint"},
                   {"ok", false},      {"error", "denied"}};
    auto doc = ep::write_status(root, {failed}, std::string("no access"), at(1735000000.25));
    EXPECT_EQ(read_file(file()),
              "{\n"
              " \"last_run_unix\": 1735000000.25,\n"
              " \"last_error\": \"no access\",\n"
              " \"actions\": [\n"
              "  {\n"
              "   \"time_unix\": 5.5,\n"
              "   \"endpoint\": \"Mikrofon (Ger\\u00e4t)\",\n"
              "   \"id\": \"{a}\",\n"
              "   \"how\": \"show-endpoint\",\n"
              "   \"ok\": false,\n"
              "   \"error\": \"denied\"\n"
              "  }\n"
              " ]\n"
              "}");
    EXPECT_EQ(doc, Json::parse(read_file(file())));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The owner can read and write the file, and others can read it.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ep::write_status(root, {}, std::nullopt, at(2.0));
    // The search is limited to position 0, so this is a prefix test. No row was passed, but the
    // list opens with the row of the first write, and a whole time is written as 2.0.
    EXPECT_EQ(read_file(file()).rfind("{\n \"last_run_unix\": 2.0,\n \"last_error\": null,\n \"actions\": [\n  {", 0),
              0u);
}

TEST_F(StatusFileTest, EmptyActionsAreWrittenAsBrackets) {
    ep::write_status(root, {}, std::nullopt, at(1.0));
    EXPECT_EQ(read_file(file()), "{\n \"last_run_unix\": 1.0,\n \"last_error\": null,\n \"actions\": []\n}");
}

TEST_F(StatusFileTest, TheLastTwentyRowsAreKept) {
    std::vector<Json> old, fresh;
    for (int i = 0; i < 15; ++i) old.push_back(row(i));
    for (int i = 100; i < 110; ++i) fresh.push_back(row(i));
    ep::write_status(root, old, std::nullopt, at(1.0));
    auto doc = ep::write_status(root, fresh, std::nullopt, at(2.0));
    ASSERT_EQ(doc["actions"].size(), 20u);
    // 15 old and 10 new rows make 25, so the 5 oldest go. Rows 5 to 14 fill places 0 to 9, and the
    // new ones start at place 10.
    EXPECT_EQ(doc["actions"][0], row(5));
    EXPECT_EQ(doc["actions"][9], row(14));
    EXPECT_EQ(doc["actions"][10], row(100));
    std::vector<Json> many;
    for (int i = 0; i < 25; ++i) many.push_back(row(200 + i));
    doc = ep::write_status(root, many, std::nullopt, at(3.0));
    // 25 new rows exceed the limit by themselves: 200 to 204 are cut, and nothing from the earlier
    // writes is left.
    EXPECT_EQ(doc["actions"][0], row(205));
    EXPECT_EQ(doc["actions"][19], row(224));
}

TEST_F(StatusFileTest, ARunWithAnErrorKeepsTheRowsAndALaterRunClearsIt) {
    ep::write_status(root, {row(1)}, std::nullopt, at(1.0));
    auto doc = ep::write_status(root, {}, std::string("config unreadable"), at(2.0));
    EXPECT_EQ(doc["last_error"], "config unreadable");
    EXPECT_EQ(doc["actions"], Json::array({row(1)}));
    // The error belongs to the latest run alone, so a run without one sets it back to null.
    EXPECT_EQ(ep::write_status(root, {}, std::nullopt, at(3.0))["last_error"], nullptr);
}

TEST_F(StatusFileTest, ActionsThatAreNoListCountAsNone) {
    // The old "actions" is an object, so it is dropped instead of failing the write, and the new
    // row starts a fresh list.
    write_file(file(), R"({"last_run_unix": 1, "actions": {"a": 1}})");
    auto doc = ep::write_status(root, {row(1)}, std::nullopt, at(2.0));
    EXPECT_EQ(doc["actions"], Json::array({row(1)}));
    write_file(file(), R"({"last_run_unix": 1, "actions": "text"})");
    EXPECT_EQ(ep::status_summary(root)["last_action"], nullptr);
}

TEST_F(StatusFileTest, RobustReads) {
    struct Row {
        const char* name;
        std::optional<std::string> text;
        Json read;
        bool installed;
    };
    // Text that is not valid UTF-8, starts with a byte-order mark, does not parse or holds no
    // object reads as an empty object. "{}" reads as an object too, but without last_run_unix it
    // does not count as installed.
    const std::vector<Row> rows = {
        {"no file", std::nullopt, Json::object(), false},
        {"an array", "[1]", Json::object(), false},
        {"a text", "\"x\"", Json::object(), false},
        {"invalid JSON", "{", Json::object(), false},
        {"not UTF-8", "{\"a\": \"\xff\"}", Json::object(), false},
        {"a byte-order mark", "\xEF\xBB\xBF{\"a\": 1}", Json::object(), false},
        {"an empty object", "{}", Json::object(), false},
        {"only the time", R"({"last_run_unix": 5})", Json{{"last_run_unix", 5}}, true},
    };
    for (const auto& row : rows) {
        // Removes the file of the row before, so that a row without text really tests an absent
        // file.
        std::filesystem::remove(file());
        if (row.text) write_file(file(), *row.text);
        EXPECT_EQ(ep::read_status(root), row.read) << row.name;
        auto summary = ep::status_summary(root);
        EXPECT_EQ(summary["installed"], row.installed) << row.name;
        EXPECT_EQ(summary["last_action"], nullptr) << row.name;
    }
    // Uses the file that the last row of the table left on disk, so that row must stay last.
    // Fields absent from the file show up as null.
    auto summary = ep::status_summary(root);
    EXPECT_EQ(summary.dump(), R"({"installed":true,"last_run_unix":5,"last_error":null,"last_action":null})");
}

TEST_F(StatusFileTest, SummaryOfARealFile) {
    ep::write_status(root, {row(1), row(2)}, std::string("e"), at(7.0));
    // The last action is the final row of the list, here row 2.
    EXPECT_EQ(ep::status_summary(root).dump(),
              Json({{"installed", true}, {"last_run_unix", 7.0}, {"last_error", "e"}, {"last_action", row(2)}}).dump());
}

TEST_F(StatusFileTest, AMissingDataFolderFailsAndWritesNothing) {
    // The folder is not created on demand: the write throws and leaves no folder behind.
    EXPECT_THROW(ep::write_status(root / "absent", {}, std::nullopt, at(1.0)), std::exception);
    EXPECT_FALSE(std::filesystem::exists(root / "absent"));
}
