#pragma once
// The one reader of the unit files on the machine: settings as systemd reads them, so that every check
// that asks which folder a unit runs from gets the same answer for comments, continuation lines and
// repeated keys.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::install::routine::unit_file {

struct Setting {
    std::string section, key, value;
};

// The assignments of a unit's text in file order: lines end at "\n", a line ending in a backslash goes
// on in the next one (the backslash read as a blank), lines starting with "#" or ";" are comments, and
// blanks around the key and the value are dropped.
std::vector<Setting> settings(std::string_view text);

// The settings of the unit file `unit` (a regular file, read within the record limit); none when it is
// absent or cannot be read.
std::optional<std::vector<Setting>> read(const std::filesystem::path& unit);

// A single-valued setting of `section`: the last assignment wins.
std::optional<std::string> last(const std::vector<Setting>& s, std::string_view section, std::string_view key);

// A list setting of `section`: each assignment adds one value, and an empty one clears those before it.
std::vector<std::string> list(const std::vector<Setting>& s, std::string_view section, std::string_view key);

// The [Service] WorkingDirectory as a path: its leading "-" (the folder may be missing) dropped and "%%"
// read as "%". None when unset or not absolute.
std::optional<std::filesystem::path> working_dir(const std::vector<Setting>& s);

// The words of one command line (ExecStart and the like): the program's prefixes ("-", "@", "+", …)
// dropped, quotes and C escapes undone, "%%" read as "%".
std::vector<std::string> command_words(std::string_view value);

// The words of each command the [Service] section starts (ExecStart, as a list setting).
std::vector<std::vector<std::string>> exec_start(const std::vector<Setting>& s);

}  // namespace orvane::install::routine::unit_file
