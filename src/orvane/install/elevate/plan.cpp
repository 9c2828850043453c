#include "orvane/install/elevate/plan.hpp"

#include <sys/stat.h>
#include <unistd.h>
#if !defined(_WIN32)
#include <pwd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "orvane/install/elevate/macos.hpp"
#include "orvane/platform/execute.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/text/text.hpp"
#if defined(_WIN32)
#include "orvane/platform/win32/wide.hpp"
#endif

namespace orvane::install::elevate {
namespace fs = std::filesystem;

ArgSyntax ArgSyntax::path_options_only() {
    ArgSyntax s;
    for (std::string_view name : PATH_OPTIONS) s.options.push_back({std::string(name), true, true});
    return s;
}

namespace detail {

namespace {

bool has_bad_character(std::string_view a) { return a.find_first_of(std::string_view("\0\n\r", 3)) != a.npos; }

// The option an argument names, matched as the parser matches long options: an exact name wins, else a
// prefix that only one option has.
const ArgSyntax::Option* find_option(const ArgSyntax& syntax, std::string_view name) {
    for (const auto& o : syntax.options)
        if (o.name == name) return &o;
    if (!syntax.abbreviations || name.size() <= 2) return nullptr;
    const ArgSyntax::Option* found = nullptr;
    for (const auto& o : syntax.options) {
        if (o.name.compare(0, name.size(), name) != 0) continue;
        if (found && found->name != o.name) return nullptr;  // ambiguous: the parser refuses it anyway
        found = &o;
    }
    return found;
}

}  // namespace

bool is_absolute_for(std::string_view path, std::string_view plat) {
    if (plat == "win32") {
        // A value rooted on the current drive ("\a.toml") is left as it is: joining it to the current
        // folder would change which file it names.
        const platform::WinPath w(path);
        return w.is_absolute() || (w.has_root() && w.drive().empty());
    }
    return !path.empty() && path[0] == '/';
}

std::string join_for(std::string_view folder, std::string_view name, std::string_view plat) {
    if (is_absolute_for(name, plat)) return std::string(name);
    // "D:x" is relative to the current folder of drive D, not to a folder of another drive: WinPath keeps it.
    if (plat == "win32") return (platform::WinPath(folder) / name).str();
    std::string out(folder);
    if (out.empty() || out.back() != '/') out += '/';
    return out + std::string(name);
}

bool is_regular_file(const std::string& path) {
    // Through the path's own form: on Windows the wide calls, so that a folder outside the ANSI code page
    // is found.
    std::error_code ec;
    return fs::is_regular_file(platform::utf8_path(path), ec);
}

std::vector<std::string> vet_program(const std::vector<std::string>& program, std::string_view plat,
                                     const std::function<bool(const std::string&)>& exists) {
    if (program.empty()) throw ElevationError(t("installer.elevate.no_program"));
    for (const auto& p : program) {
        // Only a full path names one file: a path on the current drive ("\x.exe") depends on where the
        // elevated run starts.
        const bool absolute = plat == "win32" ? platform::WinPath(p).is_absolute() : is_absolute_for(p, plat);
        if (!absolute || p.find('\0') != std::string::npos)
            throw ElevationError(t("installer.elevate.path_not_absolute", {{"path", printable(p)}}));
        if (!(exists ? exists(p) : is_regular_file(p)))
            throw ElevationError(t("installer.elevate.path_missing", {{"path", p}}));
    }
    return program;
}

std::vector<std::string> vet_args(const std::vector<std::string>& args, std::string_view cwd, std::string_view plat,
                                  const ArgSyntax& syntax) {
    std::vector<std::string> out;
    out.reserve(args.size());
    bool awaiting = false;       // the next argument is the value of the option before it
    bool awaiting_path = false;  // and that value is a file name
    bool skip_value = false;     // the next argument is the value of a dropped INVOKER_ARG
    for (const auto& a : args) {
        // The argument itself is not shown: it may be anything.
        if (has_bad_character(a)) throw ElevationError(t("installer.elevate.argument_bad_character"));
        if (a == MARKER_ARG) continue;
        if (a == INVOKER_ARG && !awaiting) {
            // Only the re-run's own pair, added by the plan, may name the account.
            skip_value = true;
            continue;
        }
        if (skip_value) {
            skip_value = false;
            continue;
        }
        if (awaiting) {
            out.push_back(awaiting_path && !a.empty() && !is_absolute_for(a, plat) ? join_for(cwd, a, plat) : a);
            awaiting = false;
            continue;
        }
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            std::size_t eq = a.find('=');
            std::string_view name = std::string_view(a).substr(0, eq);
            if (const ArgSyntax::Option* o = find_option(syntax, name)) {
                if (eq == std::string::npos) {
                    awaiting = o->takes_value;
                    awaiting_path = o->is_path;
                } else if (o->is_path) {
                    std::string_view value = std::string_view(a).substr(eq + 1);
                    if (!value.empty() && !is_absolute_for(value, plat)) {
                        out.push_back(std::string(name) + "=" + join_for(cwd, value, plat));
                        continue;
                    }
                }
            }
        }
        out.push_back(a);
    }
    return out;
}

}  // namespace detail

