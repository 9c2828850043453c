/*
 * Pins how loosely typed JSON is read: the exit code picked from a status document, the truth of a
 * value, conversions to integer, number and text, and a bound on nesting. The cases share no
 * state, and the loops print the row name or the dumped value when an expectation fails.
 */
#include "orvane/status/values.hpp"

#include <gtest/gtest.h>

#include "orvane/errors.hpp"

namespace st = orvane::status;
using st::Json;

TEST(ExitCode, EachStatusValueAndEverythingElse) {
    struct Row {
        const char* name;
        Json doc;
        int code;
    };
    // Matching is exact, so a missing, mistyped or differently cased status falls to 2, the same
    // code as an error.
    const std::vector<Row> rows = {
        {"ok", {{"status", "ok"}}, 0},
        {"warning", {{"status", "warning"}}, 1},
        {"error", {{"status", "error"}}, 2},
        {"paused", {{"status", "paused"}}, 3},
        {"stopped", {{"status", "stopped"}}, 3},
        {"no status", Json::object(), 2},
        {"null status", {{"status", nullptr}}, 2},
        {"numeric status", {{"status", 0}}, 2},
        {"other case", {{"status", "OK"}}, 2},
        {"unknown text", {{"status", "fine"}}, 2},
        {"not an object", Json::array({"ok"}), 2},
    };
    for (const auto& row : rows) EXPECT_EQ(st::exit_code(row.doc), row.code) << row.name;
}

TEST(Truth, FalseValuesAndTrueOnes) {
    for (const Json& v : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""), Json::array(), Json::object()})
        EXPECT_FALSE(st::truth(v)) << v.dump();
    // Text and containers are judged by being empty, not by content: "0" and [0] are true.
    for (const Json& v : {Json(true), Json(-1), Json(0.5), Json("0"), Json::array({0}), Json{{"a", nullptr}}})
        EXPECT_TRUE(st::truth(v)) << v.dump();
    EXPECT_FALSE(st::member_truth(Json{{"a", 1}}, "b"));
    EXPECT_FALSE(st::member_truth(Json::array(), "a"));
}

TEST(Conversions, IntegersNumbersAndTexts) {
    EXPECT_EQ(st::to_integer(Json(" 12 ")), 12);
    // The fraction is dropped, not rounded, so 3.9 gives 3 rather than 4.
    EXPECT_EQ(st::to_integer(Json(3.9)), 3);
    EXPECT_EQ(st::to_integer(Json("x")), std::nullopt);
    EXPECT_EQ(st::to_integer(Json(nullptr)), std::nullopt);
    EXPECT_THROW(st::require_integer(Json("x")), orvane::ValueError);
    EXPECT_DOUBLE_EQ(st::require_number(Json("1.5")), 1.5);
    EXPECT_EQ(st::text_of(Json(true)), "True");
    EXPECT_EQ(st::text_of(Json(7)), "7");
    EXPECT_EQ(st::text_of(Json(2.0)), "2.0");
    EXPECT_EQ(st::text_of(Json("a")), "a");
}

TEST(DepthWithin, CountsLevelsOfArraysAndObjects) {
    EXPECT_TRUE(st::depth_within(Json(1), 0));
    EXPECT_FALSE(st::depth_within(Json::array(), 0));
    // The outer object is level 1, the array 2, the object in it 3 and the empty array 4, so empty
    // containers count too. The next case adds one array and reaches 5.
    EXPECT_TRUE(st::depth_within(Json::parse(R"({"a": [1, {"b": []}], "c": {}})"), 4));
    EXPECT_FALSE(st::depth_within(Json::parse(R"({"a": [1, {"b": [[]]}], "c": {}})"), 4));
    EXPECT_TRUE(st::depth_within(Json::parse("[[],[],[[]]]"), 3));  // siblings do not add up
    // The same limit as the text check of the records.
    const std::string limit = std::string(64, '[') + std::string(64, ']');
    const std::string over = std::string(65, '[') + std::string(65, ']');
    // Without a second argument the limit is 64 levels.
    EXPECT_TRUE(st::depth_within(Json::parse(limit)));
    EXPECT_FALSE(st::depth_within(Json::parse(over)));
}
