// The start of the single-file installer: unpacks the files this program carries into a new private
// folder "orvane-installer-<pid>-<time>-<random>" in the temporary folder, checks them, runs the
// installer's entry from there and removes the folder when the entry ends. Links nothing beyond the C
// library at run time, so it starts on a base system.
#include <dirent.h>
#include <fcntl.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "onefile/format.hpp"

namespace {

using orvane::onefile::Entry;

constexpr const char* PROG = "orvane-installer";
constexpr const char* ENTRY = "orvane-installer";
constexpr const char* PROGRAM_ENV = "ORVANE_ONEFILE_PROGRAM";
constexpr std::size_t MAX_WORKERS = 16;
// Frames larger than this are decoded as a stream, so that a worker never holds more than this at once.
constexpr std::uint64_t MAX_FRAME = 8u << 20;

volatile sig_atomic_t g_stop = 0;   // an ending signal arrived before the entry ran
volatile sig_atomic_t g_child = 0;  // the entry's process id while it runs

void on_signal(int sig, siginfo_t* info, void*) {
    const pid_t child = g_child;
    if (child > 0) {
        // The terminal signals the whole group, the entry included; what another process sent goes on.
        if (info && (info->si_code == SI_USER || info->si_code == SI_QUEUE)) ::kill(child, sig);
        return;
    }
    g_stop = sig;
}

struct Failure {
    std::string what;
};

[[noreturn]] void fail(const std::string& what) { throw Failure{what}; }
[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

void check_stop() {
    if (g_stop) fail("interrupted");
}

void read_at(int fd, void* buf, std::size_t n, std::uint64_t off) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail_errno("cannot read the installer file");
        if (r == 0) fail("the installer file is cut short");
        p += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<std::uint64_t>(r);
    }
}

void write_all(int fd, const void* buf, std::size_t n, const std::string& path) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) fail_errno("cannot write " + path);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

std::string hex(const unsigned char* d, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

// The folder of a relative path's parent, opened step by step below `root` without following links.
Fd open_parent(int root, const std::string& path, std::string& leaf) {
    Fd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            leaf = path.substr(start);
            return cur;
        }
        const std::string part = path.substr(start, slash - start);
        Fd next(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) fail_errno("cannot open " + path.substr(0, slash));
        cur = std::move(next);
        start = slash + 1;
    }
}

void unpack_file(int self, int root, const Entry& e) {
    std::string leaf;
    Fd dir = open_parent(root, e.path, leaf);
    Fd out(::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) fail_errno("cannot create " + e.path);
    SHA256_CTX sha;
    SHA256_Init(&sha);
    std::uint64_t written = 0;
    std::vector<unsigned char> in(1 << 17), buf(ZSTD_DStreamOutSize());
    ZSTD_DCtx* z = e.raw ? nullptr : ZSTD_createDCtx();
    std::uint64_t done = 0;
    try {
        while (done < e.stored) {
            check_stop();
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), e.stored - done));
            read_at(self, in.data(), n, e.offset + done);
            done += n;
            if (e.raw) {
                SHA256_Update(&sha, in.data(), n);
                write_all(out.get(), in.data(), n, e.path);
                written += n;
                continue;
            }
            ZSTD_inBuffer zin{in.data(), n, 0};
            while (zin.pos < zin.size) {
                ZSTD_outBuffer zout{buf.data(), buf.size(), 0};
                const std::size_t rc = ZSTD_decompressStream(z, &zout, &zin);
                if (ZSTD_isError(rc)) fail("the installer file is damaged at " + e.path);
                SHA256_Update(&sha, buf.data(), zout.pos);
                write_all(out.get(), buf.data(), zout.pos, e.path);
                written += zout.pos;
            }
        }
        if (z) {
            // Flush what the frame still holds.
            for (;;) {
                ZSTD_inBuffer zin{nullptr, 0, 0};
                ZSTD_outBuffer zout{buf.data(), buf.size(), 0};
                const std::size_t rc = ZSTD_decompressStream(z, &zout, &zin);
                if (ZSTD_isError(rc)) fail("the installer file is damaged at " + e.path);
                SHA256_Update(&sha, buf.data(), zout.pos);
                write_all(out.get(), buf.data(), zout.pos, e.path);
                written += zout.pos;
                if (zout.pos == 0) break;
            }
        }
    } catch (...) {
        if (z) ZSTD_freeDCtx(z);
        throw;
    }
    if (z) ZSTD_freeDCtx(z);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &sha);
    if (written != e.size || hex(digest, sizeof digest) != e.sha256) fail("the installer file is damaged at " + e.path);
    if (::fchmod(out.get(), e.mode & 0755) != 0) fail_errno("cannot set the mode of " + e.path);
}

