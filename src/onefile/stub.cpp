// The start of the single-file installer: unpacks the files this program carries into a new private
// folder "orvane-installer-<pid>-<time>-<random>" in a temporary folder that only root and the running
// user can change, checks them, runs the installer's entry from there through the folder's descriptor
// and removes the folder when the entry ends. Links nothing beyond the C library at run time, so it
// starts on a base system.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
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
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "onefile/frames.hpp"
#include "onefile/index.hpp"
#include "orvane/install/temp_trust.hpp"
#include "orvane/posix/ending_signals.hpp"
#include "orvane/posix/io.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/private_folder.hpp"
#include "orvane/posix/tree.hpp"
#include "orvane/posix/unique_fd.hpp"

extern char** environ;

namespace {

namespace of = orvane::onefile;
namespace posix = orvane::posix;
using of::Entry;
using posix::UniqueFd;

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

using posix::ending_signals;
// Ignored, so that a write to a closed pipe or past the file size limit fails and is reported.
constexpr int IGNORED[] = {SIGPIPE, SIGXFSZ};
struct sigaction g_ignored_before[2];

void set_up_signals() {
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    for (int s : ending_signals()) ::sigaction(s, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    for (int i = 0; i < 2; ++i) ::sigaction(IGNORED[i], &ign, &g_ignored_before[i]);
}

// What the entry starts with: the default for the signals handled here, and what the caller had for
// the two ignored ones.
void restore_signals() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : ending_signals()) ::sigaction(s, &dfl, nullptr);
    for (int i = 0; i < 2; ++i) ::sigaction(IGNORED[i], &g_ignored_before[i], nullptr);
}

// The unpack stopped for an ending signal.
struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("interrupted") {}
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }
[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

void check_stop() {
    if (g_stop) throw Stopped();
}

// The message of a failure: the descriptor helpers' filesystem errors read "<what> <path>: <reason>".
std::string describe(const std::exception& e) {
    const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e);
    if (!fe) return e.what();
    std::string what = fe->what();
    const std::string prefix = "filesystem error: ";
    const std::string suffix = ": " + fe->code().message() + " [" + fe->path1().string() + "]";
    if (what.rfind(prefix, 0) == 0 && what.size() >= prefix.size() + suffix.size() &&
        what.compare(what.size() - suffix.size(), suffix.size(), suffix) == 0)
        what = what.substr(prefix.size(), what.size() - prefix.size() - suffix.size());
    return what + " " + fe->path1().string() + ": " + fe->code().message();
}

void read_self(int fd, void* buf, std::size_t n, std::uint64_t off) {
    if (!posix::read_all_at(fd, buf, n, static_cast<off_t>(off), "the installer file")) fail(of::damaged());
}

// The folder of a relative path's parent, opened step by step below `root` without following links.
UniqueFd open_parent(int root, const std::string& path, std::string& leaf) {
    UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            leaf = path.substr(start);
            return cur;
        }
        const std::string part = path.substr(start, slash - start);
        UniqueFd next = posix::open_folder_at(cur.get(), part.c_str());
        if (!next) fail_errno("cannot open " + path.substr(0, slash));
        cur = std::move(next);
        start = slash + 1;
    }
}

UniqueFd create_file(int root, const Entry& e) {
    std::string leaf;
    UniqueFd dir = open_parent(root, e.path, leaf);
    UniqueFd out = posix::create_new_at(dir.get(), leaf.c_str(), 0600);
    if (!out) fail_errno("cannot create " + e.path);
    return out;
}

void finish_file(int fd, const Entry& e) {
    if (::fchmod(fd, e.mode & 0755) != 0) fail_errno("cannot set the mode of " + e.path);
}

