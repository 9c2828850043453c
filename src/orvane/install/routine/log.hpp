#pragma once
// The installer log: time-stamped lines appended to one file, each message also echoed (to standard
// output unless the creator chooses otherwise). Safe to use from the wizard's two threads.
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/platform/platform.hpp"

namespace orvane::install::routine {

// Collaborators of the log; empty members mean the real facility.
struct LogDeps {
    std::function<std::tm()> local_time;                  // the local time of a write
    std::function<std::filesystem::path()> temp_dir;      // the system temporary folder
    std::function<std::filesystem::path()> default_path;  // the place taken when no path is given
};

// Collaborators of default_log_path; empty members mean the real facility.
struct LogPathDeps {
    std::function<bool(const std::filesystem::path&)> writable;  // access(2) with W_OK (real ids)
    std::function<bool(const std::filesystem::path&)> exists;
    std::function<std::optional<std::string>(const std::string&)> getenv;
    std::function<std::filesystem::path()> temp_dir;
    std::function<unsigned long()> real_uid;
};

// The default place of the installer log for a platform ("win32", else POSIX); creates nothing.
std::filesystem::path default_log_path(platform::Platform platform = {}, const LogPathDeps& deps = {});

class Log {
public:
    using Echo = std::function<void(const std::string&)>;

    // Writes each echoed text and a line end to standard output; throws std::system_error when that fails.
    static Echo stdout_echo();

    // Opens (and so creates) the file at once: `path`, else default_log_path(); a file that cannot be
    // opened safely moves the log to "orvane-installer.log" in a private temporary folder. An empty echo
    // means no echo.
    explicit Log(std::optional<std::filesystem::path> path = std::nullopt, Echo echo = stdout_echo(),
                 LogDeps deps = {});
    // A log that keeps no file at all: its messages only reach the echo (none by default).
    struct NoFile {};
    explicit Log(NoFile, Echo echo = {});
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    void info(std::string_view text);
    void warn(std::string_view text);
    void error(std::string_view text);  // also sets last_error
    // An INFO line for the file alone: detail too long for the console or a window.
    void detail(std::string_view text);

    // Closes the file; deletes it (and an emptied "OrvaneSetup" folder) when remove_on_close is set.
    void close();

    std::filesystem::path path() const;
    bool is_default() const;  // no path was given: the log lies at its default place or the fallback
    bool is_open() const;
    std::optional<std::string> last_error() const;
    std::optional<std::string> rollback_note() const;
    void set_rollback_note(std::optional<std::string> note);
    bool remove_on_close() const;
    void set_remove_on_close(bool on);
    bool has_echo() const;
    void set_echo(Echo echo);

private:
    void write(std::string_view level, std::string_view text, bool echoed = true);
    int open_safely(const std::filesystem::path& path) const;
    int open_fallback();
    std::filesystem::path temp_dir() const;

    mutable std::mutex mu_;
    Echo echo_;
    std::optional<std::string> last_error_;
    std::optional<std::string> rollback_note_;
    std::filesystem::path path_;
    bool default_ = false;
    bool remove_on_close_ = false;
    int fd_ = -1;
    std::filesystem::path fallback_dir_;  // the private folder of the fallback file, when taken
    LogDeps deps_;
};

}  // namespace orvane::install::routine
