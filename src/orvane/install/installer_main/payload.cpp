/*
 * Finds the app files beside the installer, either as a ready folder or as a tar archive, and
 * unpacks an archive into a private staging folder that is removed again afterwards. LazyPayload
 * runs an UnpackedPayload on its own thread; enter() makes the staging folder and calls unpack(),
 * which reads the members in order and hands each to extract_member(). Names are resolved one
 * folder at a time from open descriptors, so what an archive says about paths and links is checked
 * before anything is written at them. The reading thread creates every entry itself, and Writers
 * only fills small regular files whose descriptors are already open. The first failure on either
 * side ends the unpack and the staging folder is released before the error goes on.
 */
#include "orvane/install/installer_main/payload.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string_view>
#include <system_error>

#include "orvane/install/installer_main/self_location.hpp"
#include "orvane/install/installer_main/xz_source.hpp"
#include "orvane/interruption.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/text/text.hpp"
#include "orvane/posix/errors.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/private_folder.hpp"
#include "orvane/posix/tree.hpp"
#include "orvane/posix/unique_fd.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::installer_main {

namespace {

using Fd = posix::UniqueFd;

// Follows links, so a link to a regular file counts; a stat that fails for whatever reason reads
// as "not a file".
bool is_regular_following(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Each step falls back to what the one before it gave, so a path that cannot be resolved still
// yields a usable, if unresolved, one.
fs::path real_path(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    fs::path out = fs::weakly_canonical(abs, ec);
    if (ec) return abs;
    return out;
}

fs::path system_temp() {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : tmp;
}

// Splits a member name into its components, leading slashes and "." parts dropped.
std::vector<std::string> components(std::string_view name) {
    // "/a/./b//c" gives a, b, c, and "./" gives an empty list. ".." is kept as a component,
    // because the callers refuse names that hold it instead of resolving them.
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The bound is inclusive so that the piece after the last slash is visited even when it is
    // empty; i then becomes size + 1 and the loop ends.
    while (i <= name.size()) {
        std::size_t j = name.find('/', i);
        if (j == std::string_view::npos) j = name.size();
        std::string_view part = name.substr(i, j - i);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        i = j + 1;
    }
    return parts;
}

// Joins the first n components for an error message: a, b, c with n = 2 gives "a/b".
std::string join(const std::vector<std::string>& parts, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n && i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out;
}

// Opens (making it when missing) each folder of `parts[0..n)` below `root`, never through a link.
Fd open_folder_chain(int root, const std::vector<std::string>& parts, std::size_t n, const std::string& member) {
    // Starts from a duplicate, so the caller owns what it gets and closing it leaves root open;
    // with n = 0 the result is simply root's folder again.
    Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!cur) posix::throw_errno(errno, member);
    for (std::size_t i = 0; i < n; ++i) {
        Fd fd = posix::open_folder_at(cur.get(), parts[i].c_str());
        if (!fd && errno == ENOENT) {
            // EEXIST is let through since the open that follows decides whether the thing there is
            // a folder.
            if (::mkdirat(cur.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) posix::throw_errno(errno, member);
            fd = posix::open_folder_at(cur.get(), parts[i].c_str());
        }
        if (!fd) {
            // These two errors mean a component exists but is a link or a plain file; i + 1
            // components name exactly the one that stopped the walk.
            if (errno == ELOOP || errno == ENOTDIR)
                throw FilterError(text_forms::quoted(member) + " would be written through " +
                                  text_forms::quoted(join(parts, i + 1)) + ", which is not a folder");
            posix::throw_errno(errno, member);
        }
        cur = std::move(fd);
    }
    return cur;
}

// The folder the last member went into, kept open: members come in folder order, and a folder made during
// the unpack is never replaced (nothing may replace a folder), so the descriptor stays right.
struct LastFolder {
    std::vector<std::string> parts;
    Fd fd;

    Fd open(int root, const std::vector<std::string>& member_parts, std::size_t n, const std::string& member) {
        // The sizes are compared first, which also keeps std::equal within member_parts. The
        // cached descriptor is dropped before the new chain is opened, so a throw leaves no
        // descriptor paired with the wrong parts.
        if (!fd || parts.size() != n || !std::equal(parts.begin(), parts.end(), member_parts.begin())) {
            fd.reset();
            Fd opened = open_folder_chain(root, member_parts, n, member);
            parts.assign(member_parts.begin(), member_parts.begin() + static_cast<std::ptrdiff_t>(n));
            fd = std::move(opened);
        }
        // The caller gets its own duplicate and may close it without ending the cache.
        Fd out(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!out) posix::throw_errno(errno, member);
        return out;
    }
};

// Whether a relative link target, seen from the folder `depth` levels below the payload folder, stays inside.
// Only a leading run of ".." is allowed, so a link elsewhere in the tree can never redirect the climb.
bool link_target_inside(std::string_view target, std::size_t depth) {
    if (target.empty() || target.front() == '/') return false;
    // With depth 2 (a link at "a/b/link"), "../../x" climbs 2 levels and passes, while
    // "../../../x" climbs 3 and is refused. "x/../y" is refused at any depth, since its ".." comes
    // after a name.
    std::size_t ups = 0;
    bool below = false;
    std::size_t i = 0;
    while (i <= target.size()) {
        std::size_t j = target.find('/', i);
        if (j == std::string_view::npos) j = target.size();
        std::string_view part = target.substr(i, j - i);
        if (part == "..") {
            if (below) return false;
            ++ups;
        } else if (!part.empty() && part != ".") {
            below = true;
        }
        i = j + 1;
    }
    return ups <= depth;
}

// Removes a non-folder entry that a later member replaces; a folder stays (tar's overwrite rule).
void clear_leaf(int parent, const std::string& leaf, bool want_folder, const std::string& member) {
    // Looks at the entry itself and not at what a link points to, so a link in the way is removed
    // and its target is left alone.
    struct stat st {};
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        posix::throw_errno(errno, member);
    }
    if (S_ISDIR(st.st_mode)) {
        if (want_folder) return;
        throw FilterError(text_forms::quoted(member) + " would replace a folder");
    }
    if (::unlinkat(parent, leaf.c_str(), 0) != 0) posix::throw_errno(errno, member);
}

// Set-id and sticky bits go, as does writing by group and others; without the owner's execute bit
// nobody else keeps theirs, and the owner can always read and write. 0775 becomes 0755, and 0675
// becomes 0655 and then 0644.
mode_t file_mode(mode_t archived) {
    mode_t mode = archived & 0777;
    mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    if (!(mode & S_IXUSR)) mode &= ~static_cast<mode_t>(S_IXGRP | S_IXOTH);
    mode |= S_IRUSR | S_IWUSR;
    return mode;
}

// Owns the libarchive handle. The two throwing helpers read the error held in that handle, so they
// must run before another call on it changes the error.
struct ArchiveReader {
    struct archive* a = nullptr;
    ArchiveReader() : a(archive_read_new()) {}
    ~ArchiveReader() {
        if (a) archive_read_free(a);
    }
    // A read that fails once the archive is open: the file is cut short or corrupt, which fetching it
    // again mends; the library's own words follow.
    [[noreturn]] void damaged(const fs::path& archive) const {
        const char* msg = archive_error_string(a);
        throw ValueError(t("installer.errors.payload_damaged",
                           {{"archive", archive}, {"error", std::string(msg ? msg : "archive error")}}));
    }
    [[noreturn]] void fail(const std::string& what) const {
        std::string msg = archive_error_string(a) ? archive_error_string(a) : "archive error";
        // A positive number is taken as an errno value and kept as a system error, so callers can
        // tell a missing file or a refused access from bad contents.
        int err = archive_errno(a);
        if (err > 0) throw std::system_error(err, std::generic_category(), what + ": " + msg);
        throw ValueError(what + ": " + msg);
    }
};

// Writes at an explicit offset and goes on after a short write or a signal. The gaps a sparse
// member skips are never written and stay holes.
void write_at(int fd, const char* p, std::size_t n, off_t at, const std::string& member) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            posix::throw_errno(errno, member);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        at += w;
    }
}

