// Reading back the program folder that the Linux system files name.
#include "orvane/install/routine/linux/folder_traces.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "orvane/errors.hpp"
#include "orvane/install/routine/linux/texts.hpp"
#include "orvane/install/routine/linux/update_units.hpp"

namespace orvane::install::routine::testing {
namespace {

namespace fs = std::filesystem;
using namespace folder_traces;

// Every system file the installer writes for a program folder, read back, names that folder and no
// other: not the folder above it, not one whose name starts the same, not its app folder.
TEST(FolderTraces, EachSystemFileNamesItsOwnProgramFolder) {
    // A reader builds the file's text with the installer's own writer and parses it back with the
    // reader for that syntax, so quoting and unquoting are checked against each other.
    struct File {
        const char* name;
        std::function<std::vector<Words>(const fs::path& install)> read;
    };
    auto exe = [](const fs::path& install) { return install / "app" / "orvane-core"; };
    auto copy = [](const fs::path& install) { return install / "orvane-installer"; };
    // Three syntaxes are covered: shell for the wrapper, desktop entries for the menu and tray,
    // and units for systemd. The service unit also names a data folder with a space, which must
    // not be taken for the program folder.
    const File files[] = {
        {"wrapper", [&](const fs::path& i) { return shell_exec_words(wrapper_script(exe(i), copy(i), i)); }},
        {"wrapper_without_a_copy",
         [&](const fs::path& i) { return shell_exec_words(wrapper_script(exe(i), std::nullopt, i)); }},
        {"menu_entry", [&](const fs::path& i) { return desktop_exec_words(desktop_entry(exe(i), false, copy(i), i)); }},
        {"tray_entry", [&](const fs::path& i) { return desktop_exec_words(desktop_entry(exe(i), true)); }},
        {"uninstall_entry", [&](const fs::path& i) { return desktop_exec_words(uninstall_desktop_entry(copy(i), i)); }},
        {"service_unit", [&](const fs::path& i) { return unit_path_words(unit_text(i / "app", "/var/lib/x y")); }},
        {"update_unit",
         [&](const fs::path& i) { return unit_path_words(update_helper::unit_text(exe(i), "/var/lib/x")); }},
        {"path_unit", [&](const fs::path& i) { return unit_path_words(update_helper::path_unit_text(i)); }},
    };
    // Apart from the plain first one, the folders hold characters with a meaning in at least one
    // of the syntaxes: spaces, quotes, percent, dollar, backslash, semicolon and hash.
    const char* folders[] = {"/opt/orvane", "/srv/my apps/or vane", "/opt/it's 100% $HOME", "/opt/a\"b\\c",
                             "/opt/x;y#z"};
    for (const char* folder : folders) {
        for (const auto& file : files) {
            SCOPED_TRACE(std::string(file.name) + " in " + folder);
            std::vector<Words> words;
            try {
                words = file.read(folder);
            } catch (const ValueError&) {
                continue;  // a folder this file cannot carry is refused before any install
            }
            EXPECT_TRUE(names_program_folder(words, folder));
            // A trailing slash does not make it another folder.
            EXPECT_TRUE(names_program_folder(words, std::string(folder) + "/"));
            EXPECT_FALSE(names_program_folder(words, fs::path(folder).parent_path()));
            // For /opt/orvane this asks about /opt/orvane2, which a bare comparison of prefixes
            // could confuse with it.
            EXPECT_FALSE(names_program_folder(words, std::string(folder) + "2"));
            EXPECT_FALSE(names_program_folder(words, fs::path(folder) / "app"));
            EXPECT_FALSE(names_program_folder(words, "/"));
        }
    }
}

TEST(FolderTraces, WordsAsEachSyntaxReadsThem) {
    // Only a line whose command is exec counts, so the echo and the comment give nothing. Quoted
    // and bare parts join into one word, "/a b"/'c' giving /a b/c, and the backslash keeps the
    // space in d e. Reading ends at the semicolon, before the second exec.
    EXPECT_EQ(shell_exec_words("#!/bin/sh\necho 'exec /x'\n  exec \"/a b\"/'c' d\\ e; exec /no\n# exec /c\n"),
              (std::vector<Words>{{"/a b/c", "d e"}}));
    // Two layers are undone in turn. The file holds four backslashes before b; the string escapes
    // leave two and the quoting leaves one. The two before $c shrink to one, which then only
    // protects the dollar. %% becomes a plain percent, and TryExec is not read.
    EXPECT_EQ(desktop_exec_words("[Desktop Entry]\nExec = \"/a\\\\\\\\b \\\\$c\" %%u\nTryExec=/t\n"),
              (std::vector<Words>{{"/a\\b $c", "%u"}}));
    // The leading dash is dropped, \x20 becomes a space and %% a single percent; the expected
    // words hold the program path twice. DirectoryNotEmpty gives one word, spaces included,
    // because its value is a path and not a command. WorkingDirectory and ExecStop give nothing.
    EXPECT_EQ(unit_path_words("[Service]\nExecStart=-\"/a b\" '/c\\x20d' x%%y\nWorkingDirectory=/w\n"
                              "[Path]\nDirectoryNotEmpty=/n %%\nExecStop=/s\n"),
              (std::vector<Words>{{"/a b", "/a b", "/c d", "x%y"}, {"/n %"}}));
}

}  // namespace
}  // namespace orvane::install::routine::testing
