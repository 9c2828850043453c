/*
 * Appends time-stamped lines to one log file and shows messages through an optional echo. The
 * constructor picks the path and opens it at once; if that is refused, the log moves to a file in
 * a fresh private temporary folder, and if that fails too it runs on without a file. Messages pass
 * through one write step, which holds the lock for the file but not for the echo. A descriptor of
 * -1 turns file output off and leaves the echo working. Deleting the file takes an explicit close;
 * destruction only closes the descriptor.
 */
#include "orvane/install/routine/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/platform/console.hpp"
#include "orvane/platform/files.hpp"
#include "orvane/platform/utf8.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view FALLBACK_NAME = "orvane-installer.log";

#if defined(_WIN32)
constexpr std::string_view LINE_END = "\r\n";
#else
constexpr std::string_view LINE_END = "\n";
#endif

std::tm real_local_time() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    return tm;
}

fs::path real_temp_dir() {
    std::error_code ec;
    fs::path p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

// Repeats until the whole text is out, as write may take only part of it. A call broken off by a
// signal (EINTR) is tried again; other errors throw.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot write the installer log");
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

fs::path default_log_path(platform::Platform platform, const LogPathDeps& deps) {
    if (platform.is_windows()) {
        std::optional<std::string> root;
        root = deps.getenv ? deps.getenv("ProgramData") : platform::environment_variable("ProgramData");
        // Joined as paths, so the folder and file names stay separate parts wherever this runs; an empty
        // variable counts as unset rather than giving a relative log path.
        fs::path base = root && !root->empty() ? platform::utf8_path(*root) : fs::path("C:\\ProgramData");
        return base / SETUP_LOG_DIR / "installer.log";
    }
#if defined(_WIN32)
    // Asked for another system's place: only what the caller says can be written counts.
    auto writable = deps.writable ? deps.writable : [](const fs::path&) { return false; };
#else
    auto writable = deps.writable ? deps.writable : [](const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; };
#endif
    auto exists = deps.exists ? deps.exists : [](const fs::path& p) {
        std::error_code ec;
        return fs::exists(p, ec);
    };
    const fs::path candidate = "/var/log/orvane-installer.log";
    // The folder must be writable even when the log already exists, and an existing log must be
    // writable itself; otherwise the temporary folder is used.
    if (writable("/var/log") && (!exists(candidate) || writable(candidate))) return candidate;
    fs::path tmp = deps.temp_dir ? deps.temp_dir() : real_temp_dir();
#if defined(_WIN32)
    unsigned long uid = deps.real_uid ? deps.real_uid() : 0;
#else
    unsigned long uid = deps.real_uid ? deps.real_uid() : static_cast<unsigned long>(::getuid());
#endif
    // The user id keeps the logs of different accounts apart in a shared temporary folder: id 1000
    // gives "orvane-installer-1000.log".
    return tmp / platform::utf8_path("orvane-installer-" + std::to_string(uid) + ".log");
}

Log::Echo Log::stdout_echo() {
    return [](const std::string& text) {
        std::string line = text;
        line += '\n';
        // Cleared so that an old error is not reported; when the write fails without setting one,
        // EIO stands in, so the exception still carries an error.
        errno = 0;
        if (!platform::write_standard(platform::StandardStream::output, line)) {
            const int err = errno != 0 ? errno : EIO;
            throw std::system_error(err, std::generic_category(), "cannot echo to standard output");
        }
    };
}

Log::Log(std::optional<fs::path> path, Echo echo, LogDeps deps) : echo_(std::move(echo)), deps_(std::move(deps)) {
    default_ = !path.has_value();
    if (path) {
        path_ = *path;
    } else if (deps_.default_path) {
        path_ = deps_.default_path();
    } else {
        LogPathDeps pd;
        if (deps_.temp_dir) pd.temp_dir = deps_.temp_dir;
        path_ = default_log_path(std::nullopt, pd);
    }
    fd_ = open_safely(path_);
    // path_ is set before the first open because open_fallback replaces it when it moves the log,
    // so path() names the file in use.
    if (fd_ < 0) fd_ = open_fallback();
}

Log::Log(NoFile, Echo echo) : echo_(std::move(echo)) {}

Log::~Log() {
    if (fd_ >= 0) ::close(fd_);
}

fs::path Log::temp_dir() const { return deps_.temp_dir ? deps_.temp_dir() : real_temp_dir(); }

// Appends to a regular file of our own only: a link at the name, another kind of file or a file someone
// else owns is refused, so nobody can make the installer write through a planted name.
#if defined(_WIN32)

int Log::open_safely(const fs::path& path) const {
    std::error_code ec;
    fs::path parent = path.parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return -1;
    }
    // A link at the name is opened as itself and refused, as is anything but a file on a disk.
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        ::CloseHandle(h);
        return -1;
    }
    // On success the descriptor owns the handle, so the handle is closed directly only on failure.
    // Binary mode leaves the "\r\n" of LINE_END as it is.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY);
    if (fd < 0) ::CloseHandle(h);
    return fd;
}

int Log::open_fallback() {
    fs::path tmp = temp_dir();
    try {
        fallback_dir_ = platform::make_private_temp_dir("orvane-installer-");
    } catch (const std::system_error&) {
        path_ = tmp / FALLBACK_NAME;
        return -1;
    }
    path_ = fallback_dir_ / FALLBACK_NAME;
    int fd = open_safely(path_);
    if (fd < 0) {
        std::error_code ec;
        fs::remove(fallback_dir_, ec);
        fallback_dir_.clear();
    }
    return fd;
}