// A file unpacked as one stream: stored as it is, or as frames whose sizes are not all known.
void unpack_file(int self, int root, const Entry& e) {
    UniqueFd out = create_file(root, e);
    SHA256_CTX sha;
    SHA256_Init(&sha);
    std::uint64_t written = 0;
    std::vector<unsigned char> in(1 << 17), buf(ZSTD_DStreamOutSize());
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> z(e.raw ? nullptr : ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!e.raw && !z) fail("out of memory");
    auto put = [&](const unsigned char* p, std::size_t n) {
        SHA256_Update(&sha, p, n);
        posix::write_all(out.get(), std::string_view(reinterpret_cast<const char*>(p), n), e.path);
        written += n;
    };
    std::uint64_t done = 0;
    while (done < e.stored) {
        check_stop();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), e.stored - done));
        read_self(self, in.data(), n, e.offset + done);
        done += n;
        if (e.raw) {
            put(in.data(), n);
            continue;
        }
        ZSTD_inBuffer zin{in.data(), n, 0};
        while (zin.pos < zin.size) {
            ZSTD_outBuffer zout{buf.data(), buf.size(), 0};
            if (ZSTD_isError(ZSTD_decompressStream(z.get(), &zout, &zin))) fail(of::damaged(e.path));
            put(buf.data(), zout.pos);
        }
    }
    // Flush what the frame still holds.
    for (std::size_t got = 1; z && got != 0;) {
        ZSTD_inBuffer zin{nullptr, 0, 0};
        ZSTD_outBuffer zout{buf.data(), buf.size(), 0};
        if (ZSTD_isError(ZSTD_decompressStream(z.get(), &zout, &zin))) fail(of::damaged(e.path));
        put(buf.data(), zout.pos);
        got = zout.pos;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &sha);
    if (written != e.size || of::hex(digest, sizeof digest) != e.sha256) fail(of::damaged(e.path));
    finish_file(out.get(), e);
}

// A file stored in frames that each say their size and have their own digest: workers decode, check and
// write its frames at once, each into its place; the one that writes the last checks and closes the file.
struct Framed {
    const Entry* e = nullptr;
    UniqueFd out;
    std::vector<of::Frame> frames;
    std::atomic<std::size_t> left{0};  // frames not written yet
};

void decode_frame(Framed& f, std::size_t i, ZSTD_DCtx* z, std::vector<unsigned char>& out) {
    const of::Frame& fr = f.frames[i];
    if (!of::decode_frame(fr, z, out)) fail(of::damaged(f.e->path));
    posix::write_all_at(f.out.get(), std::string_view(reinterpret_cast<const char*>(out.data()), fr.size),
                        static_cast<off_t>(fr.at), f.e->path);
    if (f.left.fetch_sub(1) != 1) return;
    struct stat st {};
    if (::fstat(f.out.get(), &st) != 0) fail_errno("cannot check " + f.e->path);
    if (static_cast<std::uint64_t>(st.st_size) != f.e->size) fail(of::damaged(f.e->path));
    finish_file(f.out.get(), *f.e);
    f.out.reset();
}

// Runs `job(i)` for every i below `count` on up to MAX_WORKERS threads; the first failure stops the rest
// and is thrown here, and so does an ending signal.
template <typename Job>
void run_parallel(std::size_t count, Job job) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex first_lock;
    std::exception_ptr first;
    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count || failed.load()) return;
            try {
                check_stop();
                job(i);
            } catch (...) {
                std::lock_guard<std::mutex> hold(first_lock);
                if (!first) first = std::current_exception();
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
    if (first) std::rethrow_exception(first);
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
        std::vector<of::Frame> frames;
        if (!data || !of::split_frames(data, e, MAX_FRAME, frames)) return;
        auto f = std::make_unique<Framed>();
        f->e = &e;
        f->frames = std::move(frames);
        f->left = f->frames.size();
        f->out = create_file(root, e);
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

void unpack(int self, const std::vector<Entry>& entries, int root) {
    std::vector<const Entry*> files;
    for (const auto& e : entries) {
        check_stop();
        if (of::is_lazy(e)) continue;
        if (e.folder) {
            std::string leaf;
            UniqueFd dir = open_parent(root, e.path, leaf);
            if (::mkdirat(dir.get(), leaf.c_str(), 0700) != 0) fail_errno("cannot create " + e.path);
            continue;
        }
        files.push_back(&e);
    }
    std::stable_sort(files.begin(), files.end(), [](const Entry* a, const Entry* b) { return a->size > b->size; });
    unpack_files(self, root, files);
    // Folder modes last, so nothing could be added to them while they were open to the owner only; the
    // owner keeps every right, so that the installer can read them and the folder can be removed.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!it->folder) continue;
        std::string leaf;
        UniqueFd dir = open_parent(root, it->path, leaf);
        UniqueFd sub = posix::open_folder_at(dir.get(), leaf.c_str());
        if (!sub || ::fchmod(sub.get(), (it->mode & 0755) | 0700) != 0)
            fail_errno("cannot set the mode of " + it->path);
    }
}

