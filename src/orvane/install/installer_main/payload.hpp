#pragma once
// Payload discovery, safe unpacking into a private staging folder, and the background unpack.
//
// These belong to the installer entry; they live apart from its top-level flow so that the flow's tests can
// inject them.
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/errors.hpp"
#include "orvane/platform/platform.hpp"

namespace orvane::install::routine {
class Log;
}
namespace orvane::posix {
class PrivateFolder;
}

namespace orvane::install::installer_main {

namespace fs = std::filesystem;
using routine::Log;

// The payload archive names, searched in this order.
extern const std::vector<std::string> ARCHIVE_NAMES;

// The core launcher's file name inside a payload folder.
inline constexpr const char* PAYLOAD_EXE = "orvane-core";

// The ordered candidate `payload` folders. `argv0` absent: the running program; `compiled` absent: whether
// the installer runs as the built program; `base` absent: the installer's base folder.
std::vector<fs::path> payload_candidates(std::optional<fs::path> argv0 = std::nullopt,
                                         std::optional<bool> compiled = std::nullopt,
                                         std::optional<fs::path> base = std::nullopt);

// The first candidate that holds the core launcher as a regular file (a link to one counts), or none.
std::optional<fs::path> find_payload(std::optional<std::vector<fs::path>> candidates = std::nullopt,
                                     platform::Platform platform = {});

// The first archive beside a candidate, candidate first, then name; or none.
std::optional<fs::path> find_payload_archive(std::optional<std::vector<fs::path>> candidates = std::nullopt);

// The unpack's stop: raised between members when the stop event is set. Its message is empty.
class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("") {}
};

// A member that the extraction rules refuse.
class FilterError : public ValueError {
public:
    using ValueError::ValueError;
};

// A flag one thread sets and another tests before each archive member.
class StopEvent {
public:
    void set() noexcept { flag_.store(true, std::memory_order_release); }
    bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

using SecureFn = std::function<void(const fs::path& staging)>;

struct UnpackOptions {
    std::optional<fs::path> parent;   // staging parent; absent: the system temporary folder
    SecureFn secure;                  // secures the new, empty staging folder
    std::shared_ptr<StopEvent> stop;  // absent: the unpack never stops
    Log* log = nullptr;               // absent: nothing is logged
};

// The unpack scope: `enter` makes the staging folder and unpacks; `leave` (or destruction) removes it.
// The staging folder is filled and removed through its descriptor; a path that no longer leads to it
// fails the unpack.
class UnpackedPayload {
public:
    UnpackedPayload(fs::path archive, UnpackOptions options = {});
    ~UnpackedPayload();
    UnpackedPayload(const UnpackedPayload&) = delete;
    UnpackedPayload& operator=(const UnpackedPayload&) = delete;

    // Unpacks and gives the absolute payload folder. Entered once.
    fs::path enter();
    // Removes the staging folder; nothing after a failed entry, nothing the second time.
    void leave();

    const std::optional<fs::path>& staging() const { return staging_; }

private:
    void release() noexcept;

    fs::path archive_;
    UnpackOptions options_;
    // The staging folder, written and removed only through the descriptor it was opened with when made.
    std::unique_ptr<posix::PrivateFolder> folder_;
    std::optional<fs::path> staging_;
    bool entered_ = false;
};

// Removes the tree at `path` without following links inside it; true when nothing is left.
bool remove_tree(const fs::path& path, Log* log = nullptr, int attempts = 5, double pause = 0.5,
                 const std::function<void(double)>& sleep = {});

// The background unpack: one owned thread "ov-unpack" that unpacks the archive while the wizard runs.
class LazyPayload {
public:
    LazyPayload(fs::path archive, Log& log, std::optional<fs::path> parent = std::nullopt, SecureFn secure = {});
    ~LazyPayload();
    LazyPayload(const LazyPayload&) = delete;
    LazyPayload& operator=(const LazyPayload&) = delete;

    void start();
    // Waits for the unpack; the payload folder, or OSError "installer.errors.cannot_unpack".
    fs::path get();
    // Stops and waits for the unpack, then removes its staging folder. Any number of times.
    void close();

private:
    void _work();
    void wait_done();

    fs::path archive_;
    Log& log_;
    std::optional<fs::path> parent_;
    SecureFn secure_;
    std::unique_ptr<UnpackedPayload> _cm;
    std::optional<fs::path> _path;
    std::exception_ptr _error;
    std::shared_ptr<StopEvent> _stop;
    std::thread _thread;
    std::mutex mu_;
    std::condition_variable done_cv_;
    bool started_ = false;
    bool done_ = false;
};

}  // namespace orvane::install::installer_main
