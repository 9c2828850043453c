/*
 * Finds the desktop sessions of logged-in users and starts, stops and restarts programs in them,
 * mostly for a caller that runs as root. desktop_sessions joins loginctl's list with an
 * environment read from the user's processes in /proc, and the DesktopSession it yields is what
 * the starts work from. start_in_session first asks the user's own service manager through
 * systemd-run, then falls back to start_detached, which goes through runuser with an environment
 * built afresh. restart_trays chains listing, stopping and starting, and open_url takes the same
 * way in when it is root. An empty function argument stands for the real facility.
 */
#include "orvane/install/routine/linux/session.hpp"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "orvane/posix/errors.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::session_linux {

namespace {

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool regular_file(const std::string& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool any_file(const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::optional<std::string> value_of(const Environ& env, const std::string& name) {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
}

// Reads to the end of the stream instead of asking for a size first, because files in /proc report
// a size of 0. A process that ended meanwhile gives none, and the callers pass over it.
std::optional<std::string> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return s;
}

// Throws std::filesystem::filesystem_error, a std::system_error, when the folder cannot be listed:
// _process_env turns that into none, stop_user_programs lets it out.
std::vector<std::string> process_entries(const fs::path& proc) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(proc)) {
        std::string n = e.path().filename().string();
        if (all_digits(n)) names.push_back(n);
    }
    return names;
}

// A process's folder in /proc normally belongs to its effective user, which is how the callers
// tell whose process it is.
std::optional<unsigned> owner_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<unsigned>(st.st_uid);
}

// The variables taken from a session's process. The bus address is added here and is not read from
// SESSION_VARS, since session_env puts a condition of its own on it.
const std::vector<std::string>& kept_names() {
    static const std::vector<std::string> names = [] {
        auto v = SESSION_VARS;
        v.push_back("DBUS_SESSION_BUS_ADDRESS");
        return v;
    }();
    return names;
}

// Makes one line of a command's output: a run of white space becomes one space, written only once
// a further character follows, so both ends are trimmed. " a\n\n b " gives "a b".
std::string squeeze(const std::string& s) {
    std::string out;
    bool blank = false;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            blank = true;
        } else {
            if (blank && !out.empty()) out += ' ';
            blank = false;
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string DesktopSession::text() const {
    std::string out = "DesktopSession('" + user + "', " + std::to_string(uid) + ", {";
    for (std::size_t i = 0; i < environ.size(); ++i)
        out += (i ? ", '" : "'") + environ[i].first + "': '" + environ[i].second + "'";
    return out + "})";
}

bool has_display(const Environ& environ) {
    auto d = value_of(environ, "DISPLAY");
    if (d && !d->empty()) return true;
    auto w = value_of(environ, "WAYLAND_DISPLAY");
    return w && !w->empty();
}

// The name and home lie in buf, so the home is copied into the result before buf goes. Root is
// refused because the callers use these ids to leave root's rights behind.
std::pair<unsigned, std::string> user_ids(const std::string& name) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buf(16384, '\0');
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || found == nullptr) throw SessionError("no such user: " + name);
    if (found->pw_uid == 0) throw SessionError("refusing to start a desktop program as root");
    return {static_cast<unsigned>(found->pw_uid), found->pw_dir ? found->pw_dir : ""};
}