// What the folder holds now must be exactly what was unpacked: the same names, kinds, sizes and owner.
void check_unpacked(int root, const std::string& prefix, const std::map<std::string, const Entry*>& want,
                    std::size_t& seen) {
    for (const auto& n : posix::list_names(root, prefix.empty() ? "the unpack folder" : prefix)) {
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
            UniqueFd sub = posix::open_folder_at(root, n.c_str());
            if (!sub) fail_errno("cannot check " + rel);
            check_unpacked(sub.get(), rel, want, seen);
        }
    }
}

// The size of the start-up program alone: where its ELF image ends.
std::uint64_t bare_size(int self) {
    Elf64_Ehdr h{};
    if (!posix::read_all_at(self, &h, sizeof h, 0, "the installer file") ||
        std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64)
        return 0;
    std::uint64_t end = h.e_shoff + std::uint64_t{h.e_shnum} * h.e_shentsize;
    for (unsigned i = 0; i < h.e_phnum && i < 256; ++i) {
        Elf64_Phdr ph{};
        if (!posix::read_all_at(self, &ph, sizeof ph, static_cast<off_t>(h.e_phoff + std::uint64_t{i} * sizeof ph),
                                "the installer file"))
            break;
        end = std::max<std::uint64_t>(end, ph.p_offset + ph.p_filesz);
    }
    return end;
}

std::vector<Entry> read_index(int self) {
    struct stat st {};
    if (::fstat(self, &st) != 0) fail_errno("cannot read the installer file");
    return of::read_index(
               static_cast<std::uint64_t>(st.st_size),
               [self](void* buf, std::size_t n, std::uint64_t off) { read_self(self, buf, n, off); }, bare_size(self))
        .entries;
}

std::string self_path() {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) fail_errno("cannot find the installer file");
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

struct Candidate {
    std::string path;
    bool from_tmpdir = false;
};

// The folders that may hold the unpack folder, in order of preference.
std::vector<Candidate> candidate_parents(const std::string& self) {
    std::vector<Candidate> out;
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && tmpdir[0] == '/') out.push_back({tmpdir, true});
    for (const char* p : {"/tmp", "/var/tmp"}) out.push_back({p});
    const std::size_t slash = self.rfind('/');
    if (slash != std::string::npos && slash > 0) out.push_back({self.substr(0, slash)});
    std::vector<Candidate> unique;
    std::set<std::string> seen;
    for (auto& c : out) {
        while (c.path.size() > 1 && c.path.back() == '/') c.path.pop_back();
        if (seen.insert(c.path).second) unique.push_back(std::move(c));
    }
    return unique;
}

// Checks the unpacked entry through the folder's descriptor; gives whether it is a script, which needs
// the folder open to run.
bool check_entry(int root, const Entry& want) {
    UniqueFd fd(::openat(root, ENTRY, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) fail_errno("cannot check the installer");
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || static_cast<std::uint64_t>(st.st_size) != want.size)
        fail("the unpacked file " + std::string(ENTRY) + " is not what the installer carries");
    char head[2] = {};
    return posix::read_all_at(fd.get(), head, sizeof head, 0, ENTRY) && head[0] == '#' && head[1] == '!';
}