// A regular file's contents as read from the archive, waiting to be written.
struct PendingFile {
    // One block: its offset in the file, and where it lies in `data`. Positions are kept instead
    // of pointers because appending may move the buffer.
    struct Piece {
        off_t at;
        std::size_t from, len;
    };
    Fd out;
    std::string member;
    std::string data;
    std::vector<Piece> pieces;
    std::optional<off_t> size;
    mode_t mode = 0600;
};

// Completes one file: contents, length, mode, close. It runs on a writer for queued files and on
// the reading thread for the others. The mode is set through the descriptor, so the umask does not
// touch it.
void settle(PendingFile& f) {
    for (const auto& piece : f.pieces) write_at(f.out.get(), f.data.data() + piece.from, piece.len, piece.at, f.member);
    // Sparse members may end in a hole.
    if (f.size && ::ftruncate(f.out.get(), *f.size) != 0) posix::throw_errno(errno, f.member);
    if (::fchmod(f.out.get(), f.mode) != 0) posix::throw_errno(errno, f.member);
    f.out.reset();
}

// Writes the contents of small files on a few threads while the archive is read on: reading the archive
// decides every name, check and order, and creates each file; only filling it is shared out. Files go to
// the threads in batches, since waking a thread costs more than writing a small file, and the reading waits
// while too many bytes are queued, so memory stays bounded.
class Writers {
public:
    static constexpr std::size_t kQueuedMax = 32u << 20;
    static constexpr std::size_t kFileMax = 4u << 20;  // a larger file is written while it is read
    static constexpr std::size_t kBatchBytes = 1u << 20;
    static constexpr std::size_t kBatchFiles = 64;

