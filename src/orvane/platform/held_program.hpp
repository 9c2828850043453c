#pragma once
// The running program's own file, held open from the start of the run, so that what the run later reads of
// itself (the uninstaller copy an install keeps) is the program that runs, never a file that someone put
// at its name since. On Windows the file is opened with read sharing alone, so nobody can write, rename or
// delete it while it is held, and checked against the image the system mapped. Elsewhere nothing is held
// here (the Linux installer reads its source through its own checked descriptor) and the calls refuse.
#include <filesystem>
#include <optional>
#include <string>

namespace orvane::platform {

// Opens and checks the running program's file, once; later calls do nothing. Never throws: a file that
// cannot be opened or checked leaves nothing held, and held_program tells why.
void hold_running_program() noexcept;

// The path the held file was opened at (GetModuleFileNameW); none when nothing is held, with the reason in
// `why` when given.
std::optional<std::filesystem::path> held_program(std::string* why = nullptr);

// Writes the held file's bytes to `to`, which must not exist yet, from its start, and gives the copy the
// held file's modification time; the copy is writable whatever the source's attributes. Throws
// std::system_error when nothing is held or a read or write fails (a partial `to` is removed).
void copy_held_program(const std::filesystem::path& to);

}  // namespace orvane::platform
