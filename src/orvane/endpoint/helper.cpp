/*
 * Runs one repair pass and leaves two traces of it, a size-limited log and a status file. The pass
 * works out the wanted device names from the assigned inputs, repairs their endpoints, then offers
 * the same names to the USB-reset service. That service gets a callback which looks up a device's
 * last restart in the stored status, so the new status is written only after it has run. An
 * exception during the pass is logged and stored beside the rows gathered so far, and turns the
 * exit code into 1.
 */
#include "orvane/endpoint/helper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "orvane/config_loader.hpp"
#include "orvane/endpoint/status_file.hpp"
#include "orvane/logging.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/platform.hpp"
#include "orvane/status/values.hpp"
#include "orvane/posix/errors.hpp"

namespace orvane::endpoint {

namespace fs = std::filesystem;
namespace sp = orvane::service_ports;

namespace {

constexpr const char* LOGGER = "orvane.audio.endpoint_helper";

std::string level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

// Loops because write may take only part of the bytes or be interrupted by a signal before taking
// any; other failures throw.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            posix::throw_errno(errno, "write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string format_log_line(const spdlog::details::log_msg& msg) {
    using namespace std::chrono;
    const auto t = msg.time;
    const std::time_t secs = system_clock::to_time_t(t);
    // Only the part below a second is kept and padded to three digits: 5007 ms gives 7, printed as
    // ",007".
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&secs, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{},{:03d} {} {}\n", stamp, static_cast<int>(ms), level_name(msg.level),
                       std::string_view(msg.payload.data(), msg.payload.size()));
}

RotatingLogSink::RotatingLogSink(fs::path path, std::size_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {
    open();
}

RotatingLogSink::~RotatingLogSink() {
    if (fd_ >= 0) ::close(fd_);
}

void RotatingLogSink::open() {
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail
    // if the log path itself is a symbolic link.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) posix::throw_errno(errno, "cannot open " + path_.string());
    struct stat st {};
    // Counting starts from what the file already holds, so the limit spans several runs; if the
    // size cannot be read, it starts at zero.
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

void RotatingLogSink::rotate() {
    ::close(fd_);
    // open() below may throw; without this reset the destructor would close a descriptor number
    // that is already closed and perhaps in use again.
    fd_ = -1;
    std::error_code ec;
    auto numbered = [&](int i) { return fs::path(path_.string() + "." + std::to_string(i)); };
    fs::remove(numbered(LOG_BACKUPS), ec);
    // Goes from the highest number down, so each file moves into a slot that has just been
    // vacated. Errors end up in ec and are ignored, so a failed rename does not stop logging.
    for (int i = LOG_BACKUPS - 1; i >= 1; --i) {
        if (fs::exists(numbered(i), ec)) fs::rename(numbered(i), numbered(i + 1), ec);
    }
    fs::rename(path_, numbered(1), ec);
    open();
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string line = format_log_line(msg);
    // The line's own length counts, and reaching the limit is enough: with a limit of 1000000,
    // 999950 bytes plus a line of 50 rotates first. An empty file never rotates, so a line longer
    // than the limit is still written whole.
    if (size_ > 0 && size_ + line.size() >= max_bytes_) rotate();
    write_all(fd_, line);
    size_ += line.size();
}

// Scans all stored rows and keeps the last match in stored order, without comparing times. A
// missing, zero or non-numeric time gives 0.0, the same as no restart at all.
double last_restart(const fs::path& data_dir, const std::string& ident) {
    const auto rows = stored_actions(read_status(data_dir));
    const Json* found = nullptr;
    for (const auto& row : rows) {
        const Json& how = status::member(row, "how");
        const std::string kind = how.is_null() ? std::string() : status::text_of(how);
        // rfind with position 0 is a prefix test, so kinds with a suffix after "usb-restart" count
        // too.
        if (kind.rfind("usb-restart", 0) == 0 && status::member(row, "id") == ident) found = &row;
    }
    if (!found) return 0.0;
    const Json& t = status::member(*found, "time_unix");
    if (!status::truth(t)) return 0.0;
    try {
        return status::require_number(t);
    } catch (const std::exception&) {
        return 0.0;
    }
}

std::vector<Json> usb_restarts(const fs::path& data_dir, const std::set<std::string>& wanted,
                               std::shared_ptr<const sp::ServicePorts> given) {
    auto ports = sp::bind(std::move(given));
    // The callback holds its own copy of data_dir and reads the status file again on each call.
    auto result = sp::require(ports->usb_reset, "orvane.capture.usb_reset.windows")
                      .serve_request(data_dir, wanted,
                                     [data_dir](const std::string& ident) { return last_restart(data_dir, ident); });
    if (!result) return {};
    const Json& row = *result;
    const std::string endpoint = status::text_of(row.at("endpoint"));
    const std::string how = status::text_of(row.at("how"));
    // The key is tested first because operator[] on a const Json must not be used with an absent
    // key; endpoint and how are required, and at() throws without them.
    const std::string error = row.contains("error") ? status::text_of(row["error"]) : std::string();
    auto log = logger(LOGGER);
    if (status::member_truth(row, "ok"))
        log->warn("endpoint helper: USB restart of {}: {} {}", endpoint, how, error);
    else
        log->error("endpoint helper: USB restart of {}: {} {}", endpoint, how, error);
    return {row};
}

int main(const std::vector<std::string>& /*argv*/, const HelperDeps& deps) {
    const fs::path logs = deps.log_dir ? deps.log_dir() : paths::log_dir();
    fs::create_directories(logs);
    auto log = logger(LOGGER);
    {
        auto sink = std::make_shared<RotatingLogSink>(logs / LOG_NAME);
        log->sinks().clear();
        log->sinks().push_back(sink);
        log->set_level(spdlog::level::info);
        log->flush_on(spdlog::level::info);
    }
    const fs::path data = deps.data_dir ? deps.data_dir() : paths::data_dir();
    std::ostream& err = deps.err ? *deps.err : std::cerr;
    // Leaves before the status file is touched, though the log file has already been opened by
    // now.
    if (!platform::Platform(deps.platform).is_windows()) {
        err << "endpoint-helper: Windows only\n";
        err.flush();
        return 2;
    }

    // Declared outside the try so that endpoint repairs already made are still recorded when a
    // later step, such as the USB restart, throws.
    std::vector<Json> rows;
    std::optional<std::string> error;
    try {
        std::vector<Json> assigned;
        if (deps.assigned) {
            assigned = deps.assigned();
        } else {
            auto ports = sp::bind(deps.ports);
            const auto config = config_loader::load_config(config_loader::config_path());
            for (auto id :
                 sp::require(ports->capture, "orvane.capture.capture_orchestrator").read_active_input_ids(config))
                assigned.push_back(id);
        }
        const auto wanted = wanted_names(data, assigned, deps.ports);
        rows = fix_endpoints(wanted, deps.ops);
        for (auto& r : usb_restarts(data, wanted, deps.ports)) rows.push_back(std::move(r));
    } catch (const std::exception& e) {
        error = e.what();
        log->error("endpoint helper: run failed: {}", e.what());
    }
    // Runs after success and failure alike; it stands outside the try, so an exception from here
    // leaves main.
    write_status(data, rows, error);
    return error ? 1 : 0;
}

}  // namespace orvane::endpoint
