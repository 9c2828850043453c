// The leftover tidy-up against hostile neighbours, for run.sh:
//   leftovers_driver hog FILE N         maps FILE N times (mappings that cannot merge), says "ready" on
//                                       standard output and waits to be killed
//   leftovers_driver tidy SCAN [whole|deep]
//                                       the tidy-up of SCAN as a payload and onefile scan folder, with the
//                                       bounded listing of the found folders (or, with "whole", the listing
//                                       that keeps every process's every path; with "deep", the names of a
//                                       chain as this run's own unpack folder's); prints its log lines
//   leftovers_driver chain DIR N        a chain of N folders "d" below DIR, with the file orvane-installer
//                                       at the bottom
//   leftovers_driver unchain DIR        removes such a chain below DIR, moving the rest of it up one level
//                                       at a time (what a failed tidy-up left of it)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "orvane/install/leftovers/cleanup.hpp"
#include "orvane/install/routine/log.hpp"

namespace lo = orvane::install::leftovers;

namespace {

int hog(const char* file, long n) {
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::perror(file), 1;
    const long page = ::sysconf(_SC_PAGESIZE);
    // Every other page of a reserved range, so that no two mappings touch and the kernel keeps each.
    char* base = static_cast<char*>(::mmap(nullptr, 2 * page * n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED) return std::perror("mmap"), 1;
    ::munmap(base, 2 * page * n);
    for (long i = 0; i < n; ++i) {
        if (::mmap(base + 2 * page * i, page, PROT_READ, MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0) == MAP_FAILED)
            return std::fprintf(stderr, "mapping %ld: ", i), std::perror("mmap"), 1;
    }
    std::cout << "ready" << std::endl;
    for (;;) ::pause();
}

int tidy(const char* scan, const std::string& how) {
    orvane::install::routine::Log log(orvane::install::routine::Log::NoFile{},
                                      [](const std::string& line) { std::cout << line << "\n"; });
    lo::CleanOptions options;
    options.owner_ok = [](const lo::Leftover&, const lo::FolderStatus&) { return true; };
    if (how == "whole") options.processes = [] { return lo::linux_open_paths(); };
    if (how == "deep") options.reference = std::vector<std::string>{"d", "orvane-installer"};
    const auto t0 = std::chrono::steady_clock::now();
    const auto removed = lo::clean(log, lo::Roots{{scan}, {scan}, {}, {}, {}}, options);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << "removed " << removed.size() << " in " << took << " s" << std::endl;
    return 0;
}

int chain(const char* dir, long n) {
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (long i = 0; fd >= 0 && i < n; ++i) {
        const int next = ::mkdirat(fd, "d", 0700) == 0 ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return std::perror(dir), 1;
    const int f = ::openat(fd, "orvane-installer", O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
    if (f < 0) return std::perror("orvane-installer"), 1;
    ::close(f);
    ::close(fd);
    return 0;
}

int unchain(const char* dir) {
    const int top = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) return std::perror(dir), 1;
    for (;;) {
        const int c = ::openat(top, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (c < 0) break;
        const bool more = ::renameat(c, "d", top, "d.next") == 0;
        (void)::unlinkat(c, "orvane-installer", 0);
        ::close(c);
        if (::unlinkat(top, "d", AT_REMOVEDIR) != 0 || !more || ::renameat(top, "d.next", top, "d") != 0) break;
    }
    ::close(top);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "hog" && argc == 4) return hog(argv[2], std::atol(argv[3]));
    if (cmd == "tidy" && (argc == 3 || argc == 4)) return tidy(argv[2], argc == 4 ? argv[3] : "");
    if (cmd == "chain" && argc == 4) return chain(argv[2], std::atol(argv[3]));
    if (cmd == "unchain" && argc == 3) return unchain(argv[2]);
    std::cerr << "usage: leftovers_driver hog FILE N | tidy SCAN [whole|deep] | chain DIR N | unchain DIR\n";
    return 2;
}
