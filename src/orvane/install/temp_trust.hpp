#pragma once
// Whether an elevated run may keep its private folders (staging, journal, consent shim, log fallback) in
// the temporary folder the caller's environment names: only a folder that nobody but root can swap.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvane::install::temp_trust {

// Why `folder` is no safe temporary folder for root, or none when it is: its real path and every folder
// above it belong to root, and each of them that its group or others may write is sticky.
std::optional<std::string> untrusted_reason(const std::filesystem::path& folder);

// Collaborators of settle_tmpdir; empty members mean the real environment.
struct TempDeps {
    std::function<std::optional<std::string>(const char* name)> getenv;
    std::function<void(const char* name, const std::string& value)> setenv;
};

// For an elevated run: a TMPDIR that is not safe is replaced by /tmp for the whole process. Gives the
// warning to show, or none when TMPDIR was unset or safe.
std::optional<std::string> settle_tmpdir(const TempDeps& deps = {});

}  // namespace orvane::install::temp_trust