std::vector<std::pair<std::string, std::string>> session_env(const std::string& name, unsigned uid,
                                                             const std::string& home, const Environ& environ,
                                                             const Exists& exists) {
    // Derived from the uid, not taken from the caller's environment: uid 1000 gives
    // /run/user/1000, and its bus socket is looked for at /run/user/1000/bus.
    const std::string runtime = "/run/user/" + std::to_string(uid);
    std::vector<std::pair<std::string, std::string>> env;
    for (const auto& var : SESSION_VARS) {
        auto v = value_of(environ, var);
        if (v && !v->empty()) env.emplace_back(var, *v);
    }
    env.emplace_back("HOME", home);
    env.emplace_back("USER", name);
    env.emplace_back("LOGNAME", name);
    env.emplace_back("PATH", "/usr/local/bin:/usr/bin:/bin");
    env.emplace_back("XDG_RUNTIME_DIR", runtime);
    auto bus = value_of(environ, "DBUS_SESSION_BUS_ADDRESS");
    // An address of another kind than a unix socket is dropped, and the user's usual socket takes
    // its place if it exists; otherwise the variable is left out altogether.
    if (bus && bus->rfind("unix:", 0) == 0) {
        env.emplace_back("DBUS_SESSION_BUS_ADDRESS", *bus);
    } else if ((exists ? exists : Exists(any_file))(runtime + "/bus")) {
        env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/bus");
    }
    return env;
}

