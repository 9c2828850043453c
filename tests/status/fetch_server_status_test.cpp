/*
 * Checks the real HTTP request for the web server's status against small local servers with
 * scripted answers. A result comes back only for a successful answer whose body is empty or
 * exactly one JSON object within the size and depth limits. Everything else tried here, from a
 * refused connection to an answer that arrives too slowly, gives an empty optional and no
 * exception. Each server picks its own port, which the test passes to the request.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "orvane/status/collect.hpp"
#include "status/loopback_server.hpp"
#include "support/scoped_env.hpp"

namespace st = orvane::status;
using orvane::testing::LoopbackServer;
using st::Json;

TEST(FetchServerStatus, AnswersOfTheWebServer) {
    struct Row {
        const char* name;
        std::string response;
        std::optional<Json> expected;
    };
    // An empty body counts as an empty object, but a body of null does not. The redirect is not
    // followed. The text with the NUL byte needs its length of 20 (15 for the object, 1 for the
    // NUL, 4 for the rest), or the string would end at the NUL and look valid. In the last row the
    // object and 63 arrays make 64 levels, which is still accepted.
    const std::vector<Row> rows = {
        {"an object", LoopbackServer::reply(200, R"({"status":"ok","warnings":[]})"),
         Json{{"status", "ok"}, {"warnings", Json::array()}}},
        {"an empty body", LoopbackServer::reply(200, ""), Json::object()},
        {"204 without a body", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", Json::object()},
        {"an array", LoopbackServer::reply(200, "[1,2]"), std::nullopt},
        {"a text", LoopbackServer::reply(200, "\"ok\""), std::nullopt},
        {"null", LoopbackServer::reply(200, "null"), std::nullopt},
        {"an error status", LoopbackServer::reply(500, R"({"status":"ok"})"), std::nullopt},
        {"a redirect", LoopbackServer::reply(302, "{}", "Location: http://127.0.0.1:1/api/status\r\n"), std::nullopt},
        {"invalid JSON", LoopbackServer::reply(200, "{not json"), std::nullopt},
        {"bytes that are not text", LoopbackServer::reply(200, "{\"a\":\"\xff\"}"), std::nullopt},
        {"a broken status line", "garbage\r\n\r\n{}", std::nullopt},
        {"a NUL byte and junk after the object",
         LoopbackServer::reply(200, std::string("{\"status\":\"ok\"}\0xxxx", 20)), std::nullopt},
        {"a second value", LoopbackServer::reply(200, R"({"status":"ok"} {"status":"bad"})"), std::nullopt},
        {"blanks after the object", LoopbackServer::reply(200, "{\"status\":\"ok\"} \r\n\t "), Json{{"status", "ok"}}},
        {"nesting past the limit",
         LoopbackServer::reply(200, "{\"a\":" + std::string(50000, '[') + std::string(50000, ']') + "}"), std::nullopt},
        {"nesting at the limit",
         LoopbackServer::reply(200, "{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}"),
         Json::parse("{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}")},
    };
    for (const auto& row : rows) {
        LoopbackServer server(row.response);
        EXPECT_EQ(st::fetch_server_status(server.port(), 2.0), row.expected) << row.name;
    }
}

TEST(FetchServerStatus, AsksForTheStatusPathOnTheLoopbackAddress) {
    LoopbackServer server(LoopbackServer::reply(200, "{}"));
    ASSERT_TRUE(st::fetch_server_status(server.port()));
    ASSERT_EQ(server.requests(), 1);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(server.last_request().rfind("GET /api/status HTTP/1.1\r\n", 0), 0u) << server.last_request();
    EXPECT_NE(server.last_request().find("Host: 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
}

TEST(FetchServerStatus, AnOversizeBodyCountsAsNoDocument) {
    // The text around the padding takes 10 bytes, so this body is 10 bytes over the limit.
    const std::string big = "{\"pad\":\"" + std::string(st::SERVER_STATUS_MAX_BYTES, 'x') + "\"}";
    LoopbackServer server(LoopbackServer::reply(200, big));
    EXPECT_EQ(st::fetch_server_status(server.port(), 2.0), std::nullopt);
    // Without a length the limit still holds while reading.
    LoopbackServer unsized("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
    EXPECT_EQ(st::fetch_server_status(unsized.port(), 2.0), std::nullopt);
    // Just under the limit is fine.
    const std::string fits = "{\"pad\":\"" + std::string(st::SERVER_STATUS_MAX_BYTES - 10, 'x') + "\"}";
    LoopbackServer ok(LoopbackServer::reply(200, fits));
    EXPECT_TRUE(st::fetch_server_status(ok.port(), 2.0).has_value());
}

TEST(FetchServerStatus, ARefusedConnectionGivesNothing) {
    int port = 0;
    {
        // Leaving the block stops the server but keeps its port number, so the request below finds
        // no listener.
        LoopbackServer gone(LoopbackServer::reply(200, "{}"));
        port = gone.port();
    }
    EXPECT_EQ(st::fetch_server_status(port, 1.0), std::nullopt);
}

TEST(FetchServerStatus, ASilentServerTimesOut) {
    // The server takes the request and then sends nothing, so only the timeout can end the wait.
    LoopbackServer server("", /*hold=*/true);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(st::fetch_server_status(server.port(), 0.3), std::nullopt);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 10.0);  // bounded, not the test's limit
}

// Headers at once, then a byte of the body well within each wait: the whole request still ends.
TEST(FetchServerStatus, ATricklingServerCountsAsNoAnswer) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{";
    // A byte each 100 ms comes well before a 0.5 s wait runs out, so a timeout that restarts with
    // each read would never fire. Only a deadline over the whole request does.
    LoopbackServer server(head, false, std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(st::fetch_server_status(server.port(), 0.5), std::nullopt);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 20.0);  // bounded, not the test's limit (without a deadline: 10,000 s)
    EXPECT_EQ(server.requests(), 1);
}

TEST(FetchServerStatus, AProxySettingChangesNothing) {
    // A proxy that would answer something else if it were asked.
    LoopbackServer proxy(LoopbackServer::reply(200, R"({"via":"proxy"})"));
    LoopbackServer server(LoopbackServer::reply(200, R"({"via":"direct"})"));
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
    // Both spellings are set, and the exemption lists are cleared so that they cannot hide a use
    // of the proxy for the loopback address. The named objects keep the settings in force until
    // the test ends.
    const orvane::testing::ScopedEnv http("http_proxy", url), upper("HTTP_PROXY", url), all("ALL_PROXY", url),
        no("no_proxy", std::nullopt), no_upper("NO_PROXY", std::nullopt);
    auto doc = st::fetch_server_status(server.port(), 2.0);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["via"], "direct");
    // The proxy must not even be contacted; a right answer alone would not show that.
    EXPECT_EQ(proxy.requests(), 0);
}
