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

// The assignments of a unit's text in file order: lines end at "\n", a line ending in an odd number of
// backslashes goes on in the next one (the last backslash read as a blank, the next line kept whole),
// lines starting with "#" or ";" are comments (also between continued lines), and blanks around the key
// and the value are dropped.
std::vector<Setting> settings(std::string_view text);

// The unit whose specifiers are resolved: its name ("orvane.service") and the file it was loaded from.
struct Identity {
    std::string name;
    std::filesystem::path fragment;
};

// What resolving a unit's specifiers gives: the text, or why there is none.
struct Resolved {
    std::optional<std::string> text;
    bool unknown = false;   // a specifier systemd itself does not know: it refuses the setting
    std::string specifier;  // the first one that could not be resolved ("%H")
};

// `s` with the specifiers resolved as systemd's system manager resolves them for a unit that is no
// template: the unit's names (%n %N %p %P %i %I %j %J %f), its file (%y %Y), the manager's account (%u %U
// %h %g %G) and folders (%t %S %C %L %E %T %V %d) and "%%". Those of the host and the running system (%H,
// %m, %b, %c, …) cannot be known from the files alone.
Resolved resolve_specifiers(std::string_view s, const Identity& unit);

// The [Service] settings that say where a unit runs, as systemd 252 takes them.
struct Reading {
    // The working folder, none when unset or the home folder ("~").
    std::optional<std::filesystem::path> working_dir;
    std::vector<std::filesystem::path> programs;  // the program of each ExecStart command
    // The words of each ExecStart command: the program, then its arguments from argument 0 on.
    std::vector<std::vector<std::string>> commands;
    // Why systemd would not load the unit (a WorkingDirectory or ExecStart it refuses), or why the
    // setting cannot be told without systemd; none when the reading is whole.
    std::optional<std::string> refused, unknown;
};

// The reading of settings in file order. A WorkingDirectory systemd refuses (not absolute, "..", an
// unknown specifier) fails the unit, or is skipped when it starts with "-". An ExecStart is read as
// systemd reads a command line: words parted by blanks, quotes anywhere in a word, C escapes (an unknown
// one kept as written), ";" between commands, the program's prefixes ("-", "@", "+", …) taken off the
// first word, then each word's specifiers resolved. One it refuses fails the unit, or with "-" is left
// out.
Reading reading(const std::vector<Setting>& s, const Identity& unit);

// The files systemd loads a unit from: the first of the unit folders (in systemd's order) that holds
// `name`, then the drop-ins "*.conf" (hidden names left out) of the folders "<name>.d" (and those of its
// dash prefixes, "a-.service.d" for "a-b.service") in every unit folder, then those of its aliases, then
// "service.d" in every unit folder, by file name, a name taken from the first folder in that order that
// holds it. An alias is a link in a unit folder to another unit file there, either way round; systemd
// names the unit after the file the links lead to.
struct Files {
    std::optional<std::filesystem::path> fragment;
    std::vector<std::filesystem::path> dropins;
    std::string id;  // the unit's own name (empty: the name asked for)
};
Files find(const std::vector<std::filesystem::path>& search, std::string_view name);

// The settings of the fragment and then each drop-in; none when one of them cannot be read. A drop-in
// that is a character device (masked with a link to /dev/null), a folder or a link that leads nowhere
// adds nothing, as systemd loads the unit without it.
std::optional<std::vector<Setting>> read_all(const Files& files);

// The folders systemd's system manager reads units from, in its order.
std::vector<std::filesystem::path> system_unit_path();

// The settings of the unit file `unit` (a regular file, read within the record limit); none when it is
// absent or cannot be read.
std::optional<std::vector<Setting>> read(const std::filesystem::path& unit);

// A list setting of `section`: each assignment adds one value, and an empty one clears those before it.
std::vector<std::string> list(const std::vector<Setting>& s, std::string_view section, std::string_view key);

}  // namespace orvane::install::routine::unit_file