namespace {

bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

std::string env_value(const EnvMap& env, std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
}

std::string current_folder() { return platform::utf8_text(fs::current_path()); }

// A path without "." and ".." parts and without a trailing slash, for comparing two names of a folder.
std::string plain_path(const std::string& p) {
    std::string out = platform::utf8_text(platform::utf8_path(p).lexically_normal());
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// The home folders of the invoking user: the one HOME names and the one of the user database.
std::vector<std::string> homes_of(const EnvMap& env, uid_t uid) {
    std::vector<std::string> out;
    if (std::string home = env_value(env, "HOME"); !home.empty()) out.push_back(home);
#if !defined(_WIN32)
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buf(16384, '\0');
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && found->pw_dir[0])
        out.emplace_back(found->pw_dir);
#endif
    return out;
}

// The status of the name itself, a link not followed.
FileStatus link_status(const std::string& path) {
#if defined(_WIN32)
    // The wide call: the narrow one reads UTF-8 text in the code page.
    struct _stat64 st {};
    if (::_wstat64(platform::win32::wide(path).c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), path);
#else
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path);
#endif
    return FileStatus{st.st_mode, static_cast<uid_t>(st.st_uid), static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino)};
}

// Whether a path has a "." or ".." part: through a link, its parent is not the one the text shows.
bool has_dot_part(std::string_view p) {
    for (std::size_t start = 0; start <= p.size();) {
        const std::size_t end = std::min(p.find('/', start), p.size());
        const std::string_view part = p.substr(start, end - start);
        if (part == "." || part == "..") return true;
        start = end + 1;
    }
    return false;
}

// The invoking user's own runtime folder: a folder of theirs with mode 0700, named directly (not through a
// link at its name, which they could point elsewhere once it is checked), and not their home folder, which
// they may well keep at 0700 too.
bool own_runtime_folder(const std::string& dir, uid_t uid, const std::vector<std::string>& homes, const StatFn& stat_fn,
                        const StatFn& lstat_fn) {
    auto query = [&stat_fn](const std::string& p) { return stat_fn ? stat_fn(p) : detail::system_stat(p); };
    if (dir.empty() || dir[0] != '/' || has_dot_part(dir)) return false;
    // A trailing slash would make even lstat follow a link.
    std::string own = dir;
    while (own.size() > 1 && own.back() == '/') own.pop_back();
    FileStatus st;
    try {
        st = lstat_fn ? lstat_fn(own) : link_status(own);
    } catch (const std::system_error&) {
        return false;
    }
    if (!S_ISDIR(st.mode) || st.uid != uid || (st.mode & 07777) != 0700) return false;
    for (const auto& home : homes) {
        if (plain_path(home) == plain_path(dir)) return false;
        try {
            const FileStatus h = query(home);
            if (st.ino != 0 && h.ino == st.ino && h.dev == st.dev) return false;
        } catch (const std::system_error&) {}
    }
    return true;
}