// Runs the entry, started through the folder's descriptor so that no other program can take its place;
// its wait status, or -errno when it could not be started at all.
int run_entry(int root, bool script, char** argv, const std::string& self, int me) {
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) fail_errno("cannot start the installer");
    sigset_t all, old;
    sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &old);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        fail_errno("cannot start the installer");
    }
    if (pid == 0) {
        restore_signals();
        ::sigprocmask(SIG_SETMASK, &old, nullptr);
        ::close(pipefd[0]);
        ::setenv(PROGRAM_ENV, self.c_str(), 1);
        // The single file stays open for the entry, which takes the payload from it when it needs it.
        if (::fcntl(me, F_SETFD, 0) == 0) ::setenv(of::FD_ENV, std::to_string(me).c_str(), 1);
        // A script's interpreter opens it as /dev/fd/<folder>/<entry>.
        if (script) (void)::fcntl(root, F_SETFD, 0);
        ::syscall(SYS_execveat, root, ENTRY, argv, environ, AT_SYMLINK_NOFOLLOW);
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

// getrandom rather than std::random_device, which would need a newer C library.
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

std::string folder_name() {
    return std::string(PROG) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(static_cast<long long>(std::time(nullptr))) + "-" + random_tail();
}

}  // namespace

int main(int argc, char** argv) {
    (void)argc;
    set_up_signals();
    int status = 0;
    try {
        const std::string self = self_path();
        UniqueFd me(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        if (!me) fail_errno("cannot read the installer file");
        const std::vector<Entry> entries = read_index(me.get());
        std::map<std::string, const Entry*> want;
        for (const auto& e : entries)
            if (!of::is_lazy(e)) want[e.path] = &e;
        if (!want.count(ENTRY) || want[ENTRY]->folder) fail("the installer file carries no installer");
        if (!(want[ENTRY]->mode & 0100)) fail(of::damaged(ENTRY));

        bool ran = false;
        std::vector<std::string> tried;
        for (const auto& parent : candidate_parents(self)) {
            check_stop();
            std::string why;
            std::filesystem::path real;
            UniqueFd pfd = orvane::install::temp_trust::open_trusted(parent.path, ::geteuid(), why, &real);
            if (!pfd) {
                if (parent.from_tmpdir)
                    std::fprintf(stderr, "%s: not unpacking into TMPDIR %s: %s\n", PROG, parent.path.c_str(),
                                 why.c_str());
                tried.push_back(parent.path + " (" + why + ")");
                continue;
            }
            struct statvfs vfs {};
            if (::fstatvfs(pfd.get(), &vfs) == 0 && (vfs.f_flag & ST_NOEXEC)) {
                tried.push_back(parent.path + " (it may not run programs)");
                continue;
            }
            std::unique_ptr<posix::PrivateFolder> folder;
            try {
                folder = std::make_unique<posix::PrivateFolder>(std::move(pfd), real, folder_name,
                                                                "cannot make the unpack folder in");
            } catch (const std::filesystem::filesystem_error& e) {
                tried.push_back(parent.path + " (" + e.code().message() + ")");
                continue;
            }
            struct Remove {
                posix::PrivateFolder& f;
                ~Remove() { f.remove(MAX_WORKERS); }
            } remove_at_end{*folder};
            unpack(me.get(), entries, folder->fd());
            std::size_t seen = 0;
            check_unpacked(folder->fd(), "", want, seen);
            if (seen != want.size()) fail("the unpacked files are incomplete");
            const bool script = check_entry(folder->fd(), *want[ENTRY]);
            check_stop();
            status = run_entry(folder->fd(), script, argv, self, me.get());
            if (status == -EACCES || status == -EPERM) {
                tried.push_back(parent.path + " (the installer cannot be started there: " + std::strerror(-status) +
                                ")");
                continue;
            }
            if (status < 0) {
                errno = -status;
                fail_errno("cannot start the installer");
            }
            ran = true;
            break;
        }
        if (!ran) {
            std::string list;
            for (const auto& t : tried) list += (list.empty() ? "" : ", ") + t;
            fail("no folder to unpack it into: tried " + list +
                 "; set TMPDIR to a folder that only you or root can change and that may run programs");
        }
    } catch (const std::exception& e) {
        const int sig = g_stop;
        if (sig)
            std::fprintf(stderr, "%s: cannot unpack the installer: interrupted (%s)\n", PROG, ::strsignal(sig));
        else
            std::fprintf(stderr, "%s: cannot unpack the installer: %s\n", PROG, describe(e).c_str());
        if (sig) {
            ::signal(sig, SIG_DFL);
            ::raise(sig);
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
