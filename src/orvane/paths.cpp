/*
 * Settles which folder each kind of file goes to. The public folder functions come in pairs, with
 * and without a loaded config, and both forms end in the same helper. The data, log, plugins and
 * web bundle helpers ask detail::_configured first; after that the install root, the operating
 * system's folder or a write probe decides. Functions and values set in Deps replace the real
 * lookups, but os_app_data_dir reads the real environment directly. The state kept between calls
 * is the cached default roots, the random generator of each thread and the answers dir_writable
 * remembers.
 */
#include "orvane/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <system_error>

#if defined(_WIN32)
#include <process.h>

#include "orvane/platform/files.hpp"
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "orvane/build_flavor.hpp"
#include "orvane/config_loader.hpp"
#include "orvane/errors.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/posix/errors.hpp"

namespace orvane::paths {

namespace {

fs::path compute_install_root() {
    return install_root_for(build_flavor::is_product_build(), build_flavor::executable_path(),
                            fs::path(ORVANE_BUILD_ROOT), fs::path(ORVANE_RELEASE_DIR), fs::path(ORVANE_SOURCE_ROOT));
}

// Whether `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
    // Comparing whole names keeps /opt/app-old out of /opt/app, which a plain text prefix would
    // let in. Links are not followed here, so the caller resolves both paths first.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// UTF-8 text on every platform (read through the wide call on Windows).
std::optional<std::string> real_getenv(const std::string& name) { return platform::environment_variable(name); }

// An injected getenv replaces the environment entirely: when it answers none, the real one is not
// asked.
std::optional<std::string> env(const Deps& deps, const std::string& name) {
    return deps.getenv ? deps.getenv(name) : real_getenv(name);
}

#if defined(_WIN32)

// The profile folder of this account; another account's is its sibling, as Windows lays them out.
fs::path real_home_dir(const std::string& user) {
    fs::path home;
    // An empty USERPROFILE counts as unset. The two older variables are then joined as text: "C:"
    // and "\Users\me" give "C:\Users\me".
    if (auto h = real_getenv("USERPROFILE"); h && !h->empty()) {
        home = platform::utf8_path(*h);
    } else {
        auto drive = real_getenv("HOMEDRIVE"), path = real_getenv("HOMEPATH");
        if (!drive || !path || path->empty()) throw KeyError("could not determine the home folder of the current user");
        home = platform::utf8_path(*drive + *path);
    }
    // The sibling is not looked up, so an unknown name gives a path and not an error: from
    // C:\Users\me, "guest" gives C:\Users\guest.
    return user.empty() ? home : home.parent_path() / platform::utf8_path(user);
}

// Existence that follows links; a missing entry is absent, any other failure is raised.
bool exists_following(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    // A missing entry has the type not_found; none means the status could not be determined.
    if (st.type() == fs::file_type::none) throw fs::filesystem_error("cannot examine path", p, ec);
    return fs::exists(st);
}

// Any failure to look, a missing file included, reads as false and raises nothing.
bool regular_file_following(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

void set_process_env(const std::string& name, const std::string& value) {
    platform::set_environment_variable(name, value);
}

#else

fs::path real_home_dir(const std::string& user) {
    // For the current user a non-empty HOME wins, then the password entry of the effective user
    // id. A named user is looked up in the password database alone. No home at all is a KeyError,
    // so callers never get an empty path for one.
    if (user.empty()) {
        if (auto h = real_getenv("HOME"); h && !h->empty()) return fs::path(*h);
        if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
        throw KeyError("could not determine the home folder of the current user");
    }
    if (const passwd* pw = ::getpwnam(user.c_str()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    throw KeyError("no home folder for user '" + user + "'");
}

// Existence that follows links; a missing entry (or a path through a non-folder or a link loop) is absent,
// any other failure is raised.
bool exists_following(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) return true;
    // Saved at once, before another call can change errno. A refusal such as EACCES is raised,
    // because the entry may well exist.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return false;
    posix::throw_errno(err, "cannot examine path", p);
}

bool regular_file_following(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The last argument replaces an existing value, which ensure_compiler_cache_dir needs when the
// variable is set but blank.
void set_process_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

#endif  // _WIN32

std::string uuid4_hex() {
    // One generator per thread, seeded on that thread's first call, so drawing needs no lock.
    static thread_local std::mt19937_64 gen([] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), static_cast<unsigned>(::getpid())};
        return std::mt19937_64(seq);
    }());
    unsigned char b[16];
    for (int i = 0; i < 16; i += 8) {
        auto v = gen();
        // Each 64-bit draw fills eight bytes, lowest first, so two draws fill all sixteen.
        for (int k = 0; k < 8; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    // Marks the value as a random UUID: the upper half of byte 6 becomes 4 and the top two bits of
    // byte 8 become 10. So 0xab turns into 0x4b in byte 6, and 0xff into 0xbf in byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// Compares names as they are written and touches no disk; links and ".." count only as far as the
// caller has resolved or normalised them.
bool lies_within(const fs::path& p, const fs::path& root) {
    auto pi = p.begin(), ri = root.begin();
    for (; ri != root.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // a trailing separator
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

}  // namespace

fs::path install_root_for(bool product, const fs::path& program_file, const fs::path& build_dir,
                          const fs::path& release_dir, const fs::path& source_root) {
    // Without a known program file the source root is the answer, for a product build too.
    if (!program_file.empty()) {
        const fs::path folder = resolve_path(program_file.parent_path());
        if (product) return folder;
        // A program the build left in its build folder (the installer, the tests) belongs to the source
        // tree it was built from; the release, also where the build assembles it, and a program anywhere
        // else carry their files beside them.
        const bool built_here = within(folder, resolve_path(build_dir)) && !within(folder, resolve_path(release_dir));
        if (!built_here) return folder;
    }
    return resolve_path(source_root);
}

const fs::path& default_install_root() {
    // Worked out on the first call and then fixed. Initialisation of a local static is
    // thread-safe, and if it throws, the next call tries again.
    static const fs::path root = compute_install_root();
    return root;
}

const fs::path& default_web_dist() {
    static const fs::path dist = build_flavor::data_root() / "web" / "dist";
    return dist;
}

platform::Platform effective_platform(const Deps& deps) { return deps.platform.value_or(platform::running_platform()); }

bool is_product_build(const Deps& deps) {
    return deps.is_product_build ? deps.is_product_build() : build_flavor::is_product_build();
}

// An injected root is returned as given, while the default has been through resolve_path.
fs::path install_root(const Deps& deps) { return deps.install_root ? *deps.install_root : default_install_root(); }

#if defined(_WIN32)
fs::path resolve_path(const fs::path& input) { return platform::resolve_missing_tail(input); }
#else
// Walks the path name by name, follows each link it meets, and keeps whatever lies past the first
// missing entry, so a folder not yet created can be resolved too. If /a/b is a link to /c, then
// /a/b/x becomes /c/x.
fs::path resolve_path(const fs::path& input) {
    fs::path p = input.is_absolute() ? input : fs::current_path() / input;
    std::vector<fs::path> todo;
    for (const auto& c : p.relative_path()) todo.push_back(c);
    std::reverse(todo.begin(), todo.end());  // a stack of components still to walk
    fs::path cur = p.root_path();
    bool missing = false;
    int links = 0;
    while (!todo.empty()) {
        fs::path comp = todo.back();
        todo.pop_back();
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            // Links in cur have been followed by now, so this is the parent of the link's target,
            // not of the link. At the root parent_path gives the root again, so the walk cannot
            // climb above it.
            cur = cur.parent_path();
            continue;
        }
        fs::path cand = cur / comp;
        // Below a missing entry there is nothing to look up, so the remaining names are appended
        // unread.
        if (missing) {
            cur = cand;
            continue;
        }
        struct stat st;
        // lstat reports the link itself, where stat would follow it and hide it from the test
        // below.
        if (::lstat(cand.c_str(), &st) != 0) {
            int err = errno;
            if (err == ENOENT || err == ENOTDIR) {
                missing = true;
                cur = cand;
                continue;
            }
            posix::throw_errno(err, "cannot resolve path", input);
        }
        if (!S_ISLNK(st.st_mode)) {
            cur = cand;
            continue;
        }
        // Counts the links of the whole walk: the 41st raises ELOOP, which is what ends a link
        // that points to itself.
        if (++links > 40) posix::throw_errno(ELOOP, "cannot resolve path", input);
        std::error_code ec;
        fs::path target = fs::read_symlink(cand, ec);
        if (ec) throw fs::filesystem_error("cannot resolve path", input, ec);
        // The target's names go on the stack in reverse, so they are walked next and in order,
        // before the rest of the path. A relative target continues from cur, the folder that holds
        // the link; an absolute one starts again at its root.
        std::vector<fs::path> more;
        for (const auto& c : target.relative_path()) more.push_back(c);
        for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
        if (target.is_absolute()) cur = target.root_path();
    }
    return cur;
}
#endif  // _WIN32

fs::path expand_user(const fs::path& p, const Deps& deps) {
    std::string s = platform::utf8_text(p);
    if (s.empty() || s[0] != '~') return p;
    auto slash = s.find('/');
    // "~/x" gives the empty name, which stands for the current user; "~guest/x" gives "guest",
    // with "x" left over.
    std::string user = s.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    fs::path home = deps.home_dir ? deps.home_dir(user) : real_home_dir(user);
    if (slash == std::string::npos) return home;
    std::string rest = s.substr(slash + 1);
    // Joining an empty rest would leave a trailing separator on the home folder.
    return rest.empty() ? home : home / platform::utf8_path(rest);
}

// The layout follows the platform name passed in, but the home folder and the variables are those
// of the running host.
fs::path os_app_data_dir(std::string_view platform_name, AppDataScope scope, std::string_view app_name) {
    const fs::path app = platform::utf8_path(app_name);
    const platform::Platform platform(platform_name);
    if (platform.is_macos()) {
        if (scope == AppDataScope::system) return fs::path("/Library/Application Support") / app;
        return real_home_dir("") / "Library" / "Application Support" / app;
    }
    if (platform.is_windows()) {
        if (scope == AppDataScope::system) {
            auto pd = real_getenv("PROGRAMDATA");
            return platform::utf8_path(pd && !pd->empty() ? *pd : std::string("C:\\ProgramData")) / app;
        }
        auto la = real_getenv("LOCALAPPDATA");
        if (la && !la->empty()) return platform::utf8_path(*la) / app;
        return real_home_dir("") / "AppData" / "Local" / app;
    }
    if (scope == AppDataScope::system) {
        auto dirs = real_getenv("XDG_DATA_DIRS");
        if (dirs && !text_forms::is_blank(*dirs)) {
            // The variable is a colon-separated list and its first entry is used:
            // /usr/share:/opt/share leads to /usr/share. A list that starts with a colon has an
            // empty first entry and falls through to the fixed folder.
            std::string first = dirs->substr(0, dirs->find(':'));
            if (!first.empty()) return platform::utf8_path(first) / app;
        }
        return fs::path("/usr/local/share") / app;
    }
    auto xdg = real_getenv("XDG_DATA_HOME");
    if (xdg && !text_forms::is_blank(*xdg)) return platform::utf8_path(text_forms::strip(*xdg)) / app;
    return real_home_dir("") / ".local" / "share" / app;
}

namespace {
fs::path app_data(const Deps& deps, AppDataScope scope) {
    const std::string_view platform = effective_platform(deps).name();
    return deps.app_data_dir ? deps.app_data_dir(platform, scope, APP_NAME)
                             : os_app_data_dir(platform, scope, APP_NAME);
}
}  // namespace

bool uses_os_data_dir(const Deps& deps) {
    // A Linux product install records its own data folder (install manifest and [paths]); only Windows
    // and macOS product builds default to the operating system's folder.
    if (effective_platform(deps).is_linux()) return false;
    return is_product_build(deps);
}

fs::path default_data_dir(const Deps& deps) {
    if (uses_os_data_dir(deps)) return app_data(deps, AppDataScope::system);
    return install_root(deps) / "data";
}

std::optional<fs::path> detail::_configured(std::string_view key, const TomlTable* raw, const Deps& deps) {
    TomlTable loaded;
    if (!raw) {
        // A config that fails with either of these errors counts as an empty one, so the defaults
        // still apply. Other exceptions reach the caller.
        try {
            if (deps.read_config) {
                loaded = deps.read_config();
            } else {
                config_loader::Deps cd;
                // Passes the same Deps on, so the loader works with the folders injected here.
                cd.folders = deps;
                loaded = config_loader::load_raw_config(config_loader::config_path(cd), cd);
            }
        } catch (const std::system_error&) {
            loaded = TomlTable{};
        } catch (const ValueError&) {
            loaded = TomlTable{};
        }
        raw = &loaded;
    }
    TomlTable configured = config_loader::configured_paths(*raw);
    const TomlValue* v = configured.find(key);
    // An absent key, a value that is not text and an empty text all mean "not configured".
    if (!v || !v->is_text() || v->as_text().empty()) return std::nullopt;
    fs::path p = expand_user(platform::utf8_path(v->as_text()), deps);
    if (p.is_absolute()) return p;
    // A relative setting hangs off the install root, not the current folder: "logs" under /opt/app
    // is /opt/app/logs.
    return install_root(deps) / p;
}

namespace {

fs::path data_dir_of(const TomlTable* raw, const Deps& deps) {
    if (auto c = detail::_configured("data_dir", raw, deps)) return *c;
    return default_data_dir(deps);
}

fs::path log_dir_of(const TomlTable* raw, const Deps& deps) {
    if (auto c = detail::_configured("log_dir", raw, deps)) return *c;
    // With a null raw the config is loaded again for this second lookup; a caller that needs
    // several folders can pass a loaded table instead.
    fs::path d = data_dir_of(raw, deps);
    // The operating system's folder gets a subfolder for logs; elsewhere they lie directly in the
    // data folder.
    return uses_os_data_dir(deps) ? d / "logs" : d;
}

fs::path recordings_dir_of(const TomlTable* raw, const Deps& deps) {
    fs::path d = data_dir_of(raw, deps);
    bool inside = false;
    try {
        // Both sides are resolved, so a data folder that reaches the install root through a link
        // still counts as inside. With root /opt/app, data in /opt/app/data sends recordings to
        // the user's own data folder, while /srv/data keeps them in /srv/data/recordings.
        inside = lies_within(resolve_path(d), resolve_path(install_root(deps)));
    } catch (const std::system_error&) {
        // A path that cannot be resolved counts as outside, so recordings stay with the data.
        inside = false;
    }
    if (inside) return app_data(deps, AppDataScope::user) / "recordings";
    return d / "recordings";
}

fs::path plugins_dir_of(const TomlTable* raw, const Deps& deps) {
    if (auto c = detail::_configured("plugins_dir", raw, deps)) return *c;
    fs::path root = install_root(deps);
    // Plugins stay beside the program while that folder can be written; a read-only installation
    // moves them to the data folder.
    if (dir_writable(root)) return root / "plugins";
    return data_dir_of(raw, deps) / "plugins";
}

fs::path web_bundle_dir_of(const TomlTable* raw, const Deps& deps) {
    if (auto c = detail::_configured("web_bundle_dir", raw, deps)) return *c;
    fs::path dist = deps.web_dist ? *deps.web_dist : default_web_dist();
    if (dir_writable(dist)) return dist;
    if (is_product_build(deps)) {
        // A folder that cannot be written still serves a product build if it holds a manifest;
        // without one the data folder takes over.
        if (regular_file_following(dist / "manifest.json")) return dist;
    }
    return data_dir_of(raw, deps) / "web_dist";
}

fs::path tool_cache_dir_of(const TomlTable* raw, const Deps& deps) {
    // No setting is asked for this folder itself; a configured data_dir still moves it when the
    // root is read-only.
    fs::path root = install_root(deps);
    if (dir_writable(root)) return root / "tools";
    return data_dir_of(raw, deps) / "tools";
}

}  // namespace

// The null makes the helper load the config itself; the form with a table takes its settings from
// that table.
fs::path data_dir(const Deps& deps) { return data_dir_of(nullptr, deps); }
fs::path data_dir(const TomlTable& raw, const Deps& deps) { return data_dir_of(&raw, deps); }
fs::path log_dir(const Deps& deps) { return log_dir_of(nullptr, deps); }
fs::path log_dir(const TomlTable& raw, const Deps& deps) { return log_dir_of(&raw, deps); }
fs::path recordings_dir(const Deps& deps) { return recordings_dir_of(nullptr, deps); }
fs::path recordings_dir(const TomlTable& raw, const Deps& deps) { return recordings_dir_of(&raw, deps); }
fs::path plugins_dir(const Deps& deps) { return plugins_dir_of(nullptr, deps); }
fs::path plugins_dir(const TomlTable& raw, const Deps& deps) { return plugins_dir_of(&raw, deps); }
fs::path web_bundle_dir(const Deps& deps) { return web_bundle_dir_of(nullptr, deps); }
fs::path web_bundle_dir(const TomlTable& raw, const Deps& deps) { return web_bundle_dir_of(&raw, deps); }
fs::path tool_cache_dir(const Deps& deps) { return tool_cache_dir_of(nullptr, deps); }
fs::path tool_cache_dir(const TomlTable& raw, const Deps& deps) { return tool_cache_dir_of(&raw, deps); }

// Answers by creating and removing a real file, because permission bits do not show a read-only
// mount. For a folder that does not exist yet, the nearest existing parent is probed:
// /opt/app/plugins is judged by /opt/app.
bool dir_writable(const fs::path& path) {
    static std::mutex mu;
    static std::map<std::string, bool> memo;
    // The text as passed is the key, so two spellings of one folder are probed separately. A
    // remembered answer stays even if the permissions change later.
    const std::string key = path.string();
    {
        std::lock_guard<std::mutex> lock(mu);
        if (auto it = memo.find(key); it != memo.end()) return it->second;
    }
    fs::path p = path;
    while (!exists_following(p) && p.parent_path() != p && !p.parent_path().empty()) p = p.parent_path();
    // For a relative path with no existing part, such as "a/b", the climb stops at "a"; its parent
    // is then the current folder.
    if (!exists_following(p) && p.is_relative()) p = ".";
    fs::path probe = p / platform::utf8_path(".ov-write-probe-" + std::to_string(::getpid()) + "-" + uuid4_hex());
    bool answer = false;
#if defined(_WIN32)
    // A probe that cannot be made means "not writable"; only a failed close is an error.
    std::optional<platform::NewFile> file;
    try {
        file.emplace(platform::create_new_file(probe));
    } catch (const std::system_error&) {}
    if (file) {
        try {
            file->close();
        } catch (...) {
            // The error code swallows a failed removal, so the failed close is what the caller
            // sees.
            std::error_code ec;
            fs::remove(probe, ec);
            throw;
        }
        std::error_code ec;
        fs::remove(probe, ec);
        answer = true;
    }
#else
    // O_EXCL refuses a name that exists, so the probe never opens a foreign file and the unlink
    // removes only what was made here. Any failure to open, not just a denied one, reads as "not
    // writable".
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        if (::close(fd) != 0) {
            // Saved before unlink, which may set errno itself.
            int err = errno;
            ::unlink(probe.c_str());
            posix::throw_errno(err, "cannot close write probe", probe);
        }
        ::unlink(probe.c_str());
        answer = true;
    }
#endif
    // The lock is not held during the probe, so two threads may test the same folder at once.
    // Their probe names differ, and emplace keeps the first answer stored.
    std::lock_guard<std::mutex> lock(mu);
    memo.emplace(key, answer);
    return answer;
}

void ensure_compiler_cache_dir(const Deps& deps) {
    const std::string name(COMPILER_CACHE_VAR);
    auto cur = env(deps, name);
    // A value already set wins, and the data folder is then not worked out at all. A blank one
    // counts as unset.
    if (cur && !text_forms::is_blank(*cur)) return;
    std::string value = platform::utf8_text(data_dir(deps) / std::string(COMPILER_CACHE_FOLDER));
    if (deps.setenv)
        deps.setenv(name, value);
    else
        set_process_env(name, value);
}

bool detail::_runs_from_checkout_env(const fs::path& runtime_prefix, const Deps& deps) {
    fs::path root = install_root(deps);
    fs::path plain = runtime_prefix.is_absolute() ? runtime_prefix : fs::current_path() / runtime_prefix;
    // Tests the prefix as written, with ".." folded, so one inside the root counts even if it is a
    // link leading out. The resolved test below finds the opposite case, a link elsewhere that
    // leads in.
    if (lies_within(plain.lexically_normal(), root)) return true;
    try {
        return lies_within(resolve_path(runtime_prefix), root);
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace orvane::paths
