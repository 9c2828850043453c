#pragma once
// The single-file release: its start-up program unpacks the installer into a private folder and names
// the single file it started from in ORVANE_ONEFILE_PROGRAM. That file, not the unpacked program, is what
// an elevated re-run starts and what an install keeps for uninstalling.
//
// The payload archive is not unpacked at start: the start-up program hands the single file down as an
// open descriptor (ORVANE_ONEFILE_FD), and a run that needs the payload copies it out of that file into
// the unpack folder. A run that ends early (--help, a usage error) never spends time on it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvane/posix/unique_fd.hpp"

namespace orvane::install::onefile {

// The variable through which the start-up program names the single file.
inline constexpr const char* PROGRAM_ENV = "ORVANE_ONEFILE_PROGRAM";

// Takes the single file's path and descriptor from the environment (an absolute path, with an open regular
// file or else naming a regular file, and the open regular file beside it, else nothing) and removes both variables, so that no child inherits them;
// the descriptor is closed for children. On a system without a font configuration it points the font
// library at the fonts carried beside the program. Call once at start, before any thread runs.
void adopt_environment();

// The single file this run was unpacked from, when adopt_environment found one.
std::optional<std::filesystem::path> program();

// A new descriptor, read from its start, of the file the start-up program checked and holds open: the
// single file as it started, whatever stands at its path now. An empty one without that descriptor (errno
// says why).
posix::UniqueFd reopen_program();

// One file the single file carries for later.
struct LaterFile {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t mode = 0;
    std::string sha256;
};

// The files the single file carries for later (the payload archive), from its index; none without a
// single file. A damaged index throws std::runtime_error.
std::vector<LaterFile> later_files();

// Copies the files carried for later into `folder` (the unpack folder), through its descriptor, each made
// new with O_EXCL and checked against its SHA-256; a damaged one is removed again and throws
// std::runtime_error. What an earlier call of this run put there stays. Interruptions pass at each block.
// Gives the names now in place; nothing without a single file.
std::vector<std::string> unpack_later_files(const std::filesystem::path& folder);

namespace detail {
// Points the font library at the fonts the single file carries in `folder` (its unpack folder), unless
// the caller chose a font configuration or the system has one of its own (`system_config`).
void use_carried_fonts(const std::filesystem::path& folder,
                       const std::filesystem::path& system_config = "/etc/fonts/fonts.conf");

// The same from the single file open at `fd`.
std::vector<LaterFile> later_files(int fd);
std::vector<std::string> unpack_later_files(int fd, const std::filesystem::path& folder);
}  // namespace detail

}  // namespace orvane::install::onefile