    explicit Writers(unsigned count) {
        try {
            // The catch keeps the threads that did start, so a partial set still serves the queue.
            for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            // Fewer threads than asked for; none at all means every file is written inline.
        }
    }
    ~Writers() {
        {
            // The flag is set under the mutex so that a writer between testing its condition and
            // going to sleep cannot miss it. A batch already taken is still written to its end
            // before the join returns.
            std::lock_guard<std::mutex> hold(mu_);
            ending_ = true;
            queue_.clear();  // an unpack that failed or stopped: the rest is not written
        }
        more_.notify_all();
        for (auto& t : threads_) t.join();
    }
    Writers(const Writers&) = delete;
    Writers& operator=(const Writers&) = delete;

    bool running() const { return !threads_.empty(); }

    // An empty buffer for a file's contents, reusing one a written file gave back: fresh memory costs
    // a page fault per page.
    std::string buffer(std::size_t size) {
        std::string out;
        {
            std::lock_guard<std::mutex> hold(mu_);
            if (!spare_.empty()) {
                out = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        out.clear();
        out.reserve(size);
        return out;
    }

    // Called by the reading thread alone, so the open batch needs no lock. The limits are tested
    // after adding, so a batch can pass them by one file: 1000 KiB plus a 4 MiB file go out
    // together as 5096 KiB.
    void add(PendingFile f) {
        batch_bytes_ += f.data.size();
        batch_.push_back(std::move(f));
        if (batch_bytes_ >= kBatchBytes || batch_.size() >= kBatchFiles) flush();
    }
    // Rethrows the first failed write, if any.
    void check() {
        std::lock_guard<std::mutex> hold(mu_);
        rethrow();
    }
    // Waits until every file is written; rethrows the first failed write.
    void finish() {
        // Hands over the partly filled batch first; without this the last files would never reach
        // a writer.
        flush();
        std::unique_lock<std::mutex> hold(mu_);
        ++waiting_;
        // An empty queue is not enough, because a batch being written has already left it; busy_
        // counts those.
        room_.wait(hold, [&] { return error_ || (queue_.empty() && busy_ == 0); });
        --waiting_;
        rethrow();
    }

private:
    struct Batch {
        std::vector<PendingFile> files;
        std::size_t bytes = 0;
    };

    // The caller must hold mu_. The error is not cleared, so every later check fails the same way.
    void rethrow() {
        if (error_) std::rethrow_exception(error_);
    }
    void flush() {
        if (batch_.empty()) return;
        std::unique_lock<std::mutex> hold(mu_);
        ++waiting_;
        // With 31 MiB queued, a 2 MiB batch waits, since 33 exceeds 32. The test for 0 lets
        // through a batch that alone exceeds the limit, which would otherwise wait for ever, and
        // an error ends the wait because room may no longer matter.
        room_.wait(hold, [&] { return error_ || queued_ == 0 || queued_ + batch_bytes_ <= kQueuedMax; });
        --waiting_;
        rethrow();
        queued_ += batch_bytes_;
        queue_.push_back({std::move(batch_), batch_bytes_});
        // A moved-from vector has no promised contents, so it is emptied before the next batch is
        // gathered in it.
        batch_.clear();
        batch_bytes_ = 0;
        // With no writer idle the wake-up is skipped: a busy one tests the queue under the lock
        // before it sleeps.
        if (idle_ > 0) more_.notify_one();
    }
    // A writer's loop: it holds mu_ except while it writes a batch, so the counters, the queue and
    // the spare buffers change under the lock only.
    void run() {
        std::unique_lock<std::mutex> hold(mu_);
        for (;;) {
            ++idle_;
            more_.wait(hold, [&] { return ending_ || !queue_.empty(); });
            --idle_;
            // Tested before the queue, so an ending run takes no further batch.
            if (ending_) return;
            Batch batch = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            hold.unlock();
            std::exception_ptr failed;
            for (auto& f : batch.files) {
                try {
                    if (!failed) settle(f);
                } catch (...) {
                    failed = std::current_exception();
                }
                // Also closes the files that were passed over after a failure in the same batch.
                f.out.reset();
            }
            hold.lock();
            // At most 64 buffers of up to 256 KiB each are kept, so the spares hold no more than
            // 16 MiB.
            for (auto& f : batch.files)
                if (spare_.size() < 64 && f.data.capacity() <= (256u << 10)) spare_.push_back(std::move(f.data));
            --busy_;
            // The bytes are given back only after the writing, so the limit in flush() covers
            // batches in progress as well as those queued.
            queued_ -= std::min(queued_, batch.bytes);
            if (failed && !error_) error_ = failed;
            if (waiting_) room_.notify_all();
        }
    }

    std::vector<PendingFile> batch_;  // the reading's own, not yet handed over
    std::size_t batch_bytes_ = 0;
    std::mutex mu_;
    std::condition_variable more_, room_;
    std::deque<Batch> queue_;
    std::size_t queued_ = 0;
    unsigned busy_ = 0;
    unsigned idle_ = 0;     // writers waiting for work
    unsigned waiting_ = 0;  // the reading, waiting for room or for the end
    std::vector<std::string> spare_;
    bool ending_ = false;
    std::exception_ptr error_;
    std::vector<std::thread> threads_;
};

// Half the processors, at most four: 2 give 1, 6 give 3, 16 give 4. One processor, or the 0 that
// stands for an unknown number, gives no threads, and the files are then written inline.
unsigned writer_threads() { return std::min(4u, std::thread::hardware_concurrency() / 2); }

// Checks one member and creates it below `root`. The name and type tests come before anything is
// made; the parent folders are then opened or made, and whatever stands at the last component is
// cleared just before the new entry takes its place.
void extract_member(ArchiveReader& reader, struct archive_entry* entry, int root, const fs::path& archive,
                    Writers& writers, LastFolder& last) {
    const char* raw = archive_entry_pathname(entry);
    std::string member = raw ? raw : "";
    auto parts = components(member);
    for (const auto& p : parts)
        if (p == "..") throw FilterError(text_forms::quoted(member) + " climbs out of the payload folder");
    mode_t type = archive_entry_filetype(entry);
    const char* hard = archive_entry_hardlink(entry);
    if (parts.empty()) {
        if (type == AE_IFDIR && !hard) return;  // the payload folder itself
        throw FilterError(text_forms::quoted(member) + " names no file");
    }
    if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK)
        throw FilterError(text_forms::quoted(member) + " is a device file or a pipe");

    Fd parent = last.open(root, parts, parts.size() - 1, member);
    const std::string& leaf = parts.back();

    // Handled before the type switch, so a hard link is not unpacked as a file of its own.
    if (hard) {
        std::string target_name = hard;
        if (!target_name.empty() && target_name.front() == '/')
            throw FilterError(text_forms::quoted(member) + " links to an absolute path");
        // A hard link's target is named from the payload folder, not from the link's own folder,
        // hence the walk from root below.
        auto target = components(target_name);
        for (const auto& p : target)
            if (p == "..") throw FilterError(text_forms::quoted(member) + " links outside the payload folder");
        if (target.empty()) throw FilterError(text_forms::quoted(member) + " links to nothing");
        Fd target_parent = open_folder_chain(root, target, target.size() - 1, member);
        struct stat st {};
        // The target must be a regular file already unpacked. Its contents may still be queued:
        // both names share one file, which a writer fills through the open descriptor.
        if (::fstatat(target_parent.get(), target.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            throw FilterError(text_forms::quoted(member) + " links to " + text_forms::quoted(target_name) +
                              ", which is not a file in the archive");
        clear_leaf(parent.get(), leaf, false, member);
        if (::linkat(target_parent.get(), target.back().c_str(), parent.get(), leaf.c_str(), 0) != 0)
            posix::throw_errno(errno, member);
        return;
    }

    switch (type) {
        case AE_IFDIR: {
            clear_leaf(parent.get(), leaf, true, member);
            // The archived mode of a folder is not used; the umask decides. EEXIST is normal for a
            // folder that an earlier member's path already made.
            if (::mkdirat(parent.get(), leaf.c_str(), 0777) != 0 && errno != EEXIST) posix::throw_errno(errno, member);
            return;
        }
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            std::string target_text = target ? target : "";
            // The depth is the number of folders above the link, as the target is resolved from
            // the folder that holds it.
            if (!link_target_inside(target_text, parts.size() - 1))
                throw FilterError(text_forms::quoted(member) + " links to " + text_forms::quoted(target_text) +
                                  ", outside the payload folder");
            clear_leaf(parent.get(), leaf, false, member);
            if (::symlinkat(target_text.c_str(), parent.get(), leaf.c_str()) != 0) posix::throw_errno(errno, member);
            return;
        }
        case AE_IFREG: {
            // Removing the old name before creating a new file keeps queued writes apart: a writer
            // still filling the earlier file holds that file's descriptor and cannot touch its
            // replacement.
            clear_leaf(parent.get(), leaf, false, member);
            PendingFile f;
            // O_EXCL makes the open fail if anything appeared at the name since it was cleared.
            // The file stays private to the owner until settle() gives it its mode.
            f.out =
                Fd(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!f.out) posix::throw_errno(errno, member);
            f.member = member;
            if (archive_entry_size_is_set(entry)) f.size = static_cast<off_t>(archive_entry_size(entry));
            f.mode = file_mode(archive_entry_perm(entry));
            // A file is buffered only when its size is known and at most 4 MiB; larger or unsized
            // ones are written block by block, so they never sit in memory whole.
            const bool queue = writers.running() && f.size && *f.size <= static_cast<off_t>(Writers::kFileMax);
            if (queue) f.data = writers.buffer(static_cast<std::size_t>(*f.size));
            const void* buf = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                // A large member must not hold an interruption up until its end.
                interruption::check();
                int r = archive_read_data_block(reader.a, &buf, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                // libarchive's codes fall with severity, so a warning lets the reading go on and
                // anything worse ends the unpack.
                if (r < ARCHIVE_WARN) reader.damaged(archive);
                if (queue) {
                    // The position is taken before the append, while data.size() is still where
                    // this block will begin. The copy is needed because libarchive reuses its
                    // block buffer on the next call.
                    f.pieces.push_back({static_cast<off_t>(offset), f.data.size(), size});
                    f.data.append(static_cast<const char*>(buf), size);
                } else {
                    write_at(f.out.get(), static_cast<const char*>(buf), size, static_cast<off_t>(offset), member);
                }
            }
            if (queue)
                writers.add(std::move(f));
            else
                settle(f);
            return;
        }
        default:
            throw FilterError(text_forms::quoted(member) + " is not a file, folder or link");
    }
}

// Reads the whole archive into the folder open at `root`. Compression is detected from the data,
// not from the file's name.
void unpack(const fs::path& archive, int root, const std::shared_ptr<StopEvent>& stop) {
    detail::ArchiveSource source;  // outlives the reader
    ArchiveReader reader;
    archive_read_support_filter_all(reader.a);
    archive_read_support_format_tar(reader.a);
    archive_read_support_format_gnutar(reader.a);
    if (detail::open_archive(reader.a, archive, source) != ARCHIVE_OK) {
        // A file that is there but whose start cannot be decoded is as damaged as one cut short later.
        const int err = archive_errno(reader.a);
        if (err <= 0 || err == EILSEQ) reader.damaged(archive);  // EILSEQ: libarchive's "unrecognised format"
        reader.fail(archive.string());
    }
    // Declared after the reader, so when an exception leaves this function the writers are stopped
    // and joined before the reader is freed.
    Writers writers(writer_threads());
    LastFolder last;
    for (;;) {
        // The stop event is tested before each member, the first one included.
        if (stop && stop->is_set()) throw Cancelled();
        interruption::check();
        writers.check();
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) reader.damaged(archive);
        extract_member(reader, entry, root, archive, writers, last);
    }
    // Needed before returning: the destructor of Writers throws away what is still queued, and a
    // late write error would go unreported.
    writers.finish();
}

std::string staging_name() { return posix::random_name("orvane-payload-", 8, posix::LOWER_CASE_NAME_CHARS); }

// The staging folder's path must still lead to the folder that was made: the payload is read from
// there by path once the unpack is done.
void check_still_ours(const posix::PrivateFolder& folder) {
    if (!folder.path_is_ours())
        throw OSError(EPERM, "the staging folder " + text_forms::quoted(folder.path().string()) +
                                 " was moved or replaced while the installer used it");
}

}  // namespace

