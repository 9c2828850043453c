#pragma once
// Finds the installed plug-ins and the web files each one brings. Reads folders and file types only.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace orvane::plugin_paths {

namespace fs = std::filesystem;

// The plug-in folder, resolved through the folder model on first use and kept for the process.
const fs::path& default_plugins_dir();
inline constexpr std::string_view PLUGIN_MANIFEST = "plugin.toml";
inline constexpr std::string_view PLUGIN_ID_RE = "^[a-z][a-z0-9_]{0,63}$";
// Whether a text is a valid plug-in id.
bool is_plugin_id(std::string_view id);

// Installed plug-in folders (subfolders holding a regular "plugin.toml"), sorted. Empty plugins_dir: default_plugins_dir().
std::vector<fs::path> installed_plugin_dirs(const std::optional<fs::path>& plugins_dir = std::nullopt,
                                            std::string_view platform = {});
std::optional<fs::path> plugin_web_entry(const fs::path& plugin_dir, std::string_view platform = {});
std::vector<fs::path> plugin_web_sources(const fs::path& plugin_dir, std::string_view platform = {});
std::vector<fs::path> plugin_css_files(const fs::path& plugin_dir, std::string_view platform = {});
std::vector<fs::path> plugin_template_files(const fs::path& plugin_dir, std::string_view platform = {});

// Component-wise path order (code points; lower case per component on Windows).
bool path_less(const fs::path& a, const fs::path& b, std::string_view platform = {});

}  // namespace orvane::plugin_paths
