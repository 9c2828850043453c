#include "orvane/text/sources.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "orvane/build_flavor.hpp"
#include "orvane/plugin_paths.hpp"
#include "orvane/text/detail/store.hpp"
#include "orvane/platform/utf8.hpp"

namespace orvane::text {

namespace fs = std::filesystem;

namespace {

std::mutex g_sources_mu;
std::shared_ptr<const TextSources> g_sources = std::make_shared<TextSources>();

std::mutex g_plugins_mu;
PluginsSetting g_plugins;  // none from the start: the installer never reads plug-in texts

std::shared_ptr<const TextSources> current_sources() {
    std::lock_guard lock(g_sources_mu);
    return g_sources;
}

PluginsSetting current_plugins() {
    std::lock_guard lock(g_plugins_mu);
    return g_plugins;
}

// Whether the running program lies in a CMake build tree (some folder above it holds CMakeCache.txt).
// Such a run reads the texts of the source tree it was built from.
bool in_build_tree(const fs::path& program_dir) {
    std::error_code ec;
    for (fs::path dir = program_dir; !dir.empty(); dir = dir.parent_path()) {
        if (fs::is_regular_file(dir / "CMakeCache.txt", ec)) return true;
        if (dir == dir.root_path()) break;
    }
    return false;
}

struct ShippedDirs {
    fs::path module_text;
    fs::path package_text;
};

// The shipped text folders of this program; the executable does not move, so once is enough.
const ShippedDirs& shipped_dirs() {
    static const ShippedDirs dirs = [] {
        fs::path exe = build_flavor::executable_path();
        fs::path dir = exe.parent_path();
        std::error_code ec;
        if (dir.empty() || in_build_tree(dir)) {
            fs::path source_text = fs::path(ORVANE_SOURCE_ROOT) / "text";
            return ShippedDirs{source_text, source_text};
        }
        fs::path resolved = fs::weakly_canonical(dir, ec);
        if (ec) resolved = dir;
        return ShippedDirs{resolved / "orvane" / "text", resolved / "text"};
    }();
    return dirs;
}

bool same_path(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
    auto fold = [](std::wstring s) {
        std::transform(s.begin(), s.end(), s.begin(), ::towlower);
        return s;
    };
    return fold(a.native()) == fold(b.native());
#else
    return a == b;
#endif
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Whether a path is a folder (links followed); absence and non-folders in the way answer no.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
            ec == std::errc::too_many_symbolic_link_levels)
            return false;
        throw fs::filesystem_error("cannot examine text folder", p, ec);
    }
    return fs::is_directory(st);
}

// Entries of a folder; a folder that cannot be listed counts as empty.
std::vector<fs::directory_entry> list_dir(const fs::path& dir) {
    std::vector<fs::directory_entry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    while (!ec && it != end) {
        out.push_back(*it);
        it.increment(ec);
    }
    if (ec) out.clear();
    return out;
}

}  // namespace

void configure_text_sources(TextSources sources) {
    {
        std::lock_guard lock(g_sources_mu);
        g_sources = std::make_shared<const TextSources>(std::move(sources));
    }
    {
        std::lock_guard lock(g_plugins_mu);
        g_plugins = std::monostate{};
    }
    detail::reset_store();
}

std::vector<fs::path> text_dirs() {
    auto src = current_sources();
    std::vector<fs::path> candidates;
    try {
        fs::path root = src->data_root ? src->data_root() : build_flavor::data_root();
        candidates.push_back(root / "text");
    } catch (...) {
        // Without a data root only its text folder is lost.
    }
    candidates.push_back(src->module_text_dir ? *src->module_text_dir : shipped_dirs().module_text);
    candidates.push_back(src->package_text_dir ? *src->package_text_dir : shipped_dirs().package_text);

    std::vector<fs::path> kept;
    for (auto& c : candidates) {
        if (!is_dir(c)) continue;
        bool dup = std::any_of(kept.begin(), kept.end(), [&](const fs::path& k) { return same_path(k, c); });
        if (!dup) kept.push_back(c);
    }
    return kept;
}

std::vector<fs::path> catalog_files(std::string_view lang) {
    const std::string suffix = "." + std::string(lang) + ".ini";
    std::map<std::string, fs::path> by_relative;  // std::string order is code-point order for UTF-8
    for (const auto& dir : text_dirs()) {
        for (const auto& surface : list_dir(dir)) {
            std::error_code ec;
            if (!surface.is_directory(ec)) continue;  // links to folders are followed
            for (const auto& file : list_dir(surface.path())) {
                std::string name = file.path().filename().string();
                if (!ends_with(name, suffix)) continue;
                std::string rel = surface.path().filename().string() + "/" + name;
                by_relative.emplace(rel, file.path());
            }
        }
    }
    std::vector<fs::path> out;
    out.reserve(by_relative.size());
    for (auto& [rel, path] : by_relative) out.push_back(path);
    auto plugins = plugin_catalog_files(lang);
    out.insert(out.end(), plugins.begin(), plugins.end());
    return out;
}

std::vector<fs::path> plugin_catalog_files(std::string_view lang, const PluginsSetting& plugins) {
    // DEFAULT_PLUGINS as the argument means the module setting, which may itself be DEFAULT_PLUGINS:
    // the configured plug-in folder.
    PluginsSetting root = std::holds_alternative<ConfiguredPlugins>(plugins) ? current_plugins() : plugins;
    if (std::holds_alternative<std::monostate>(root)) return {};

    std::optional<fs::path> folder;
    if (auto* p = std::get_if<fs::path>(&root)) folder = *p;
    std::vector<fs::path> installed;
    try {
        auto src = current_sources();
        installed = src->installed_plugin_dirs ? src->installed_plugin_dirs(folder)
                                               : plugin_paths::installed_plugin_dirs(folder);
    } catch (...) {
        return {};  // without the plug-in lookup only the plug-in texts are lost
    }

    std::vector<fs::path> out;
    for (const auto& plugin : installed) {
        fs::path candidate =
            plugin / "text" /
            platform::utf8_path(platform::utf8_text(plugin.filename()) + "." + std::string(lang) + ".ini");
        std::error_code ec;
        auto st = fs::status(candidate, ec);
        // A link loop counts as absence, as for the text folders; other failures are real errors.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
            ec != std::errc::too_many_symbolic_link_levels)
            throw fs::filesystem_error("cannot examine plug-in catalogue file", candidate, ec);
        if (!ec && fs::is_regular_file(st)) out.push_back(candidate);
    }
    return out;
}

std::string surface_of(const fs::path& file) {
    std::string folder = file.parent_path().filename().string();
    return folder == "text" ? std::string(PLUGIN_SURFACE) : folder;
}

void set_plugins_dir(PluginsSetting setting) {
    {
        std::lock_guard lock(g_plugins_mu);
        g_plugins = std::move(setting);
    }
    detail::forget_signature();
}

}  // namespace orvane::text
