#pragma once
// Which catalogue files make up the catalogue, and in which order the store reads them.
//
// Three text folders are searched, the first that holds a relative path (surface/name.en.ini) winning:
//   1. the data root's folder `text`;
//   2. the texts shipped with the program: `orvane/text` beside the program file;
//   3. the folder `text` beside the program file.
// A program running from a CMake build tree reads the source tree's `text` folder for 2 and 3.
// Plug-in catalogue files (<plugin>/text/<plugin>.en.ini) come after the program's own files, and only
// once a plug-in folder has been chosen with set_plugins_dir.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/text/text.hpp"

namespace orvane::text {

inline constexpr std::string_view PLUGIN_SURFACE = "plugin";
inline constexpr std::array<std::string_view, 2> BROWSER_SURFACES = {"app", "plugin"};

// Where the catalogue comes from. Empty members mean the real facility.
struct TextSources {
    // The program's data root; a throw drops its text folder.
    std::function<std::filesystem::path()> data_root;
    // Candidate text folders 2 and 3.
    std::optional<std::filesystem::path> module_text_dir;
    std::optional<std::filesystem::path> package_text_dir;
    // The installed plug-ins of a plug-in folder (nullopt: the configured plug-in folder). A throw
    // drops the plug-in texts.
    std::function<std::vector<std::filesystem::path>(const std::optional<std::filesystem::path>&)>
        installed_plugin_dirs;
};

// Replaces the sources (tests, embedding programs) and starts the store over as a fresh process would:
// nothing loaded, no plug-in folder chosen.
void configure_text_sources(TextSources sources);

// The existing text folders in search order, each once.
std::vector<std::filesystem::path> text_dirs();

// The catalogue files of a language: the program's own files sorted by relative path, then the plug-in
// catalogue files.
std::vector<std::filesystem::path> catalog_files(std::string_view lang = SOURCE_LANG);

// The plug-in catalogue files of a language from a plug-in folder, none, or (DEFAULT_PLUGINS, the
// default) whatever set_plugins_dir chose.
std::vector<std::filesystem::path> plugin_catalog_files(std::string_view lang = SOURCE_LANG,
                                                        const PluginsSetting& plugins = DEFAULT_PLUGINS);

// The surface of a catalogue file's texts: its folder's name, or "plugin" for a folder named "text".
std::string surface_of(const std::filesystem::path& file);

}  // namespace orvane::text