// In order of preference: with several of them in one folder, find_payload_archive() takes the
// plain tar first.
const std::vector<std::string> ARCHIVE_NAMES{"payload.tar", "payload.tar.gz", "payload.tar.xz"};

// The folders to search, best first. A compiled installer looks only beside its base folder;
// otherwise the folder of the started program, with links resolved, comes first and the working
// folder last.
std::vector<fs::path> payload_candidates(std::optional<fs::path> argv0, std::optional<bool> compiled,
                                         std::optional<fs::path> base) {
    fs::path base_payload = (base ? *base : base_folder()) / "payload";
    if (compiled.value_or(is_compiled())) return {base_payload};
    fs::path start = argv0 ? *argv0 : fs::path("/proc/self/exe");
    fs::path start_folder = real_path(start).parent_path();
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return {start_folder / "payload", base_payload, cwd / "payload"};
}

// A candidate counts only when the app's executable is in it, so a "payload" folder without one is
// passed over. No list means the default candidates, while an empty list finds nothing.
std::optional<fs::path> find_payload(std::optional<std::vector<fs::path>> candidates, platform::Platform platform) {
    auto list = candidates ? *candidates : payload_candidates();
    for (const auto& c : list) {
        if (is_regular_following(routine::payload_exe(c, platform))) return c;
    }
    return std::nullopt;
}