void pwrite_all(int fd, const unsigned char* p, std::size_t n, std::uint64_t off, const std::string& path) {
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) fail_errno("cannot write " + path);
        p += w;
        n -= static_cast<std::size_t>(w);
        off += static_cast<std::uint64_t>(w);
    }
}

// A file stored in frames that each say their size and have their own digest: workers decode, check and
// write its frames at once, each into its place; the one that writes the last checks and closes the file.
struct Framed {
    struct Frame {
        const unsigned char* in;
        std::size_t stored;
        std::uint64_t at;  // where its bytes go in the file
        std::size_t size;
        const std::string* sha256;
    };
    const Entry* e = nullptr;
    Fd out;
    std::vector<Frame> frames;
    std::atomic<std::size_t> left{0};  // frames not written yet
};

// The frames of an entry's stored bytes; false when they do not all say a size that adds up to the file's,
// or when their digests are not known.
bool split_frames(const unsigned char* data, const Entry& e, std::vector<Framed::Frame>& frames) {
    std::uint64_t pos = 0, at = 0;
    while (pos < e.stored) {
        const std::size_t left = static_cast<std::size_t>(e.stored - pos);
        const std::size_t n = ZSTD_findFrameCompressedSize(data + pos, left);
        if (ZSTD_isError(n)) return false;
        const unsigned long long size = ZSTD_getFrameContentSize(data + pos, left);
        if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || size > MAX_FRAME ||
            size > e.size - at)
            return false;
        frames.push_back({data + pos, n, at, static_cast<std::size_t>(size), nullptr});
        pos += n;
        at += size;
    }
    if (at != e.size || frames.empty()) return false;
    // A single frame is the whole file, whose digest the index gives.
    if (frames.size() == 1 && e.frame_sha256.empty()) {
        frames[0].sha256 = &e.sha256;
        return true;
    }
    if (e.frame_sha256.size() != frames.size()) return false;
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i].sha256 = &e.frame_sha256[i];
    return true;
}

void create_file(int root, Framed& f) {
    std::string leaf;
    Fd dir = open_parent(root, f.e->path, leaf);
    f.out = Fd(::openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f.out) fail_errno("cannot create " + f.e->path);
}

void decode_frame(Framed& f, std::size_t i, ZSTD_DCtx* z, std::vector<unsigned char>& out) {
    const Framed::Frame& fr = f.frames[i];
    out.resize(std::max<std::size_t>(fr.size, 1));
    const std::size_t n = ZSTD_decompressDCtx(z, out.data(), fr.size, fr.in, fr.stored);
    if (ZSTD_isError(n) || n != fr.size) fail("the installer file is damaged at " + f.e->path);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(out.data(), n, digest);
    if (hex(digest, sizeof digest) != *fr.sha256) fail("the installer file is damaged at " + f.e->path);
    pwrite_all(f.out.get(), out.data(), n, fr.at, f.e->path);
    if (f.left.fetch_sub(1) != 1) return;
    struct stat st {};
    if (::fstat(f.out.get(), &st) != 0) fail_errno("cannot check " + f.e->path);
    if (static_cast<std::uint64_t>(st.st_size) != f.e->size) fail("the installer file is damaged at " + f.e->path);
    if (::fchmod(f.out.get(), f.e->mode & 0755) != 0) fail_errno("cannot set the mode of " + f.e->path);
    f.out = Fd();
}

// The entry names of an open folder; false when it cannot be listed.
bool names_at(int dirfd, std::vector<std::string>& names) {
    const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return false;
    }
    ::rewinddir(d);
    errno = 0;
    while (const dirent* ent = ::readdir(d)) {
        const std::string n = ent->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    const bool ok = errno == 0;
    ::closedir(d);
    return ok;
}

// Runs `job(i)` for every i below `count` on up to MAX_WORKERS threads; the first failure stops the rest
// and is thrown here, and so does an ending signal unless the work is not `stoppable`.
template <typename Job>
void run_parallel(std::size_t count, Job job, bool stoppable = true) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex first_lock;
    std::optional<Failure> first;
    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count || failed.load()) return;
            try {
                if (stoppable) check_stop();
                job(i);
            } catch (const Failure& f) {
                std::lock_guard<std::mutex> hold(first_lock);
                if (!first) first = f;
                failed.store(true);
                return;
            }
        }
    };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t threads = std::min<std::size_t>({cores, MAX_WORKERS, count});
    std::vector<std::thread> workers;
    try {
        for (std::size_t i = 1; i < threads; ++i) workers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones started and this one do the work.
    }
    work();
    for (auto& t : workers) t.join();
    if (first) throw *first;
}

