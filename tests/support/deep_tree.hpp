#pragma once
// Folder trees deeper than any path can name, built and taken apart through descriptors, and a bound on
// the descriptors a test lets the code under test open.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace orvane::testing {

// A private temporary folder in memory where the system has one (tens of thousands of folders come and
// go there in a fraction of the time a disk takes), else under the temporary folder. Deep chains in it
// are the test's to remove with remove_deep_chain.
class ScratchDir {
public:
    ScratchDir() {
        std::error_code ec;
        const bool shm = std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK | X_OK) == 0;
        const std::filesystem::path parent =
            shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
        std::string tmpl = (parent / "orvane-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(tmpl);
    }
    ~ScratchDir() { remove_tree(path_); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// Makes `top` and a chain of `levels` folders named `name` below it (top/d/d/…/d); `at_bottom` is
// called with a descriptor of the deepest one. Throws std::runtime_error.
template <typename Fn>
void make_deep_chain(const std::filesystem::path& top, int levels, Fn&& at_bottom, const char* name = "d") {
    std::filesystem::create_directories(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + top.string());
    for (int i = 0; i < levels; ++i) {
        const int next = ::mkdirat(fd, name, 0700) == 0 ? ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
        ::close(fd);
        if (next < 0) throw std::runtime_error("cannot make level " + std::to_string(i));
        fd = next;
    }
    at_bottom(fd);
    ::close(fd);
}
inline void make_deep_chain(const std::filesystem::path& top, int levels) {
    make_deep_chain(top, levels, [](int) {});
}

// Removes a chain made by make_deep_chain (with files and empty folders beside its links) without walking it: the rest of
// the chain is moved up to the top, one level at a time. Whatever the code under test left, this clears.
inline void remove_deep_chain(const std::filesystem::path& top, const char* name = "d") {
    const int t = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (t < 0) return;
    const std::string next = std::string(name) + ".next";
    for (;;) {
        const int c = ::openat(t, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (c < 0) break;
        const bool more = ::renameat(c, name, t, next.c_str()) == 0;
        if (DIR* d = ::fdopendir(::dup(c))) {
            while (const dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n == "." || n == "..") continue;
                if (::unlinkat(c, n.c_str(), 0) != 0) (void)::unlinkat(c, n.c_str(), AT_REMOVEDIR);
            }
            ::closedir(d);
        }
        ::close(c);
        (void)::unlinkat(t, name, AT_REMOVEDIR);
        if (!more || ::renameat(t, next.c_str(), t, name) != 0) break;
    }
    ::close(t);
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
}

// The descriptors this process has open.
inline int open_descriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
    return n - 1;  // the listing's own
}

// While it lives, this process can open only `headroom` descriptors more than the highest it holds now:
// code that keeps a descriptor per folder level fails with EMFILE in a deep tree.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t headroom) {
        if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) throw std::runtime_error("getrlimit");
        long highest = 2;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::strtol(e.path().filename().c_str(), nullptr, 10));
        rlimit now = old_;
        now.rlim_cur = std::min<rlim_t>(old_.rlim_max, static_cast<rlim_t>(highest) + 1 + headroom);
        if (::setrlimit(RLIMIT_NOFILE, &now) != 0) throw std::runtime_error("setrlimit");
    }
    ~DescriptorLimit() { (void)::setrlimit(RLIMIT_NOFILE, &old_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit old_{};
};

}  // namespace orvane::testing