std::optional<fs::path> find_payload_archive(std::optional<std::vector<fs::path>> candidates) {
    auto list = candidates ? *candidates : payload_candidates();
    for (const auto& c : list) {
        for (const auto& name : ARCHIVE_NAMES) {
            // The archives are looked for beside the payload folder, not in it: "/x/payload" leads
            // to "/x/payload.tar". All names are tried for one candidate before the next.
            fs::path p = c.parent_path() / name;
            if (is_regular_following(p)) return p;
        }
    }
    return std::nullopt;
}

UnpackedPayload::UnpackedPayload(fs::path archive, UnpackOptions options)
    : archive_(std::move(archive)), options_(std::move(options)) {}

UnpackedPayload::~UnpackedPayload() {
    // A destructor must not throw, so a failure while cleaning up is dropped here.
    try {
        leave();
    } catch (...) {}
}

// Makes the staging folder, unpacks into its "payload" subfolder and gives that path, valid until
// leave(). On failure the folder is released before the exception goes on, so the caller has
// nothing to undo.
fs::path UnpackedPayload::enter() {
    if (entered_) throw std::logic_error("the unpack scope is entered once");
    entered_ = true;
    // Made absolute so that a later change of the working folder cannot turn the path elsewhere.
    fs::path parent = fs::absolute(options_.parent ? *options_.parent : system_temp());
    folder_ = std::make_unique<posix::PrivateFolder>(parent, staging_name, "cannot create the staging folder");
    fs::path staging = folder_->path();
    staging_ = staging;
    try {
        // Runs while the folder is still empty, and the emptiness test follows it, so anything put
        // there up to that point stops the unpack.
        if (options_.secure) options_.secure(staging);
        if (!posix::list_names(folder_->fd(), staging).empty())
            throw OSError(ENOTEMPTY, t("installer.errors.staging_not_empty", {{"folder", staging}}));
        fs::path payload = staging / "payload";
        if (::mkdirat(folder_->fd(), "payload", 0700) != 0) posix::throw_errno(errno, payload.string());
        Fd root = posix::open_folder_at(folder_->fd(), "payload");
        if (!root) posix::throw_errno(errno, payload.string());
        unpack(archive_, root.get(), options_.stop);
        // The folder is closed to other users with 0700 while it is filled and opened for reading
        // only once the unpack has succeeded.
        if (::fchmod(root.get(), 0755) != 0) posix::throw_errno(errno, payload.string());
        check_still_ours(*folder_);
        return payload;
    } catch (...) {
        release();
        throw;
    }
}

