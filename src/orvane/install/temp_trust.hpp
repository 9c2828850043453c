#pragma once
// Whether a folder may hold the private folders of a run (the single file's unpack folder; for an
// elevated run its staging, journal, consent shim and log fallback): only a folder that nobody but root
// and the running user can swap. The start-up program of the single file compiles this file as well.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "orvane/posix/unique_fd.hpp"

namespace orvane::install::temp_trust {

// Opens `folder` (links resolved first) by walking down from "/" one folder at a time without following
// links, and checks each folder on the way: it belongs to root or to `user`, and its group or others may
// write it only when it is sticky. Gives the open folder, which is the one that was checked; when a check
// fails, an invalid descriptor and in `why` the reason, naming the folder that failed. `real` gets the
// folder's resolved path.
posix::UniqueFd open_trusted(const std::filesystem::path& folder, uid_t user, std::string& why,
                             std::filesystem::path* real = nullptr);

// Why `folder` is no safe temporary folder for the effective user, or none when it is.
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
