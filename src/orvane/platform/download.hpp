#pragma once
// Fetching one file over HTTPS into memory (the SHA-256 of bytes is in sha256.hpp). The real client is
// libcurl; tests hand in a fake or point the real one at a loopback server of their own.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "orvane/platform/sha256.hpp"

namespace orvane::platform {

// A transfer that failed: no connection, a name not resolved, a refused address, an HTTP error status, no
// answer in time, or a location that is not HTTPS.
class TransferError : public std::runtime_error {
public:
    TransferError(const std::string& url, const std::string& why, long status = 0)
        : std::runtime_error("download of " + url + " failed: " + why), url_(url), status_(status) {}
    const std::string& url() const noexcept { return url_; }
    long status() const noexcept { return status_; }  // the HTTP status of an error answer, else 0

private:
    std::string url_;
    long status_;
};

struct FetchOptions {
    // The wait for the connection and for each piece of data (not the whole transfer).
    std::chrono::seconds timeout{120};
    // Certificates trusted instead of the system's (tests with a loopback server); none: the system's.
    std::optional<std::string> ca_file;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // The whole body of an HTTPS GET, redirects followed (to HTTPS locations only). Throws TransferError.
    virtual std::string get(const std::string& url, const FetchOptions& options = {}) = 0;
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

// libcurl, shared by every caller.
HttpClientPtr system_http_client();

// `given`, or system_http_client() when it is empty.
inline HttpClientPtr or_system(HttpClientPtr given) { return given ? std::move(given) : system_http_client(); }

}  // namespace orvane::platform
