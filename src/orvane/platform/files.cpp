// The portable part of the file calls, and their POSIX form (the Win32 form is win32/files.cpp).
#include "orvane/platform/files.hpp"

#include <system_error>
#include <vector>

#include "orvane/platform/utf8.hpp"
#include "orvane/posix/random_name.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "orvane/file_read.hpp"
#include "orvane/posix/tree.hpp"
#endif

namespace orvane::platform {

namespace fs = std::filesystem;

namespace detail {

std::string random_part() { return posix::random_name("", 10, posix::LOWER_CASE_NAME_CHARS); }

}  // namespace detail

using detail::random_part;

// The temporary file stands in dest's own folder because a rename cannot cross file systems: for
// "conf/app.ini" it is "conf/.app.ini.", a random part and ".part". Until the rename, every
// failure leaves dest untouched.
void write_replace(const fs::path& dest, std::string_view bytes, const RenameFn& rename) {
    fs::path tmp;
    NewFile file;
    for (int attempt = 0;; ++attempt) {
        tmp = dest.parent_path() / utf8_path("." + utf8_text(dest.filename()) + "." + random_part() + ".part");
        try {
            file = create_new_file(tmp);
            break;
        } catch (const std::system_error&) {
            // Another name when one is taken; any other error is final.
            std::error_code ec;
            // symlink_status looks at the name itself, so a dangling link also counts as taken and
            // leads to another try. Attempts 0 to 16 may retry; a failure at attempt 17, the
            // eighteenth, is thrown on.
            if (attempt > 16 || !fs::exists(fs::symlink_status(tmp, ec))) throw;
        }
    }
    try {
        file.write(bytes);
        // The flush comes before the rename, or a crash could leave dest's name on a file whose
        // bytes never reached the disk.
        file.flush();
        file.close();
        if (rename)
            rename(tmp, dest);
        else
            rename_over(tmp, dest);
    } catch (...) {
        // Assigning an empty NewFile closes the handle and drops any close error. Together with
        // the error code given to remove, this lets the first failure be the one rethrown.
        file = NewFile();
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
}

// Walks up from the whole path until resolve_existing succeeds, gathering the missing names last
// first, hence the reversed loop. With /a/link leading to /b and nothing at x, /a/link/x/y gathers
// y, then x, and gives /b/x/y.
fs::path resolve_missing_tail(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    abs = abs.lexically_normal();
    std::vector<fs::path> tail;
    for (fs::path head = abs;; head = head.parent_path()) {
        if (auto real = resolve_existing(head)) {
            fs::path out = *real;
            for (auto it = tail.rbegin(); it != tail.rend(); ++it) out /= *it;
            return out.lexically_normal();
        }
        // At the root there is nothing left to strip; without this stop the loop would never end,
        // since the root is its own parent.
        if (!head.has_relative_path() || head.parent_path() == head) break;
        tail.push_back(head.filename());
    }
    return abs;
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    // Two objects holding one descriptor would close it twice, and the second close could hit an
    // unrelated file that got the same number.
    other.handle_ = -1;
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        if (is_open()) {
            try {
                close();
            } catch (...) {}
        }
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

NewFile::~NewFile() {
    if (is_open()) {
        try {
            close();
        } catch (...) {}
    }
}

bool NewFile::is_open() const noexcept { return handle_ != -1; }

#if !defined(_WIN32)

namespace {

[[noreturn]] void fail(const fs::path& path) { throw std::system_error(errno, std::generic_category(), path.string()); }

}  // namespace

// O_EXCL makes the check and the creation one step, and it fails on a link even when its target is
// missing. The umask may narrow 0644.
NewFile create_new_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail(path);
    return NewFile(fd, path);
}

void NewFile::write(std::string_view bytes) {
    // A write may take fewer bytes than asked: if 4 of 10 go out, the next turn offers the
    // remaining 6.
    while (!bytes.empty()) {
        const ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(path_);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void NewFile::flush() {
    if (::fsync(static_cast<int>(handle_)) != 0) fail(path_);
}

void NewFile::close() {
    if (!is_open()) return;
    const int rc = ::close(static_cast<int>(handle_));
    // Cleared before the result is checked, so that the destructor does not close the same number
    // again after a failure.
    handle_ = -1;
    if (rc != 0) fail(path_);
}

NewFile rewrite_file(const fs::path& path) {
    // O_TRUNC is left out on purpose: nothing is emptied until fstat has shown a regular file.
    // O_NONBLOCK keeps the open from waiting on a FIFO without a reader.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) fail(path);
    // From here the object owns the descriptor, so each throw below closes it.
    NewFile file(fd, path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(path);
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), path.string());
    if (::ftruncate(fd, 0) != 0) fail(path);
    return file;
}

EntryKind entry_kind(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOTDIR means that something above the name is not a folder, so nothing can stand there.
        if (errno == ENOENT || errno == ENOTDIR) return EntryKind::missing;
        fail(path);
    }
    if (S_ISLNK(st.st_mode)) return EntryKind::link;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    return S_ISREG(st.st_mode) ? EntryKind::file : EntryKind::other;
}

bool remove_tree(const fs::path& path) noexcept {
    try {
        return posix::remove_tree(path, {.unlock = true});
    } catch (...) {
        return false;
    }
}

std::uint64_t volume_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail(path);
    return static_cast<std::uint64_t>(st.st_dev);
}

std::optional<fs::path> resolve_existing(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

void rename_over(const fs::path& from, const fs::path& to) {
    // rename replaces a link at `to` itself, not the file it leads to.
    if (::rename(from.c_str(), to.c_str()) != 0) fail(to);
}

std::optional<std::string> read_file_no_follow(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    // The type is read from the open descriptor, so the file checked is the file read, even if the
    // name changes hands meanwhile.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out = file_read::read_rest(fd, limit);
    ::close(fd);
    return out;
}

fs::path make_private_temp_dir(std::string_view prefix, const fs::path& parent) {
    const fs::path base = parent.empty() ? fs::temp_directory_path() : parent;
    std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
    // mkdtemp overwrites the six X in tmpl's own buffer and makes the folder with mode 0700, so
    // tmpl then holds the final path.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::system_error(errno, std::generic_category(), tmpl);
    return tmpl;
}

#endif  // !_WIN32

}  // namespace orvane::platform
