#pragma once
// The endpoint-helper command: one pass that repairs the assigned inputs' capture endpoints, hands the
// wanted devices to the service's USB-reset service, and records the run in the status file and in a
// rotating log. Off Windows it only says that it is Windows-only.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "orvane/endpoint/repair.hpp"
#include "orvane/service_ports/ports.hpp"

namespace orvane::endpoint {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view LOG_NAME = "endpoint_helper.log";
inline constexpr std::size_t LOG_MAX_BYTES = 1000000;
inline constexpr int LOG_BACKUPS = 3;

// Lines "YYYY-MM-DD HH:MM:SS,mmm LEVEL message" (local time, INFO/WARNING/ERROR) appended to one file;
// before a line that would bring the file to the limit, .2 -> .3, .1 -> .2, the file -> .1, and a new file.
class RotatingLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens (creating) the file now; throws std::system_error when it cannot.
    explicit RotatingLogSink(std::filesystem::path path, std::size_t max_bytes = LOG_MAX_BYTES);
    ~RotatingLogSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    void open();
    void rotate();
    std::filesystem::path path_;
    std::size_t max_bytes_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

// The line format on its own (for tests and for the sink).
std::string format_log_line(const spdlog::details::log_msg& msg);

struct HelperDeps {
    std::string platform;  // default: the running system
    std::function<std::filesystem::path()> log_dir;
    std::function<std::filesystem::path()> data_dir;
    std::ostream* err = nullptr;  // default: standard error
    std::shared_ptr<const service_ports::ServicePorts> ports;
    // The assigned inputs; default: the configuration read through the capture facility.
    std::function<std::vector<Json>()> assigned;
    Ops ops;
};

// The command's entry; its exit code. `argv` is not interpreted.
int main(const std::vector<std::string>& argv, const HelperDeps& deps = {});

// At most one USB restart row from the USB-reset service for the wanted devices, logged.
std::vector<Json> usb_restarts(const std::filesystem::path& data_dir, const std::set<std::string>& wanted,
                               std::shared_ptr<const service_ports::ServicePorts> ports = {});

// The time of the last stored USB restart of a device, 0.0 when none (read afresh from the status file).
double last_restart(const std::filesystem::path& data_dir, const std::string& ident);

}  // namespace orvane::endpoint