std::map<std::string, std::string> detail::_props(const std::string& text) {
    std::map<std::string, std::string> props;
    for (const std::string& line : text_forms::splitlines(text)) {
        // Only the first "=" splits, so a value may hold more of them; of a repeated key the last
        // line counts.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        props[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return props;
}

// Looks for a process of the user that has a display and returns its kept variables. One whose
// XDG_SESSION_ID is the wanted session wins at once; failing that, the first one met with a
// display serves, as a process may carry another session's id or none.
std::optional<std::vector<std::pair<std::string, std::string>>> detail::_process_env(unsigned uid,
                                                                                     const std::string& session_id,
                                                                                     const fs::path& proc) {
    std::vector<std::string> pids;
    try {
        pids = process_entries(proc);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    std::optional<std::vector<std::pair<std::string, std::string>>> fallback;
    for (const auto& pid : pids) {
        const fs::path dir = proc / pid;
        auto owner = owner_of(dir);
        if (!owner || *owner != uid) continue;
        auto bytes = read_bytes(dir / "environ");
        if (!bytes) continue;
        Environ env;
        std::string text = text_forms::decode_utf8_replace(*bytes);
        std::size_t start = 0;
        // For "A=1\0B=2\0" the pieces are "A=1" from 0 and "B=2" from 4; start is then 8, the
        // text's size, where substr still works and gives an empty piece that has no "=" and ends
        // the loop.
        while (start <= text.size()) {
            auto nul = text.find('\0', start);
            std::string piece = text.substr(start, nul == std::string::npos ? std::string::npos : nul - start);
            auto eq = piece.find('=');
            if (eq != std::string::npos) env[piece.substr(0, eq)] = piece.substr(eq + 1);
            if (nul == std::string::npos) break;
            start = nul + 1;
        }
        if (!has_display(env)) continue;
        std::vector<std::pair<std::string, std::string>> picked;
        for (const auto& name : kept_names()) {
            auto v = value_of(env, name);
            if (v && !v->empty()) picked.emplace_back(name, *v);
        }
        auto sid = value_of(env, "XDG_SESSION_ID");
        if (sid && *sid == session_id) return picked;
        if (!fallback) fallback = picked;
    }
    return fallback;
}

// Gives at most one session for each user and none for root. A loginctl that fails or cannot be
// run counts as no sessions, and a session that cannot be queried is passed over without losing
// the others.
std::vector<DesktopSession> desktop_sessions(const Output& output, const fs::path& proc) {
    std::string listing;
    try {
        listing = output({"loginctl", "list-sessions", "--no-legend"});
    } catch (const std::system_error&) {
        return {};
    } catch (const std::runtime_error&) {
        return {};
    }
    std::vector<DesktopSession> sessions;
    std::set<unsigned> seen;
    for (const std::string& line : text_forms::splitlines(listing)) {
        std::istringstream words(line);
        std::vector<std::string> f((std::istream_iterator<std::string>(words)), std::istream_iterator<std::string>());
        // The first three words are taken as session id, uid and user name. Ten digits are enough
        // for the largest 32-bit id and keep strtoull from overflowing; 4294967296 passes here and
        // is refused by the range check below.
        if (f.size() < 3 || !all_digits(f[1]) || f[1].size() > 10) continue;
        unsigned long long big = std::strtoull(f[1].c_str(), nullptr, 10);
        if (big > 0xffffffffULL) continue;
        unsigned uid = static_cast<unsigned>(big);
        // A uid enters seen only when a session of it is accepted, so a text login listed first
        // does not hide the same user's graphical session further down.
        if (uid == 0 || seen.count(uid)) continue;
        std::map<std::string, std::string> props;
        try {
            props = detail::_props(output(
                {"loginctl", "show-session", f[0], "-p", "Type", "-p", "Class", "-p", "State", "-p", "Display"}));
        } catch (const std::system_error&) {
            continue;
        } catch (const std::runtime_error&) {
            continue;
        }
        auto type = props.find("Type");
        // The type must be there and be graphical, whereas a missing Class or State below is let
        // pass: those two only rule a session out when they say so.
        if (type == props.end() ||
            std::find(GRAPHICAL_TYPES.begin(), GRAPHICAL_TYPES.end(), type->second) == GRAPHICAL_TYPES.end())
            continue;
        auto cls = props.find("Class");
        if (cls != props.end() && cls->second != "user") continue;
        auto state = props.find("State");
        if (state != props.end() && state->second == "closing") continue;
        auto env = detail::_process_env(uid, f[0], proc);
        // Without a usable process, loginctl's Display alone makes the environment. It is then
        // DISPLAY and nothing else, so a bus address has to come from session_env's look at the
        // runtime folder.
        if (!env) {
            auto display = props.find("Display");
            if (display != props.end() && !display->second.empty())
                env = std::vector<std::pair<std::string, std::string>>{{"DISPLAY", display->second}};
        }
        if (!env) continue;
        sessions.push_back({f[2], uid, *env});
        seen.insert(uid);
    }
    return sessions;
}

std::optional<std::string> runuser_path(const Exists& exists) {
    // Fixed folders are tried in their order, so the caller's PATH has no say in which program is
    // run.
    for (const auto& dir : RUNUSER_DIRS)
        if ((exists ? exists : Exists(regular_file))(dir + "/runuser")) return dir + "/runuser";
    return std::nullopt;
}

std::optional<std::string> systemd_run_path(const Exists& exists) {
    for (const auto& dir : SYSTEMD_RUN_DIRS)
        if ((exists ? exists : Exists(regular_file))(dir + "/systemd-run")) return dir + "/systemd-run";
    return std::nullopt;
}

std::vector<std::string> user_argv(const std::string& name, const std::vector<std::pair<std::string, std::string>>& env,
                                   const std::vector<std::string>& argv, const std::optional<std::string>& runuser) {
    // An empty string is treated as no path given and starts the search, unlike in
    // start_in_session, where an empty systemd_run skips that route.
    std::optional<std::string> path = runuser && !runuser->empty() ? runuser : runuser_path();
    if (!path) throw SessionError("runuser was not found");
    // "env -i" drops what runuser would hand down, so the program sees just the pairs that follow.
    // env takes words with "=" as variables until the first one without, so argv must begin with a
    // program path that holds no "=".
    std::vector<std::string> out = {*path, "-u", name, "--", "/usr/bin/env", "-i"};
    auto sorted = env;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [k, v] : sorted) out.push_back(k + "=" + v);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

namespace {

platform::ExecutePtr real_or(platform::ExecutePtr execute) { return platform::or_system(std::move(execute)); }

}  // namespace

Spawn spawn_through(platform::ExecutePtr execute) {
    // The execute object is settled once, when the function is made, and held by the lambda for
    // its later calls.
    return [execute = real_or(std::move(execute))](const std::vector<std::string>& argv) {
        return static_cast<pid_t>(execute->start_detached(argv));
    };
}

WaitFor wait_through(platform::ExecutePtr execute) {
    return [execute = real_or(std::move(execute))](pid_t pid, double seconds) {
        // The cast cuts off parts of a millisecond: 1.5 seconds become 1500 ms.
        return execute->wait_detached(pid, std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
    };
}

Run run_through(platform::ExecutePtr execute) {
    return [execute = real_or(std::move(execute))](const std::vector<std::string>& argv, double timeout_s) {
        platform::RunOptions o;
        o.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000));
        platform::CommandResult done = execute->run(argv, o);
        return RunResult{done.code, done.out, done.err};
    };
}

// Starts a program as the user and watches it for settle_s seconds. A failed spawn comes back as a
// result, but the SessionError of user_ids or user_argv leaves this function, and the caller has
// to catch it.
StartResult start_detached(const std::string& name, const std::vector<std::string>& argv, const Environ& environ,
                           const Spawn& spawn, double settle_s, const WaitFor& wait, const UserIds& ids,
                           const std::optional<std::string>& runuser) {
    if (!has_display(environ)) return {false, "no desktop session (no DISPLAY or WAYLAND_DISPLAY)"};
    auto [uid, home] = ids ? ids(name) : user_ids(name);
    auto command = user_argv(name, session_env(name, uid, home, environ), argv, runuser);
    pid_t pid = 0;
    try {
        pid = (spawn ? spawn : spawn_through())(command);
    } catch (const std::system_error& e) {
        return {false, e.what()};
    }
    auto code = (wait ? wait : wait_through())(pid, settle_s);
    // No exit code means the program still ran when the wait was over, which counts as started.
    // One that ended within that time is a success only with code 0, as a launcher that hands over
    // and quits has.
    if (!code) return {true, "started"};
    return {*code == 0, "exited with " + std::to_string(*code)};
}

// The command for root to reach another user's service manager: "--machine=u@.host" names the one
// of user u on this machine. The program inherits that manager's environment, not the caller's, so
// the session's display and bus variables are passed one by one, and any outside kept_names are
// left out.
std::vector<std::string> user_manager_argv(const DesktopSession& s, const std::vector<std::string>& argv,
                                           const std::string& systemd_run) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& [k, v] : s.environ)
        if (std::find(kept_names().begin(), kept_names().end(), k) != kept_names().end()) kept.emplace_back(k, v);
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out = {systemd_run, "--user", "--machine=" + s.user + "@.host", "--collect", "--quiet"};
    for (const auto& [k, v] : kept) out.push_back("--setenv=" + k + "=" + v);
    out.push_back("--");
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// Tries systemd-run, then start_detached, and reports the first success. When both fail the
// message holds both reasons, such as "systemd-run was not found; runuser was not found".
StartResult start_in_session(const DesktopSession& s, const std::vector<std::string>& argv, const Run& run,
                             const Spawn& spawn, const std::optional<std::string>& systemd_run, const WaitFor& wait) {
    std::optional<std::string> path = systemd_run ? systemd_run : systemd_run_path();
    std::string reason = "systemd-run was not found";
    if (path && !path->empty()) {
        try {
            auto r = (run ? run : run_through())(user_manager_argv(s, argv, *path), 30.0);
            if (r.code == 0) return {true, "started"};
            // Error output is preferred, then standard output, then the bare code, so the reason
            // says something even for a silent command. It is brought to one line of at most 200
            // bytes.
            std::string text = !r.err.empty() ? r.err : !r.out.empty() ? r.out : "exit " + std::to_string(r.code);
            text = squeeze(text);
            if (text.size() > 200) text.resize(200);
            reason = text;
        } catch (const std::exception& e) {
            reason = e.what();
        }
    }
    StartResult fallback;
    try {
        Environ env(s.environ.begin(), s.environ.end());
        fallback = start_detached(s.user, argv, env, spawn, 1.5, wait);
    } catch (const SessionError& e) {
        fallback = {false, e.what()};
    }
    if (fallback.first) return fallback;
    return {false, reason + "; " + fallback.second};
}

