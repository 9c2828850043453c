#include "orvane/telemetry/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <sys/locking.h>
#else
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "orvane/file_read.hpp"
#include "orvane/json_depth.hpp"
#include "orvane/file_replace.hpp"
#include "orvane/platform/platform.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/posix/errors.hpp"

#if defined(_WIN32)
#include "orvane/platform/files.hpp"
#else
#include "orvane/posix/open.hpp"
#endif

namespace fs = std::filesystem;
using nlohmann::json;

namespace orvane::telemetry {

namespace {

// The first half of the folder lock; lives as long as the process.
std::recursive_timed_mutex& thread_lock() {
    static std::recursive_timed_mutex lock;
    return lock;
}

void dump_into(std::string& out, const json& v, std::string_view item_sep, std::string_view key_sep) {
    switch (v.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {  // std::map: keys in byte (code point) order
                if (!first) out += item_sep;
                first = false;
                out += json(it.key()).dump(-1, ' ', true, json::error_handler_t::replace);
                out += key_sep;
                dump_into(out, it.value(), item_sep, key_sep);
            }
            out += '}';
            break;
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += item_sep;
                first = false;
                dump_into(out, e, item_sep, key_sep);
            }
            out += ']';
            break;
        }
        case json::value_t::number_float: {
            // The shortest round-trip digits with the readers' exponent range (1e15 stays 1000000000000000.0);
            // a value JSON cannot hold stays null.
            const double d = v.get<double>();
            out += std::isfinite(d) ? text_forms::real_text(d) : std::string("null");
            break;
        }
        default:
            out += v.dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

#if defined(_WIN32)

// The Windows byte-range lock: one byte at offset 0, through the C run-time, on the descriptor.
class ByteRangeLocker final : public FileLocker {
public:
    Result try_lock(int fd) override {
        if (::_lseek(fd, 0, SEEK_SET) != 0) return Result::busy;
        return ::_locking(fd, _LK_NBLCK, 1) == 0 ? Result::taken : Result::busy;
    }
    void unlock(int fd) override {
        if (::_lseek(fd, 0, SEEK_SET) == 0) (void)::_locking(fd, _LK_UNLCK, 1);
    }
};

// flock has no counterpart in a Windows build.
class FlockLocker final : public FileLocker {
public:
    Result try_lock(int) override { return Result::unavailable; }
    void unlock(int) override {}
};

#else

class FlockLocker final : public FileLocker {
public:
    Result try_lock(int fd) override {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Result::taken;
        return Result::busy;
    }
    void unlock(int fd) override { (void)::flock(fd, LOCK_UN); }
};

#endif  // _WIN32

// The Windows byte-range lock (1 byte at offset 0 through the C runtime) has no counterpart on this
// build; the stand-in reports the facility missing, so callers wait out the deadline and go on.
class ByteRangeLockerStandIn final : public FileLocker {
public:
    Result try_lock(int) override { return Result::unavailable; }
    void unlock(int) override {}
};

std::optional<double> moment_value(const Moment& m) {
    if (const double* d = std::get_if<double>(&m)) return *d;
    return text_forms::parse_real(std::get<std::string>(m));
}

}  // namespace

fs::path telemetry_dir(const fs::path& data_dir) { return data_dir / DIR_NAME; }

fs::path ensure_dir(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return path;
    const fs::path parent = path.parent_path();
    if (!parent.empty() && !fs::is_directory(parent, ec)) fs::create_directories(parent);
#if defined(_WIN32)
    // The folder's access list comes from its parent; there are no mode bits to widen.
    if (!fs::create_directory(path, ec) && !fs::is_directory(path))
        throw fs::filesystem_error("cannot create folder", path, ec);
    return path;
#else
    if (::mkdir(path.c_str(), DIR_MODE) != 0) {
        const int err = errno;
        if (err != EEXIST || !fs::is_directory(path, ec)) posix::throw_errno(err, "cannot create folder", path);
    }
    // Widen to exactly DIR_MODE despite the umask, through a descriptor that refuses a link planted in
    // the folder's place meanwhile (the installer runs as root).
    if (const posix::UniqueFd fd = posix::open_folder(path)) (void)::fchmod(fd.get(), DIR_MODE);
    return path;
#endif
}

std::optional<json> read_json(const fs::path& path) {
    // Operators can write the data folder: a link, FIFO, device, huge or deeply nested file is unreadable.
    const std::optional<std::string> read = file_read::read_regular(path, file_read::RECORD_LIMIT);
    if (!read) return std::nullopt;
    const std::string& bytes = *read;
    // A byte-order mark is not JSON; the parser would skip it, so refuse it here.
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    std::optional<json> doc = json_depth::parse_whole(bytes);
    if (!doc || doc->is_null()) return std::nullopt;
    return doc;
}

std::string json_text(const json& doc, std::string_view item_sep, std::string_view key_sep) {
    std::string out;
    dump_into(out, doc, item_sep, key_sep);
    return out;
}

void write_json(const fs::path& path, const json& doc, WriteOptions options) {
    fs::path parent = path.parent_path();
    ensure_dir(parent.empty() ? fs::path(".") : parent);
    atomic_write_text(path, json_text(doc), static_cast<mode_t>(options.mode), options.fsync, options.owner);
}

std::shared_ptr<FileLocker> platform_file_locker(std::string_view platform) {
#if defined(_WIN32)
    if (platform::parse_platform(platform).is_windows()) return std::make_shared<ByteRangeLocker>();
#else
    if (platform::parse_platform(platform).is_windows()) return std::make_shared<ByteRangeLockerStandIn>();
#endif
    return std::make_shared<FlockLocker>();
}

namespace {

#if defined(_WIN32)

// Owners are user ids, which Windows does not have: the lock file keeps the access list it was made with.
void hand_over(int, const Owner&) {}

#else

// Only a regular file whose one name is the lock file's is handed over: a hard link planted there could
// otherwise give away a file of root's.
void hand_over(int fd, const Owner& owner) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
    if (st.st_uid == owner.uid && st.st_gid == owner.gid) return;
    (void)::fchown(fd, owner.uid, owner.gid);  // without it the lock still works for this run
}

#endif  // _WIN32

}  // namespace