// Whether `path` names a regular file of the user `uid` (following links: the file root's toolkit would
// read), as an X authority file must be.
bool users_own_file(const std::string& path, uid_t uid, const StatFn& stat_fn) {
    try {
        const FileStatus st = stat_fn ? stat_fn(path) : detail::system_stat(path);
        return S_ISREG(st.mode) && st.uid == uid;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

std::string detail::hand_command(const std::vector<std::string>& args, const PlanOptions& o) {
    const std::string cwd = o.cwd ? *o.cwd : current_folder();
    const std::string plat(o.platform ? std::string_view(*o.platform) : platform_or_running(std::nullopt));
    const ArgSyntax syntax = o.syntax ? *o.syntax : ArgSyntax::path_options_only();
    // The command to type names the file, not this process's descriptor of it.
    const std::vector<std::string> named = o.program ? *o.program : default_program();
    const std::vector<std::string> vetted = detail::vet_args(args, cwd, plat, syntax);
    std::vector<std::string> words{"sudo"};
    words.insert(words.end(), named.begin(), named.end());
    words.insert(words.end(), vetted.begin(), vetted.end());
    return shell_join(words);
}

ElevationPlan elevation_plan(const std::vector<std::string>& args, const PlanOptions& o) {
    // Inputs: absent means not given, so an empty platform name means Linux.
    const EnvMap env = o.env ? *o.env : detail::process_env();
    const std::string cwd = o.cwd ? *o.cwd : current_folder();
    const std::string plat(o.platform ? std::string_view(*o.platform) : platform_or_running(std::nullopt));
    const bool elevated = o.elevated ? *o.elevated : is_elevated(std::string_view(plat));

    // Bad input fails even in an elevated run.
    const std::vector<std::string> program =
        detail::vet_program(o.program ? *o.program : reexec_program(std::string_view(plat)), plat, o.exists);
    const ArgSyntax syntax = o.syntax ? *o.syntax : ArgSyntax::path_options_only();
    const std::vector<std::string> vetted = detail::vet_args(args, cwd, plat, syntax);

    std::vector<std::string> argv = program;
    argv.insert(argv.end(), vetted.begin(), vetted.end());
    if (elevated) return ElevationPlan(std::string(NONE), argv);

    // A marked re-run that still lacks the rights never asks again.
    if (contains(args, MARKER_ARG) || !env_value(env, MARKER_ENV).empty()) throw ElevationError(still_not_admin(plat));

    if (plat == "win32") {
        // The elevated run's own USERNAME is whoever's credentials the prompt was given: the person who
        // started the installer is handed down.
        for (const auto& [name, value] : env) {
            if (!platform::win_names_equal(name, "USERNAME") || !is_account_name(value)) continue;
            argv.insert(argv.end(), {INVOKER_ARG, value});
            break;
        }
        argv.emplace_back(MARKER_ARG);
        return ElevationPlan(std::string(RUNAS), argv);
    }
    auto tty = [&o] { return o.isatty ? o.isatty() : detail::stdin_isatty(); };
#if defined(_WIN32)
    // No user ids on Windows: a plan for another system made here names nobody unless one is given.
    const uid_t uid = o.uid ? *o.uid : static_cast<uid_t>(-1);
#else
    const uid_t uid = o.uid ? *o.uid : ::getuid();
#endif
    if (plat == "darwin") return detail::macos_plan(program, vetted, env, tty(), uid, o.stat_fn);

    // Linux: the facts, then the first rule that holds.
    const bool terminal = tty();
    const bool display = !env_value(env, "DISPLAY").empty() || !env_value(env, "WAYLAND_DISPLAY").empty();
    const bool headless = contains(vetted, "--headless");
    const std::optional<std::string> pkexec = detail::trusted_tool(PKEXEC, o.stat_fn);
    const std::optional<std::string> sudo = detail::trusted_tool(SUDO, o.stat_fn);

    std::string_view method;
    std::string tool;
    if (pkexec && display && !(headless && terminal && sudo)) {
        method = PKEXEC, tool = *pkexec;
    } else if (sudo && terminal) {
        method = SUDO, tool = *sudo;
    } else if (pkexec) {
        method = PKEXEC, tool = *pkexec;
    } else if (sudo && display) {
        method = GUISUDO, tool = *sudo;
    } else {
        throw no_route(detail::hand_command(args, o), plat);
    }

    const std::optional<std::string> env_tool = detail::trusted_tool("env", o.stat_fn);
    if (!env_tool) throw ElevationError(t("installer.elevate.env_missing"));

    EnvMap passed = detail::vetted_env(env);
    // Root's toolkit reads the X authority file: only a file of the invoking user's own will do, else the
    // one in their home folder on the same terms.
    if (auto xauth = passed.find("XAUTHORITY"); xauth != passed.end() && !users_own_file(xauth->second, uid, o.stat_fn))
        passed.erase(xauth);
    if (display && passed.find("XAUTHORITY") == passed.end()) {
        std::string home = env_value(env, "HOME");
        if (!home.empty()) {
            std::string xauth = detail::join_for(home, ".Xauthority", "linux");
            if (!detail::climbs_out("XAUTHORITY", xauth) && users_own_file(xauth, uid, o.stat_fn))
                passed["XAUTHORITY"] = xauth;
        }
    }
    // The runtime folder is where the elevated run's toolkit opens sockets and writes files: only the
    // invoking user's own runtime folder will do.
    if (auto runtime = passed.find("XDG_RUNTIME_DIR");
        runtime != passed.end() && !own_runtime_folder(runtime->second, uid, homes_of(env, uid), o.stat_fn, o.lstat_fn))
        passed.erase(runtime);
    for (const auto& [name, value] : ELEVATED_QUIET_ENV) passed[std::string(name)] = std::string(value);
    // env starts the program with these alone ("-i"): whatever sudo or pkexec kept of the caller's
    // environment (sudo's keep list passes XAUTHORITY, the locale and more unchecked) stays behind.
    passed["PATH"] = std::string(platform::ELEVATED_PATH);
    passed["HOME"] = "/root";
    passed.insert_or_assign(MARKER_ENV, std::string("1"));
    passed[std::string(INVOKER_UID_ENV)] = std::to_string(uid);

    if (!detail::is_absolute_for(tool, "linux") || !detail::is_absolute_for(*env_tool, "linux"))
        throw ElevationError(t("installer.elevate.tool_not_absolute", {{"method", method}}));

    std::vector<std::string> cmd{tool};
    if (method == SUDO) cmd.insert(cmd.end(), {"--"});
    if (method == GUISUDO) cmd.insert(cmd.end(), {"-S", "-p", "", "--"});
    cmd.insert(cmd.end(), {*env_tool, "-i", "--"});
    for (const auto& [name, value] : passed) cmd.push_back(name + "=" + value);  // a std::map: sorted by name
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    cmd.emplace_back(MARKER_ARG);
    return ElevationPlan(std::string(method), cmd, passed);
}

}  // namespace orvane::install::elevate