// May be called more than once: after the first call there is no folder left to release.
void UnpackedPayload::leave() { release(); }

void UnpackedPayload::release() noexcept {
    if (!folder_) return;
    // Copied because the folder object is gone by the time the warning needs its path.
    const fs::path staging = folder_->path();
    // The unpacked runtime is hundreds of files.
    const bool gone = folder_->remove(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    folder_.reset();
    staging_.reset();
    if (!gone && options_.log) {
        struct stat st {};
        if (::lstat(staging.c_str(), &st) == 0)
            options_.log->warn("could not remove " + staging.string() + "; the next run of the installer removes it");
    }
}

// Tries up to `attempts` times and pauses only between tries: 3 attempts pause twice, and 0
// attempts give false at once. A path that does not exist counts as removed.
bool remove_tree(const fs::path& path, Log* log, int attempts, double pause, const std::function<void(double)>& sleep) {
    for (int i = 0; i < attempts; ++i) {
        if (i > 0) {
            if (sleep)
                sleep(pause);
            else
                std::this_thread::sleep_for(std::chrono::duration<double>(pause));
        }
        (void)posix::remove_tree(path, {.unlock = true});
        struct stat st {};
        // The path being gone decides, not the result of the removal; an lstat that fails for
        // another reason counts as still there.
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
    }
    if (log) log->warn("could not remove " + path.string() + "; the next run of the installer removes it");
    return false;
}

LazyPayload::LazyPayload(fs::path archive, Log& log, std::optional<fs::path> parent, SecureFn secure)
    : archive_(std::move(archive)),
      log_(log),
      parent_(std::move(parent)),
      secure_(std::move(secure)),
      _stop(std::make_shared<StopEvent>()) {}

LazyPayload::~LazyPayload() {
    try {
        close();
    } catch (...) {}
}

void LazyPayload::start() {
    {
        // Only the first call gets past the flag, so there is one thread however often start() is
        // called.
        std::lock_guard<std::mutex> lock(mu_);
        if (started_) return;
        started_ = true;
    }
    log_.info("Unpacking the app files from " + archive_.string() + " in the background ...");
    _thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "ov-unpack");
        _work();
        std::lock_guard<std::mutex> lock(mu_);
        // Set after _work() has stored its path or error, and under the mutex; that order lets
        // get() read both without a lock once wait_done() has returned.
        done_ = true;
        done_cv_.notify_all();
    });
}