#if defined(_WIN32)
void hand_over_lock(const fs::path&, const Owner&) {}
#else
void hand_over_lock(const fs::path& data_dir, const Owner& owner) {
    const fs::path lock_path = telemetry_dir(data_dir) / LOCK_FILE;
    const posix::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd) hand_over(fd.get(), owner);
}
#endif

FolderLock::FolderLock(const fs::path& data_dir, double wait_s, LockDeps deps, std::optional<Owner> owner)
    : locker_(deps.locker ? std::move(deps.locker) : platform_file_locker()) {
    auto now = deps.now ? deps.now : [] { return std::chrono::steady_clock::now(); };
    auto sleep = deps.sleep ? deps.sleep : [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); };

    const auto wait = std::chrono::duration<double>(std::max(0.0, wait_s));
    thread_locked_ = wait.count() > 0
                         ? thread_lock().try_lock_for(std::chrono::duration_cast<std::chrono::nanoseconds>(wait))
                         : thread_lock().try_lock();
    try {
        fs::path lock_path;
        try {
            lock_path = ensure_dir(telemetry_dir(data_dir)) / LOCK_FILE;
        } catch (const std::system_error&) {
            return;  // no file lock; the block runs without it
        }
        // Created when missing with the default bits (0666 less the umask); never written; a link in
        // its place is not followed.
#if defined(_WIN32)
        // A link or junction in its place is never opened; the descriptor is not inherited.
        platform::EntryKind kind = platform::EntryKind::missing;
        try {
            kind = platform::entry_kind(lock_path);
        } catch (const std::system_error&) {
            return;
        }
        if (kind != platform::EntryKind::missing && kind != platform::EntryKind::file) return;
        fd_ = ::_wopen(lock_path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                       _S_IREAD | _S_IWRITE);
#else
        fd_ = ::open(lock_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
#endif
        if (fd_ < 0) return;
        if (owner) hand_over(fd_, *owner);
        const auto deadline = now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(wait_s));
        for (;;) {
            if (locker_->try_lock(fd_) == FileLocker::Result::taken) {
                file_locked_ = true;
                return;
            }
            if (now() >= deadline) return;
            sleep(std::chrono::duration<double>(0.005));
        }
    } catch (...) {
        release();
        throw;
    }
}

FolderLock::~FolderLock() { release(); }

void FolderLock::release() noexcept {
    if (fd_ >= 0) {
        if (file_locked_) locker_->unlock(fd_);
        ::close(fd_);
        fd_ = -1;
    }
    file_locked_ = false;
    if (thread_locked_) {
        thread_lock().unlock();
        thread_locked_ = false;
    }
}

void mark_identified_traffic(const fs::path& data_dir, std::optional<Moment> at) {
    try {
        const fs::path dir = telemetry_dir(data_dir);
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return;
        double value;
        if (at) {
            auto v = moment_value(*at);
            if (!v) return;
            value = *v;
        } else {
            struct timespec ts {};
            ::clock_gettime(CLOCK_REALTIME, &ts);
            value = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
        }
        write_json(dir / IDENTIFIED_FILE, json{{"at", value}}, {PRIVATE_MODE, false});
    } catch (...) {
        // A marker is best effort: it must never disturb the traffic it records.
    }
}

double last_identified_at(const fs::path& data_dir) {
    auto doc = read_json(telemetry_dir(data_dir) / IDENTIFIED_FILE);
    if (!doc || !doc->is_object()) return 0.0;
    auto it = doc->find("at");
    if (it == doc->end()) return 0.0;
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) return text_forms::parse_real(it->get<std::string>()).value_or(0.0);
    return 0.0;
}

}  // namespace orvane::telemetry
