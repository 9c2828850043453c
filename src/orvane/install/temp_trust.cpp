/*
 * Decides whether a folder can hold private files by walking to it from the root and testing the
 * owner and mode of each folder on the way. open_trusted() does the walk and hands out the
 * descriptor it tested; untrusted_reason() keeps just the verdict, and settle_tmpdir() acts on it
 * for TMPDIR.
 */
#include "orvane/install/temp_trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvane::install::temp_trust {

namespace fs = std::filesystem;

namespace {

// Why the open folder `fd`, reached as `shown`, is not to be trusted, or empty.
std::string check(int fd, const fs::path& shown, uid_t user) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return shown.string() + " cannot be inspected";
    if (!S_ISDIR(st.st_mode)) return shown.string() + " is not a folder";
    if (st.st_uid != 0 && st.st_uid != user) return shown.string() + " belongs to user " + std::to_string(st.st_uid);
    // In a sticky folder only an entry's owner, the folder's owner or root may rename or remove
    // it: a root-owned folder of mode 1777 passes, 0777 and 0775 do not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return shown.string() + " may be written by others and is not sticky";
    return {};
}

}  // namespace

posix::UniqueFd open_trusted(const fs::path& folder, uid_t user, std::string& why, fs::path* real) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(folder, ec);
    if (ec) {
        why = "it cannot be resolved (" + ec.message() + ")";
        return {};
    }
    // Set before the walk, so it is filled even when a later check fails.
    if (real) *real = resolved;
    fs::path shown = "/";
    posix::UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        why = "/ cannot be opened";
        return {};
    }
    for (const auto& part : resolved.relative_path()) {
        // The parent is tested before its entry is opened, since whoever may write it could swap
        // that entry. The target itself is tested after the loop, as is "/" when it is the target.
        if (std::string bad = check(fd.get(), shown, user); !bad.empty()) {
            why = std::move(bad);
            return {};
        }
        shown /= part;
        // Without following links: what was resolved above and then swapped for a link fails here.
        posix::UniqueFd next(::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            why = shown.string() + (errno == ENOTDIR || errno == ELOOP ? " is not a folder" : " cannot be opened") +
                  " (" + std::strerror(errno) + ")";
            return {};
        }
        fd = std::move(next);
    }
    if (std::string bad = check(fd.get(), shown, user); !bad.empty()) {
        why = std::move(bad);
        return {};
    }
    return fd;
}

std::optional<std::string> untrusted_reason(const fs::path& folder) {
    std::string why;
    if (open_trusted(folder, ::geteuid(), why)) return std::nullopt;
    return why;
}

std::optional<std::string> settle_tmpdir(const TempDeps& deps) {
    std::optional<std::string> value;
    if (deps.getenv) {
        value = deps.getenv("TMPDIR");
    } else if (const char* v = std::getenv("TMPDIR")) {
        value = v;
    }
    // An empty value counts as unset.
    if (!value || value->empty()) return std::nullopt;
    const std::optional<std::string> why = untrusted_reason(*value);
    if (!why) return std::nullopt;
    if (deps.setenv)
        deps.setenv("TMPDIR", "/tmp");
    else
        ::setenv("TMPDIR", "/tmp", 1);
    return "not using the temporary folder " + *value + " from TMPDIR (" + *why + "); using /tmp instead";
}

}  // namespace orvane::install::temp_trust