// Sends SIGTERM to the user's processes that run exe as a tray and returns those signalled. It
// does not wait for them to end, so a process in the list may still be running.
std::vector<pid_t> stop_user_programs(const fs::path& exe, unsigned uid, const fs::path& proc, const Kill& kill) {
    const std::string wanted = exe.string();
    std::vector<pid_t> signalled;
    for (const auto& pid : process_entries(proc)) {
        const fs::path dir = proc / pid;
        auto owner = owner_of(dir);
        if (!owner || *owner != uid) continue;
        auto bytes = read_bytes(dir / "cmdline");
        if (!bytes) continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        // Each argument ends with a NUL, so "/opt/app\0tray\0" gives "/opt/app", "tray" and a last
        // empty field. An empty cmdline, as kernel threads have, gives one empty field, which
        // matches no program path.
        for (;;) {
            auto nul = bytes->find('\0', start);
            fields.push_back(bytes->substr(start, nul == std::string::npos ? std::string::npos : nul - start));
            if (nul == std::string::npos) break;
            start = nul + 1;
        }
        if (fields.empty() || text_forms::decode_utf8_replace(fields[0]) != wanted) continue;
        // "tray" may be the first argument or the second, after one other word; further back it
        // does not count, and other commands of the same program are left running.
        bool tray = (fields.size() > 1 && fields[1] == "tray") || (fields.size() > 2 && fields[2] == "tray");
        if (!tray) continue;
        pid_t id = static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
        try {
            if (kill)
                kill(id);
            else if (::kill(id, SIGTERM) != 0)
                posix::throw_errno(errno, "kill");
            signalled.push_back(id);
        } catch (const std::system_error&) {}
    }
    return signalled;
}

