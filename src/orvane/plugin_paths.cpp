/*
 * Finds plug-in folders by their manifest and lists the scripts, styles and templates they bring,
 * in an order that does not depend on how the file system lists them. A listing first tests that
 * its folder exists, so a missing one gives an empty list, then gathers entries and sorts them
 * with path_less. The platform text decides whether endings and order ignore case. The default
 * plug-in folder is the one piece of shared state, and a mutex guards it.
 */
#include "orvane/plugin_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <system_error>

#include "orvane/paths.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::plugin_paths {

namespace {

bool windows(std::string_view platform) { return platform::parse_platform(platform).is_windows(); }

// Type tests that follow links: absent, through a non-folder or a link loop answers no; other errors pass.
bool stat_is(const fs::path& p, mode_t type) {
#if defined(_WIN32)
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    // The type none means the examination itself failed; a missing path has the type not_found and
    // so ends in a plain no below.
    if (st.type() == fs::file_type::none) throw fs::filesystem_error("cannot examine path", p, ec);
    return type == S_IFDIR ? fs::is_directory(st) : type == S_IFREG ? fs::is_regular_file(st) : false;
#else
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return (st.st_mode & S_IFMT) == type;
    int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return false;
    throw fs::filesystem_error("cannot examine path", p, std::error_code(err, std::generic_category()));
#endif
}
bool is_dir(const fs::path& p) { return stat_is(p, S_IFDIR); }
bool is_file(const fs::path& p) { return stat_is(p, S_IFREG); }

// Compares the last ending.size() bytes of the name. For "app.JS" and ".js" the tail is ".JS",
// which matches only with `fold` set; a name shorter than the ending is turned away first, because
// the subtraction would wrap.
bool name_matches(const std::string& name, std::string_view ending, bool fold) {
    if (name.size() < ending.size()) return false;
    std::string tail = name.substr(name.size() - ending.size());
    if (fold) return text_forms::lower(tail) == text_forms::lower(ending);
    return tail == ending;
}

std::vector<fs::path> direct_matches(const fs::path& folder, std::string_view ending, std::string_view platform) {
    std::vector<fs::path> out;
    if (!is_dir(folder)) return out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return out;
    bool fold = windows(platform);
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (name_matches(it->path().filename().string(), ending, fold)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end(), [&](const fs::path& a, const fs::path& b) { return path_less(a, b, platform); });
    return out;
}

// Appends in listing order and leaves the sorting to the caller, so that the whole tree is sorted
// once. A subfolder that cannot be opened adds nothing and does not stop the rest.
void walk(const fs::path& folder, std::string_view ending, bool fold, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        const fs::path& p = it->path();
        if (name_matches(p.filename().string(), ending, fold)) out.push_back(p);
        std::error_code tec;
        // is_directory follows links, so the second test is what keeps a link back to a parent
        // from making the recursion endless.
        if (it->is_directory(tec) && !it->is_symlink(tec)) walk(p, ending, fold, out);
    }
}

}  // namespace

// Comparing by component puts "a/b" before "a-b", since "a" is a prefix of "a-b"; as plain text
// '-' would sort before '/' and turn them round.
bool path_less(const fs::path& a, const fs::path& b, std::string_view platform) {
    bool fold = windows(platform);
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end() && bi != b.end(); ++ai, ++bi) {
        std::u32string x = text_forms::to_u32(ai->string()), y = text_forms::to_u32(bi->string());
        if (fold) {
            x = text_forms::to_u32(text_forms::lower(ai->string()));
            y = text_forms::to_u32(text_forms::lower(bi->string()));
        }
        if (x != y) return x < y;
    }
    // The shared components are equal here, so the shorter path comes first: "web" before
    // "web/a.js". Equal paths answer false, as std::sort requires.
    return ai == a.end() && bi != b.end();
}

const fs::path& default_plugins_dir() {
    // Resolved once; a failed resolution is tried again on the next use.
    static std::mutex mu;
    static std::optional<fs::path> dir;
    // Held during the resolution too, so two first callers cannot both set `dir`. Once set it is
    // not assigned again, which keeps the returned reference valid after the lock is gone.
    std::lock_guard<std::mutex> lock(mu);
    if (!dir) dir = paths::plugins_dir();
    return *dir;
}

// Checks by hand what PLUGIN_ID_RE describes: one leading letter and up to 63 more characters make
// the limit of 64. "a_1" passes; "1a" and "Ab" do not.
bool is_plugin_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    if (id[0] < 'a' || id[0] > 'z') return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::vector<fs::path> installed_plugin_dirs(const std::optional<fs::path>& plugins_dir, std::string_view platform) {
    fs::path folder = plugins_dir ? *plugins_dir : default_plugins_dir();
    std::vector<fs::path> out;
    if (!is_dir(folder)) return out;
    // This iterator throws when the folder cannot be listed, unlike the file listings, which
    // return what they have.
    for (const auto& entry : fs::directory_iterator(folder)) {
        const fs::path& p = entry.path();
        if (is_dir(p) && is_file(p / std::string(PLUGIN_MANIFEST))) out.push_back(p);
    }
    std::sort(out.begin(), out.end(), [&](const fs::path& a, const fs::path& b) { return path_less(a, b, platform); });
    return out;
}

std::optional<fs::path> plugin_web_entry(const fs::path& plugin_dir, std::string_view) {
    fs::path p = plugin_dir / "web" / "index.js";
    if (is_file(p)) return p;
    return std::nullopt;
}

// Searches the whole tree under "web", while styles and templates are taken from the top of their
// folder alone.
std::vector<fs::path> plugin_web_sources(const fs::path& plugin_dir, std::string_view platform) {
    std::vector<fs::path> out;
    fs::path web = plugin_dir / "web";
    if (!is_dir(web)) return out;
    walk(web, ".js", windows(platform), out);
    std::sort(out.begin(), out.end(), [&](const fs::path& a, const fs::path& b) { return path_less(a, b, platform); });
    return out;
}

std::vector<fs::path> plugin_css_files(const fs::path& plugin_dir, std::string_view platform) {
    return direct_matches(plugin_dir / "web", ".css", platform);
}

std::vector<fs::path> plugin_template_files(const fs::path& plugin_dir, std::string_view platform) {
    return direct_matches(plugin_dir / "templates", ".html", platform);
}

}  // namespace orvane::plugin_paths