#else

int Log::open_safely(const fs::path& path) const {
    std::error_code ec;
    fs::path parent = path.parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return -1;
    }
    // Matters only when the open creates the file: 0640 lets the group read a log in /var/log,
    // 0600 keeps one elsewhere, such as in a shared temporary folder, to its owner.
    mode_t mode = parent.lexically_normal() == fs::path("/var/log") ? 0640 : 0600;
    // Non-blocking, so a FIFO planted at the name cannot hold the open up; it is then refused as not regular.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    // Non-blocking mode has done its work once the file is known to be regular. It is taken off
    // because write_all does not retry on EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int Log::open_fallback() {
    fs::path tmp = temp_dir();
    std::string templ = (tmp / "orvane-installer-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs the string's own buffer, and makes the folder
    // accessible to its owner alone.
    if (::mkdtemp(templ.data()) == nullptr) {
        path_ = tmp / FALLBACK_NAME;
        return -1;
    }
    fallback_dir_ = templ;
    path_ = fallback_dir_ / FALLBACK_NAME;
    int fd = open_safely(path_);
    // The empty folder is taken away again and fallback_dir_ cleared, while path_ keeps the name
    // that was tried.
    if (fd < 0) {
        ::rmdir(fallback_dir_.c_str());
        fallback_dir_.clear();
    }
    return fd;
}

#endif  // _WIN32

void Log::info(std::string_view text) { write("INFO", text); }
void Log::warn(std::string_view text) { write("WARN", text); }

void Log::error(std::string_view text) {
    {
        // The lock ends with this block, because write takes the same non-recursive mutex and
        // would deadlock. The message is stored first, so last_error has it even if the file write
        // throws.
        std::lock_guard lock(mu_);
        last_error_ = std::string(text);
    }
    write("ERROR", text);
}

void Log::detail(std::string_view text) { write("INFO", text, false); }

void Log::write(std::string_view level, std::string_view text, bool echoed) {
    // Copied under the lock and called after its release, so that an echo may call back into the
    // log without a deadlock and a slow one does not hold up other threads' file lines.
    Echo echo;
    {
        std::lock_guard lock(mu_);
        if (fd_ >= 0) {
            std::tm tm = deps_.local_time ? deps_.local_time() : real_local_time();
            char stamp[32];
            std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
            std::string line(stamp, n);
            line += ' ';
            line += level;
            // Pads the level to five characters so that the texts line up: "INFO" and "WARN" get
            // one blank, "ERROR" none. The min keeps the subtraction from wrapping for a longer
            // level.
            line.append(5 - std::min<std::size_t>(5, level.size()), ' ');
            line += ' ';
            line += text;
            line += LINE_END;
            write_all(fd_, line);
        }
        if (echoed) echo = echo_;
    }
    if (!echo) return;
    std::string shown;
    if (level == "INFO") {
        shown = std::string(text);
    } else {
        // Levels other than INFO are shown in lower case before the text, as in "warn: disk full".
        for (char c : level) shown += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        shown += ": ";
        shown += text;
    }
    // An echo that fails in one of these two ways is dropped until set_echo gives a new one, so a
    // lost console does not stop the installer or the file log.
    try {
        echo(shown);
    } catch (const std::system_error&) {
        std::lock_guard lock(mu_);
        echo_ = nullptr;
    } catch (const ValueError&) {
        std::lock_guard lock(mu_);
        echo_ = nullptr;
    }
}

void Log::close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) {
        int fd = fd_;
        // Marked closed before the call, so that when a failure throws, the destructor does not
        // close the same descriptor number again.
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "cannot close the installer log");
        }
    }
    if (!remove_on_close_) return;
    remove_on_close_ = false;
    std::error_code ec;
    // The file goes before its folder, since remove takes a folder only when it is empty. A parent
    // other than the setup folder or the private fallback folder, such as /var/log, is left alone.
    // Errors are ignored, so a file that cannot be deleted stays without failing the close.
    fs::remove(path_, ec);
    fs::path parent = path_.parent_path();
    if (parent.filename() == fs::path(SETUP_LOG_DIR) || (!fallback_dir_.empty() && parent == fallback_dir_))
        fs::remove(parent, ec);  // only when empty
}

fs::path Log::path() const {
    std::lock_guard lock(mu_);
    return path_;
}
bool Log::is_default() const {
    std::lock_guard lock(mu_);
    return default_;
}
bool Log::is_open() const {
    std::lock_guard lock(mu_);
    return fd_ >= 0;
}
std::optional<std::string> Log::last_error() const {
    std::lock_guard lock(mu_);
    return last_error_;
}
std::optional<std::string> Log::rollback_note() const {
    std::lock_guard lock(mu_);
    return rollback_note_;
}
void Log::set_rollback_note(std::optional<std::string> note) {
    std::lock_guard lock(mu_);
    rollback_note_ = std::move(note);
}
bool Log::remove_on_close() const {
    std::lock_guard lock(mu_);
    return remove_on_close_;
}
void Log::set_remove_on_close(bool on) {
    std::lock_guard lock(mu_);
    remove_on_close_ = on;
}
bool Log::has_echo() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(echo_);
}
void Log::set_echo(Echo echo) {
    std::lock_guard lock(mu_);
    echo_ = std::move(echo);
}

}  // namespace orvane::install::routine