std::vector<TrayRestart> restart_trays(const fs::path& exe, const Output& output,
                                       const std::vector<unsigned>& skip_uids, const fs::path& proc, const Start& start,
                                       const Stop& stop) {
    std::vector<TrayRestart> results;
    // The sessions and their environments are all read before the first stop, which matters
    // because the variables may come from the very tray process that is stopped next.
    for (const auto& s : desktop_sessions(output, proc)) {
        if (std::find(skip_uids.begin(), skip_uids.end(), s.uid) != skip_uids.end()) continue;
        if (stop)
            stop(exe, s.uid, proc);
        else
            stop_user_programs(exe, s.uid, proc);
        // A tray is started whether or not one was running before, and a failure for one user is
        // recorded without ending the loop for the rest.
        std::vector<std::string> argv = {exe.string(), "tray"};
        auto [ok, message] = start ? start(s, argv) : start_in_session(s, argv);
        results.push_back(TrayRestart{s.user, ok, message});
    }
    return results;
}

// Opens a web address in the user's browser. An ordinary user starts xdg-open directly, and true
// then says only that it was spawned; root needs a user name and a display, and goes through that
// user's session.
bool open_url(const std::string& url, const Environ& environ, const std::optional<std::string>& name,
              const Spawn& spawn, const Run& run, const std::optional<std::string>& systemd_run,
              const std::function<unsigned()>& geteuid) {
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
    unsigned euid = geteuid ? geteuid() : static_cast<unsigned>(::geteuid());
    if (euid != 0) {
        try {
            (spawn ? spawn : spawn_through())({"/usr/bin/xdg-open", url});
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }
    if (!name || name->empty() || !has_display(environ)) return false;
    std::pair<unsigned, std::string> ids;
    try {
        ids = user_ids(*name);
    } catch (const SessionError&) {
        return false;
    }
    // session_env adds HOME, PATH and the like, but user_manager_argv filters them out again and
    // start_detached builds them anew, so what counts here are the display and bus variables.
    DesktopSession s{*name, ids.first, session_env(*name, ids.first, ids.second, environ)};
    return start_in_session(s, {"/usr/bin/xdg-open", url}, run, spawn, systemd_run).first;
}

}  // namespace orvane::install::routine::session_linux
