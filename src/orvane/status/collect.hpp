#pragma once
// The status document of the running service: the supervisor's own answer when it can be asked, else
// one built here from its pid file, its start-up progress and the web server's answer; with notices.
#include <filesystem>
#include <optional>

#include "orvane/status/deps.hpp"

namespace orvane::status {

// The web server's answer can never be larger than this; a larger body counts as no answer.
inline constexpr std::size_t SERVER_STATUS_MAX_BYTES = 1 << 20;

// The status document with its "notices".
Json collect_status(const std::filesystem::path& data_dir, int http_port, const StatusDeps& deps = {});

// The whole request to the web server, connect, headers and body together, ends after this many times
// its time-out: a server that trickles its answer a byte at a time counts as no answer.
inline constexpr double SERVER_STATUS_DEADLINE_WAITS = 3.0;

// GET /api/status from 127.0.0.1:<port> over plain HTTP, without proxies or redirects, each connect
// and each wait for data bounded by `timeout_s`, the whole request by SERVER_STATUS_DEADLINE_WAITS times
// that. The JSON object answered, or nothing when the exchange fails or runs out of time, the status is
// not 2xx, the body is too large or is no JSON object (an empty body is {}).
std::optional<Json> fetch_server_status(int port, double timeout_s = 3.0);

namespace detail {

// The document without "notices".
Json collect_status_document(const std::filesystem::path& data_dir, int http_port, const StatusDeps& deps = {});

}  // namespace detail

}  // namespace orvane::status
