// The real HTTPS client against a loopback server that the test starts.
#include "orvane/platform/download.hpp"

#include <gtest/gtest.h>

#include "support/tls_server.hpp"

using namespace orvane::platform;
using orvane::testing::TlsServer;

namespace {

// Passing the server's own ca_file is what lets the client accept its certificate; the row below
// that fetches with a plain FetchOptions{} fails for lack of it.
FetchOptions trusting(const TlsServer& s, std::chrono::seconds timeout = std::chrono::seconds(120)) {
    FetchOptions o;
    o.ca_file = s.ca_file();
    o.timeout = timeout;
    return o;
}

// The cast keeps the low eight bits of i * 7, so i = 37 gives 259, stored as 3. As 7 is odd, the
// bytes run through all 256 values before repeating, zero and line ends among them, and a client
// that treated the body as text would not return it unchanged.
std::string binary_body() {
    std::string b;
    for (int i = 0; i < 70000; ++i) b.push_back(static_cast<char>(i * 7));
    return b;
}

}  // namespace

TEST(HttpsClient, FetchesTheExactBytesAndFollowsRedirects) {
    TlsServer server;
    server.on("/WinSW-x64.exe", {200, binary_body(), "", false});
    server.on("/short", {302, "", server.url("/WinSW-x64.exe"), false});
    auto client = system_http_client();
    EXPECT_EQ(client->get(server.url("/WinSW-x64.exe"), trusting(server)), binary_body());
    EXPECT_EQ(client->get(server.url("/short"), trusting(server)), binary_body());
    // The redirected fetch costs two requests, so the log holds three paths for two calls.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/WinSW-x64.exe", "/short", "/WinSW-x64.exe"}));
}

TEST(HttpsClient, TransferFailuresAreTransferErrors) {
    TlsServer server;
    server.on("/plain", {302, "", "http://127.0.0.1:" + std::to_string(server.port()) + "/x", false});
    server.on("/stall", {200, "", "", true});
    auto client = system_http_client();
    struct Row {
        const char* name;
        std::string url;
        FetchOptions options;
        // A status other than 0 is expected only where the server answered with an error; the
        // other failures carry 0.
        long status;
    } rows[] = {
        {"error status", server.url("/missing"), trusting(server), 404},
        {"untrusted certificate", server.url("/missing"), FetchOptions{}, 0},
        {"plain location", "http://127.0.0.1:" + std::to_string(server.port()) + "/x", trusting(server), 0},
        {"redirect to a plain location", server.url("/plain"), trusting(server), 0},
        {"no answer in time", server.url("/stall"), trusting(server, std::chrono::seconds(1)), 0},
    };
    for (const auto& r : rows) {
        try {
            client->get(r.url, r.options);
            // ADD_FAILURE records the failure and lets the loop go on to the remaining rows, where
            // FAIL would leave the test.
            ADD_FAILURE() << r.name << ": no error";
        } catch (const TransferError& e) {
            EXPECT_EQ(e.status(), r.status) << r.name << ": " << e.what();
            // The error names the address the caller asked for: for the redirect row that is the
            // /plain address, not the http one it points to.
            EXPECT_EQ(e.url(), r.url) << r.name;
        }
    }
}

TEST(Sha256Hex, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
