#pragma once
// A stand-in for the HTTPS client: bodies served per location, every request recorded, and an unknown
// location failing as a 404 does (TransferError with status 404).
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/platform/download.hpp"

namespace orvane::testing {

class FakeHttp final : public platform::HttpClient {
public:
    FakeHttp& serve(const std::string& url, std::string body) {
        std::lock_guard<std::mutex> lock(mu_);
        bodies_[url] = std::move(body);
        return *this;
    }
    // The request for `url` fails with this transfer error.
    FakeHttp& fail(const std::string& url, std::string why = "Could not resolve host", long status = 0) {
        std::lock_guard<std::mutex> lock(mu_);
        failures_[url] = {std::move(why), status};
        return *this;
    }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    std::optional<platform::FetchOptions> last_options() const {
        std::lock_guard<std::mutex> lock(mu_);
        return last_;
    }

    std::string get(const std::string& url, const platform::FetchOptions& options = {}) override {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(url);
        last_ = options;
        if (auto f = failures_.find(url); f != failures_.end())
            throw platform::TransferError(url, f->second.first, f->second.second);
        auto it = bodies_.find(url);
        if (it == bodies_.end()) throw platform::TransferError(url, "The requested URL returned error: 404", 404);
        return it->second;
    }

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> bodies_;
    std::map<std::string, std::pair<std::string, long>> failures_;
    std::vector<std::string> requests_;
    std::optional<platform::FetchOptions> last_;
};

}  // namespace orvane::testing
