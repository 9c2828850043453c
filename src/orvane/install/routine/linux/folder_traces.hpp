#pragma once
// Which program folder the installer's own Linux system files name, read back from their texts: the
// command wrapper, the desktop entries and the units. While one of them names a folder, an uninstall of
// that folder has something left to remove, even when its manifest and app folder are already gone.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::install::routine::folder_traces {

using Words = std::vector<std::string>;

// The words of each "exec" command of a POSIX shell script, "exec" left out (quotes and backslashes
// read as the shell reads them; a command ends at an unquoted ";", "&", "|" or a comment).
std::vector<Words> shell_exec_words(std::string_view script);

// The words of each Exec line of a desktop entry: the entry's string escapes undone, then the Exec
// line's quoting and its "%%".
std::vector<Words> desktop_exec_words(std::string_view entry);

// The words of each ExecStart command of the unit `name` and the path of each DirectoryNotEmpty setting,
// one a line, as the one unit reader (unit_file.hpp) reads them, specifiers resolved.
std::vector<Words> unit_path_words(std::string_view unit, std::string_view name = "orvane.service");

// The program folder the first of the words that is such a path (see below) lies in; none when no word is.
std::optional<std::filesystem::path> named_program_folder(const std::vector<Words>& lines);

// Whether one of the words is a path that an install in `install` writes into its system files: the
// program in its app folder, the kept installer or the update spool the path unit watches. The root
// folder is never named.
bool names_program_folder(const std::vector<Words>& lines, const std::filesystem::path& install);

// Whether the unit file `unit` (a regular file, read within the record limit) names `install` so.
bool unit_names_program_folder(const std::filesystem::path& unit, const std::filesystem::path& install);

}  // namespace orvane::install::routine::folder_traces
