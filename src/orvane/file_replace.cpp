#include "orvane/file_replace.hpp"

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane/errors.hpp"
#include "orvane/logging.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/platform.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/posix/open.hpp"

namespace orvane::file_replace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNameChars = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr int kNameTries = 100;

std::error_code last_error() { return {errno, std::system_category()}; }

std::string random_part() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kNameChars.size() - 1);
    std::string s(8, '\0');
    for (auto& c : s) c = kNameChars[pick(gen)];
    return s;
}

void real_rename(const fs::path& src, const fs::path& dst) {
    if (::rename(src.c_str(), dst.c_str()) != 0) throw fs::filesystem_error("rename", src, dst, last_error());
}

void real_sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

void real_write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(last_error(), "write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void real_fsync(int fd) {
    if (::fsync(fd) != 0) throw std::system_error(last_error(), "fsync");
}

bool is_permission_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

std::string os_error_text(const std::system_error& e) {
    return "[Errno " + std::to_string(e.code().value()) + "] " + e.code().message();
}

// The descriptor of the temporary file, closed at most once.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    void close_checked(const fs::path& p) {
        int f = fd;
        fd = -1;
        if (::close(f) != 0 && errno != EINTR) throw fs::filesystem_error("close", p, last_error());
    }
};

}  // namespace

bool retry_enabled(std::string_view platform) { return !platform::parse_platform(platform).is_macos(); }

bool retry_enabled() {
    static const bool on = retry_enabled(platform::running_platform().name());
    return on;
}

void replace_with_retry(const fs::path& src, const fs::path& dst, const ReplaceDeps& deps) {
    const auto& rename = deps.rename ? deps.rename : std::function<void(const fs::path&, const fs::path&)>(real_rename);
    const auto& sleep = deps.sleep ? deps.sleep : std::function<void(double)>(real_sleep);
    if (deps.retry.value_or(retry_enabled())) {
        for (double wait : RETRY_DELAYS_S) {
            try {
                rename(src, dst);
                return;
            } catch (const std::system_error& e) {
                if (!is_permission_error(e.code())) throw;
            }
            sleep(wait);
        }
    }
    rename(src, dst);
}

void atomic_write_text(const fs::path& target, std::string_view text, mode_t mode, bool fsync, const WriteDeps& deps) {
    atomic_write_text(target, text, mode, fsync, std::nullopt, deps);
}

void atomic_write_text(const fs::path& target, std::string_view text, mode_t mode, bool fsync,
                       const std::optional<Owner>& owner, const WriteDeps& deps) {
    const auto& write = deps.write ? deps.write : std::function<void(int, std::string_view)>(real_write);
    const auto& sync = deps.fsync ? deps.fsync : std::function<void(int)>(real_fsync);
    const platform::Platform platform = deps.platform.value_or(platform::running_platform());

    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = target.filename().string();

    // Create the temporary file beside the target: exclusive, no link followed, owner-only until its mode is set.
    Fd tmp;
    fs::path tmp_path;
    for (int attempt = 0;; ++attempt) {
        tmp_path = folder / ("." + name + "." + random_part() + ".tmp");
        tmp.fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (tmp.fd >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EEXIST || attempt + 1 >= kNameTries) throw fs::filesystem_error("open", tmp_path, last_error());
    }

    // Fill it (owner, mode, content, sync) and rename it over the target; until the rename has succeeded every
    // failure removes the temporary file.
    try {
        std::string data = text_forms::decode_utf8(text);  // strict: ill-formed text fails here
        if (platform.is_windows()) {
            std::string crlf;
            crlf.reserve(data.size() + data.size() / 16);
            for (char c : data) {
                if (c == '\n') crlf.push_back('\r');
                crlf.push_back(c);
            }
            data.swap(crlf);
        }
        if (owner && ::fchown(tmp.fd, owner->uid, owner->gid) != 0)
            throw fs::filesystem_error("fchown", tmp_path, last_error());
        // After the owner: fchown clears set-id bits, and the mode must come out exactly as asked.
        if (::fchmod(tmp.fd, mode & 07777) != 0) throw fs::filesystem_error("fchmod", tmp_path, last_error());
        write(tmp.fd, data);
        if (fsync) sync(tmp.fd);
        tmp.close_checked(tmp_path);
        replace_with_retry(tmp_path, target, deps.replace);
    } catch (...) {
        std::exception_ptr first = std::current_exception();
        if (tmp.fd >= 0) {
            ::close(tmp.fd);
            tmp.fd = -1;
        }
        if (::unlink(tmp_path.c_str()) != 0 && errno != ENOENT) {
            throw CleanupError(fs::filesystem_error("unlink", tmp_path, last_error()), first);
        }
        throw;
    }

    // Make the new folder entry durable; a failure here changes nothing for the caller.
    if (fsync) {
        posix::UniqueFd dfd = posix::open_folder_following(folder);
        try {
            if (!dfd) throw std::system_error(last_error(), "open");
            sync(dfd.get());
            if (::close(dfd.release()) != 0 && errno != EINTR) throw std::system_error(last_error(), "close");
        } catch (const std::system_error& e) {
            logger("orvane.file_replace")->debug("fsync of {} failed: {}", folder.string(), os_error_text(e));
        }
    }
}

void fsync_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("open", path, last_error());
    int rc = ::fsync(fd);
    std::error_code ec = rc != 0 ? last_error() : std::error_code{};
    ::close(fd);
    if (rc != 0) throw fs::filesystem_error("fsync", path, ec);
}

}  // namespace orvane::file_replace
