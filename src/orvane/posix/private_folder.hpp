#pragma once
// A new folder that only its maker can use, held open from the moment it is made. Everything in it is
// reached through its descriptor, so renaming the folder or putting something else at its path cannot
// redirect what is written into it, and its removal never reaches what stands at the path later.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include "orvane/posix/random_name.hpp"
#include "orvane/posix/unique_fd.hpp"

namespace orvane::posix {

class PrivateFolder {
public:
    // Makes "<parent>/<name>" with mode 0700, `name` taken from `next_name` (tried again while a name is
    // taken), and opens it without following links. The folder must belong to the effective user and be
    // closed to everybody else, else it is removed again. Failures throw filesystem_error `what`.
    PrivateFolder(const std::filesystem::path& parent, const std::function<std::string()>& next_name,
                  const std::string& what = "cannot create a private folder");
    // The same in the folder open at `parent` (one the caller has checked), which `parent_path` names.
    PrivateFolder(UniqueFd parent, const std::filesystem::path& parent_path,
                  const std::function<std::string()>& next_name,
                  const std::string& what = "cannot create a private folder");
    ~PrivateFolder() { remove(); }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    int fd() const noexcept { return fd_.get(); }
    bool is_open() const noexcept { return static_cast<bool>(fd_); }
    // The path the folder was made at, for messages and for programs that need a path.
    const std::filesystem::path& path() const noexcept { return path_; }
    // A path that leads to the held folder whatever happened to its name ("/proc/self/fd/N").
    std::filesystem::path fd_path() const;
    // Whether the path still leads to the folder that was made.
    bool path_is_ours() const noexcept;

    // Empties the folder through its descriptor, then removes its name when that still leads to it, or
    // the name it was given since in the same parent. Quiet and idempotent; true when the folder is gone.
    // `threads`: as for remove_below, for a large tree.
    bool remove(unsigned threads = 1) noexcept;

private:
    void make(const std::filesystem::path& parent, const std::function<std::string()>& next_name,
              const std::string& what);

    UniqueFd parent_;
    UniqueFd fd_;
    std::string name_;
    std::filesystem::path path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// A name "<prefix><pid>-<time>-<random>" for a folder of this run: the process id and the time in it let
// the tidy-up of a later run tell a killed run's folder from one still in use.
std::string run_name(const std::string& prefix);

}  // namespace orvane::posix
