#pragma once
// Stand-ins for what elevation reads of the machine: a table of file statuses and the message of the
// elevation error a call raises.
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/install/elevate/base.hpp"

namespace orvane::testing {

using orvane::install::elevate::FileStatus;
using orvane::install::elevate::StatFn;

inline FileStatus root_file(mode_t perms = 0755) { return FileStatus{static_cast<mode_t>(S_IFREG | perms), 0}; }

// A stat over a fixed table; a path outside it fails with ENOENT, one mapped to an errno with that error.
class FakeStat {
public:
    FakeStat& file(const std::string& path, FileStatus st) {
        files_[path] = st;
        return *this;
    }
    FakeStat& fails(const std::string& path, int err) {
        errors_[path] = err;
        return *this;
    }
    // Trusted pkexec, sudo and env in /usr/bin, as many machines have them.
    static FakeStat standard_tools(bool pkexec = true, bool sudo = true, bool env = true) {
        FakeStat s;
        if (pkexec) s.file("/usr/bin/pkexec", root_file(04755));
        if (sudo) s.file("/usr/bin/sudo", root_file(04755));
        if (env) s.file("/usr/bin/env", root_file());
        return s;
    }
    // A symbolic link of `owner` at `path`, to a file of status `target`.
    FakeStat& link(const std::string& path, FileStatus target, uid_t owner = 0) {
        files_[path] = target;
        links_[path] = FileStatus{static_cast<mode_t>(S_IFLNK | 0777), owner};
        return *this;
    }
    // The status following links (stat).
    StatFn fn() const { return query(false); }
    // The status of the name itself (lstat).
    StatFn lfn() const { return query(true); }

private:
    StatFn query(bool own) const {
        return [files = files_, errors = errors_, links = links_, own](const std::string& path) {
            if (auto e = errors.find(path); e != errors.end())
                throw std::system_error(e->second, std::generic_category(), path);
            if (auto l = links.find(path); own && l != links.end()) return l->second;
            auto it = files.find(path);
            if (it == files.end()) throw std::system_error(ENOENT, std::generic_category(), path);
            return it->second;
        };
    }

    std::map<std::string, FileStatus> files_;
    std::map<std::string, FileStatus> links_;
    std::map<std::string, int> errors_;
};

// The message of the ElevationError `fn` raises; "(no error)" when it raises none.
inline std::string elevation_refusal(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ElevationError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace orvane::testing