// Runs on the background thread and keeps any exception for get(), since one leaving a thread
// would end the program.
void LazyPayload::_work() {
    auto t0 = std::chrono::steady_clock::now();
    try {
        _cm = std::make_unique<UnpackedPayload>(archive_, UnpackOptions{parent_, secure_, _stop, &log_});
        _path = _cm->enter();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", secs);
        log_.info(std::string("Unpacked the app files in ") + buf + " s.");
    } catch (...) {
        _path.reset();
        _error = std::current_exception();
    }
}

void LazyPayload::wait_done() {
    std::unique_lock<std::mutex> lock(mu_);
    // Without a start nothing will ever set done_, so waiting would not end.
    if (!started_) return;
    done_cv_.wait(lock, [this] { return done_; });
}

// Waits for the unpack and gives the payload folder. A failure is kept, so each call reports it
// again.
fs::path LazyPayload::get() {
    wait_done();
    if (_error || !_path) {
        std::string error;
        if (_error) {
            try {
                // Rethrown only to sort it by type: an interruption goes on unchanged, and its
                // handler must stand before the general one. Other errors become one message that
                // names the archive.
                std::rethrow_exception(_error);
            } catch (const Interrupted&) {
                throw;
            } catch (const std::exception& e) {
                error = e.what();
            } catch (...) {
                error = "unknown error";
            }
        }
        throw OSError(EIO, t("installer.errors.cannot_unpack", {{"archive", archive_}, {"error", error}}));
    }
    return *_path;
}

// The order matters: ask for a stop, wait, join, and only then remove the folder, so nothing is
// still writing into it. A second call finds _cm empty and removes nothing.
void LazyPayload::close() {
    _stop->set();
    wait_done();
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Joining under the lock cannot block the worker: wait_done() returned only after it had
        // set done_ and let go of the mutex, which it does not take again. The id test keeps a
        // thread from joining itself.
        if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
    }
    if (_cm) {
        auto cm = std::move(_cm);
        cm->leave();
    }
}

}  // namespace orvane::install::installer_main