// Everything below `dirfd`, best effort, links never followed and no other file system entered.
void remove_tree_below(int dirfd, dev_t dev) {
    std::vector<std::string> names;
    (void)names_at(dirfd, names);
    for (const auto& n : names) {
        struct stat st {};
        if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) && st.st_dev == dev) {
            Fd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub) remove_tree_below(sub.get(), dev);
            ::unlinkat(dirfd, n.c_str(), AT_REMOVEDIR);
        } else if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(dirfd, n.c_str(), 0);
        }
    }
}

// The files below `dirfd` with the open folder each lies in, and their sizes.
struct Unlink {
    std::shared_ptr<Fd> dir;
    std::string name;
    off_t size;
};
void find_files(const std::shared_ptr<Fd>& dir, dev_t dev, std::vector<Unlink>& out) {
    std::vector<std::string> names;
    (void)names_at(dir->get(), names);
    for (const auto& n : names) {
        struct stat st {};
        if (::fstatat(dir->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            out.push_back({dir, n, st.st_size});
        } else if (st.st_dev == dev) {
            auto sub =
                std::make_shared<Fd>(::openat(dir->get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (*sub) find_files(sub, dev, out);
        }
    }
}

// Removing a large file takes as long as freeing its pages: the files go on several threads at once, the
// biggest first, then the folders.
void remove_below(int dirfd, dev_t dev) {
    std::vector<Unlink> files;
    auto top = std::make_shared<Fd>(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (*top) find_files(top, dev, files);
    std::stable_sort(files.begin(), files.end(), [](const Unlink& a, const Unlink& b) { return a.size > b.size; });
    try {
        run_parallel(
            files.size(), [&](std::size_t i) { ::unlinkat(files[i].dir->get(), files[i].name.c_str(), 0); }, false);
    } catch (const Failure&) {
        // Only the sequential pass below is left to do it.
    }
    files.clear();
    remove_tree_below(dirfd, dev);
}

// One private unpack folder, removed when this object ends.
class UnpackFolder {
public:
    UnpackFolder(Fd parent, std::string parent_path, std::string name, Fd root)
        : parent_(std::move(parent)),
          parent_path_(std::move(parent_path)),
          name_(std::move(name)),
          root_(std::move(root)) {
        struct stat st {};
        if (::fstat(root_.get(), &st) != 0) fail_errno("cannot inspect the unpack folder");
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
    ~UnpackFolder() { remove(); }
    UnpackFolder(const UnpackFolder&) = delete;
    UnpackFolder& operator=(const UnpackFolder&) = delete;

    int fd() const { return root_.get(); }
    std::string path() const { return parent_path_ + "/" + name_; }

    void remove() {
        if (!root_) return;
        remove_below(root_.get(), dev_);
        struct stat st {};
        if (::fstatat(parent_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
            st.st_ino == ino_)
            ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
        root_ = Fd();
    }

private:
    Fd parent_;
    std::string parent_path_;
    std::string name_;
    Fd root_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

std::string random_tail() {
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[10];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail_errno("no random numbers");
        got += static_cast<std::size_t>(r);
    }
    std::string out;
    for (unsigned char b : bytes) out += chars[b % (sizeof chars - 1)];
    return out;
}

// The folders that may hold the unpack folder, in order of preference.
std::vector<std::string> candidate_parents(const std::string& self) {
    std::vector<std::string> out;
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && tmpdir[0] == '/') out.emplace_back(tmpdir);
    for (const char* p : {"/tmp", "/var/tmp"}) out.emplace_back(p);
    const std::size_t slash = self.rfind('/');
    if (slash != std::string::npos && slash > 0) out.push_back(self.substr(0, slash));
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (auto& p : out) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (seen.insert(p).second) unique.push_back(p);
    }
    return unique;
}

// A new unpack folder in `parent`, or none when the folder cannot hold one that runs programs.
std::unique_ptr<UnpackFolder> make_folder(const std::string& parent) {
    Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pfd) return nullptr;
    struct statvfs vfs {};
    if (::fstatvfs(pfd.get(), &vfs) == 0 && (vfs.f_flag & ST_NOEXEC)) return nullptr;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string name = std::string(PROG) + "-" + std::to_string(::getpid()) + "-" +
                                 std::to_string(static_cast<long long>(std::time(nullptr))) + "-" + random_tail();
        if (::mkdirat(pfd.get(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        Fd root(::openat(pfd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root) return nullptr;
        struct stat st {};
        if (::fstat(root.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
            ::fchmod(root.get(), 0700) != 0) {
            ::unlinkat(pfd.get(), name.c_str(), AT_REMOVEDIR);
            return nullptr;
        }
        return std::make_unique<UnpackFolder>(std::move(pfd), parent, name, std::move(root));
    }
    return nullptr;
}

// The stored bytes of the single file in memory, when it can be mapped; a running program's file cannot
// be written, so the mapping stays as it is.
class Mapping {
public:
    explicit Mapping(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size <= 0) return;
        void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) return;
        data_ = static_cast<const unsigned char*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
    }
    ~Mapping() {
        if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    const unsigned char* at(const Entry& e) const {
        return data_ && e.offset <= size_ && e.stored <= size_ - e.offset ? data_ + e.offset : nullptr;
    }

private:
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// One decoder per worker thread, made when the thread first needs it.
ZSTD_DCtx* thread_decoder() {
    struct Holder {
        ZSTD_DCtx* z = nullptr;
        ~Holder() { ZSTD_freeDCtx(z); }
    };
    thread_local Holder h;
    if (!h.z && !(h.z = ZSTD_createDCtx())) fail("out of memory");
    return h.z;
}

// Files are independent of each other once their folders exist: several workers decode, hash and write
// them at once, the biggest first so that one large file does not start last. A file stored in frames is
// shared out frame by frame; any other file is one piece of work.
void unpack_files(int self, int root, const std::vector<const Entry*>& files) {
    const Mapping map(self);
    // First each file's frames are found and the file is made, then the frames are decoded.
    std::vector<std::unique_ptr<Framed>> framed(files.size());
    run_parallel(files.size(), [&](std::size_t i) {
        const Entry& e = *files[i];
        const unsigned char* data = e.raw ? nullptr : map.at(e);
        std::vector<Framed::Frame> frames;
        if (!data || !split_frames(data, e, frames)) return;
        auto f = std::make_unique<Framed>();
        f->e = &e;
        f->frames = std::move(frames);
        f->left = f->frames.size();
        create_file(root, *f);
        framed[i] = std::move(f);
    });
    struct Job {
        const Entry* whole;  // a file unpacked as a stream, else frame `frame` of `framed`
        Framed* framed;
        std::size_t frame;
    };
    std::vector<Job> jobs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!framed[i]) {
            jobs.push_back({files[i], nullptr, 0});
            continue;
        }
        for (std::size_t k = 0; k < framed[i]->frames.size(); ++k) jobs.push_back({nullptr, framed[i].get(), k});
    }
    run_parallel(jobs.size(), [&](std::size_t i) {
        thread_local std::vector<unsigned char> out;
        const Job& job = jobs[i];
        if (job.whole)
            unpack_file(self, root, *job.whole);
        else
            decode_frame(*job.framed, job.frame, thread_decoder(), out);
    });
}

void unpack(int self, const std::vector<Entry>& entries, const UnpackFolder& folder) {
    std::vector<const Entry*> files;
    for (const auto& e : entries) {
        check_stop();
        if (orvane::onefile::is_lazy(e)) continue;
        if (e.folder) {
            std::string leaf;
            Fd dir = open_parent(folder.fd(), e.path, leaf);
            if (::mkdirat(dir.get(), leaf.c_str(), 0700) != 0) fail_errno("cannot create " + e.path);
            continue;
        }
        files.push_back(&e);
    }
    std::stable_sort(files.begin(), files.end(), [](const Entry* a, const Entry* b) { return a->size > b->size; });
    unpack_files(self, folder.fd(), files);
    // Folder modes last, so nothing could be added to them while they were open to the owner only.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!it->folder) continue;
        std::string leaf;
        Fd dir = open_parent(folder.fd(), it->path, leaf);
        Fd sub(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub || ::fchmod(sub.get(), it->mode & 0755) != 0) fail_errno("cannot set the mode of " + it->path);
    }
}

// What the folder holds now must be exactly what was unpacked: the same names, kinds, sizes and owner.
void check_unpacked(int root, const std::string& prefix, const std::map<std::string, const Entry*>& want,
                    std::size_t& seen) {
    std::vector<std::string> names;
    if (!names_at(root, names)) fail_errno("cannot check the unpacked files");
    for (const auto& n : names) {
        const std::string rel = prefix.empty() ? n : prefix + "/" + n;
        const auto it = want.find(rel);
        if (it == want.end()) fail("unexpected file in the unpack folder: " + rel);
        struct stat st {};
        if (::fstatat(root, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail_errno("cannot check " + rel);
        const Entry& e = *it->second;
        const bool kind_ok = e.folder ? S_ISDIR(st.st_mode) : (S_ISREG(st.st_mode) && st.st_nlink == 1);
        if (!kind_ok || st.st_uid != ::geteuid() || (!e.folder && static_cast<std::uint64_t>(st.st_size) != e.size))
            fail("the unpacked file " + rel + " is not what the installer carries");
        ++seen;
        if (e.folder) {
            Fd sub(::openat(root, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) fail_errno("cannot check " + rel);
            check_unpacked(sub.get(), rel, want, seen);
        }
    }
}

std::vector<Entry> read_index(int self) {
    struct stat st {};
    if (::fstat(self, &st) != 0) fail_errno("cannot read the installer file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < orvane::onefile::TRAILER_SIZE) fail("the installer file carries nothing");
    unsigned char t[orvane::onefile::TRAILER_SIZE];
    read_at(self, t, sizeof t, size - sizeof t);
    if (std::memcmp(t, orvane::onefile::MAGIC, sizeof orvane::onefile::MAGIC) != 0)
        fail("the installer file carries nothing");
    const std::uint64_t off = orvane::onefile::get_u64(t + 8), len = orvane::onefile::get_u64(t + 16);
    if (off > size || len > size - off || len > (64u << 20)) fail("the installer file is damaged");
    std::string text(static_cast<std::size_t>(len), '\0');
    read_at(self, text.data(), text.size(), off);
    auto entries = orvane::onefile::parse_index(text);
    if (!entries) fail("the installer file is damaged");
    for (const auto& e : *entries) {
        if (!e.folder && (e.offset > off || e.stored > off - e.offset)) fail("the installer file is damaged");
    }
    return *entries;
}

std::string self_path() {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) fail_errno("cannot find the installer file");
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// Runs the entry; its wait status, or -errno when it could not be started at all.
int run_entry(const UnpackFolder& folder, char** argv, const std::string& self, int me) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) fail_errno("cannot start the installer");
    const std::string entry = folder.path() + "/" + ENTRY;
    sigset_t all, old;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        fail_errno("cannot start the installer");
    }
    if (pid == 0) {
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(s, &dfl, nullptr);
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        ::close(pipefd[0]);
        ::setenv(PROGRAM_ENV, self.c_str(), 1);
        // The single file stays open for the entry, which takes the payload from it when it needs it.
        if (::fcntl(me, F_SETFD, 0) == 0) ::setenv(orvane::onefile::FD_ENV, std::to_string(me).c_str(), 1);
        ::execv(entry.c_str(), argv);
        const int err = errno;
        (void)!::write(pipefd[1], &err, sizeof err);
        ::_exit(127);
    }
    g_child = pid;
    // An ending signal that came after the last check but before the entry existed goes to it now.
    if (g_stop) ::kill(pid, g_stop);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::close(pipefd[1]);
    int err = 0;
    ssize_t r;
    do r = ::read(pipefd[0], &err, sizeof err);
    while (r < 0 && errno == EINTR);
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    g_child = 0;
    if (r == static_cast<ssize_t>(sizeof err)) return -err;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(s, &sa, nullptr);

    int status = 0;
    try {
        const std::string self = self_path();
        Fd me(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        if (!me) fail_errno("cannot read the installer file");
        const std::vector<Entry> entries = read_index(me.get());
        std::map<std::string, const Entry*> want;
        for (const auto& e : entries)
            if (!orvane::onefile::is_lazy(e)) want[e.path] = &e;
        if (!want.count(ENTRY) || want[ENTRY]->folder) fail("the installer file carries no installer");

        bool ran = false;
        for (const auto& parent : candidate_parents(self)) {
            auto folder = make_folder(parent);
            if (!folder) continue;
            unpack(me.get(), entries, *folder);
            std::size_t seen = 0;
            check_unpacked(folder->fd(), "", want, seen);
            if (seen != want.size()) fail("the unpacked files are incomplete");
            check_stop();
            status = run_entry(*folder, argv, self, me.get());
            if (status == -EACCES || status == -EPERM) continue;  // this folder may not run programs
            if (status < 0) {
                errno = -status;
                fail_errno("cannot start the installer");
            }
            ran = true;
            break;
        }
        if (!ran) fail("no temporary folder allows running the installer; set TMPDIR to a folder that does");
    } catch (const Failure& f) {
        std::fprintf(stderr, "%s: cannot unpack the installer: %s\n", PROG, f.what.c_str());
        if (g_stop) {
            ::signal(g_stop, SIG_DFL);
            ::raise(g_stop);
        }
        return 1;
    }
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
