#include "orvane/install/temp_trust.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace orvane::install::temp_trust {

namespace fs = std::filesystem;

std::optional<std::string> untrusted_reason(const fs::path& folder) {
    std::error_code ec;
    // The real path, so a link cannot be repointed later; then each folder up to the root.
    const fs::path real = fs::canonical(folder, ec);
    if (ec) return "it cannot be resolved (" + ec.message() + ")";
    for (fs::path p = real;; p = p.parent_path()) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) return p.string() + " cannot be inspected";
        if (!S_ISDIR(st.st_mode)) return p.string() + " is not a folder";
        if (st.st_uid != 0) return p.string() + " belongs to user " + std::to_string(st.st_uid);
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
            return p.string() + " may be written by others and is not sticky";
        if (p == p.root_path() || p.parent_path() == p) break;
    }
    return std::nullopt;
}

std::optional<std::string> settle_tmpdir(const TempDeps& deps) {
    std::optional<std::string> value;
    if (deps.getenv) {
        value = deps.getenv("TMPDIR");
    } else if (const char* v = std::getenv("TMPDIR")) {
        value = v;
    }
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
