// The time-sync plan records and their application, and the Linux backend's time-sync step.
#include "orvane/install/routine/linux/timesync.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/file_read.hpp"
#include "orvane/install/routine/commands.hpp"
#include "orvane/platform/execute.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::timesync_linux {

// Joins the parts that hold with "; ", and returns an empty string when neither does.
std::string ChronyPlan::status_line() const {
    std::vector<std::string> parts;
    if (chrony_ready()) parts.push_back("chrony is installed and running");
    if (timesyncd_off()) parts.push_back(std::string(TIMESYNCD) + " is off");
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
    return out;
}

// The order matters: timesyncd is turned off only after the install steps, which are required, so
// a failed install stops `apply` while the old time sync still runs. The drop-in steps need the
// installed package and come before the enabling.
std::vector<Step> ChronyPlan::steps(bool install, bool disable_timesyncd) const {
    std::vector<Step> out;
    if (install) out.insert(out.end(), install_steps.begin(), install_steps.end());
    if (disable_timesyncd) out.insert(out.end(), disable_timesyncd_steps.begin(), disable_timesyncd_steps.end());
    if (install) {
        out.insert(out.end(), dropin_steps.begin(), dropin_steps.end());
        out.insert(out.end(), enable_steps.begin(), enable_steps.end());
    }
    return out;
}

// Stops at the first required step that fails and keeps its result as the last entry; later steps
// get no entry at all. A failed optional step is recorded and the run goes on. What the runner
// throws passes through, and the results gathered so far are lost with it.
std::vector<StepResult> apply(const ChronyPlan& plan, const Runner& runner, bool install, bool disable_timesyncd) {
    std::vector<StepResult> results;
    for (const auto& step : plan.steps(install, disable_timesyncd)) {
        auto [rc, output] = runner(step.argv, step.env);
        results.push_back({step, rc, output});
        if (rc != 0 && !step.optional) break;
    }
    return results;
}

// An empty list counts as success, so a plan with nothing to do succeeds. Failures of optional
// steps are ignored here just as in `apply`.
bool succeeded(const std::vector<StepResult>& results) {
    for (const auto& r : results)
        if (r.returncode != 0 && !r.step.optional) return false;
    return true;
}

namespace {

std::string safe_path() {
    std::string out;
    for (std::size_t i = 0; i < SAFE_DIRS.size(); ++i) out += (i ? ":" : "") + SAFE_DIRS[i];
    return out;
}

// The last `n` characters (not bytes) of UTF-8 text.
std::string tail_chars(const std::string& text, std::size_t n) {
    std::size_t i = text.size();
    for (std::size_t kept = 0; i > 0 && kept < n;) {
        --i;
        // UTF-8 continuation bytes have the form 10xxxxxx, so the cut can't fall inside a
        // character of well-formed text.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++kept;
    }
    return text.substr(i);
}

namespace tf = orvane::text_forms;

// POSIX shell word splitting of a value; none for an unclosed quote or a trailing lone backslash.
std::optional<std::vector<std::string>> shell_words(const std::string& v) {
    std::vector<std::string> words;
    std::string cur;
    // Tells an empty quoted word from no word at all: '' yields one empty string, while blanks
    // alone yield nothing.
    bool in_word = false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        char c = v[i];
        if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(cur);
            cur.clear();
            in_word = false;
        } else if (c == '\'') {
            auto close = v.find('\'', i + 1);
            if (close == std::string::npos) return std::nullopt;
            cur += v.substr(i + 1, close - i - 1);
            i = close;
            in_word = true;
        } else if (c == '"') {
            std::size_t j = i + 1;
            for (;; ++j) {
                if (j >= v.size()) return std::nullopt;
                if (v[j] == '"') break;
                // Inside double quotes a backslash escapes only a quote or another backslash;
                // before any other character it stays in the text.
                if (v[j] == '\\' && j + 1 < v.size() && (v[j + 1] == '"' || v[j + 1] == '\\')) {
                    cur += v[++j];
                } else {
                    cur += v[j];
                }
            }
            i = j;
            in_word = true;
        } else if (c == '\\') {
            if (i + 1 >= v.size()) return std::nullopt;
            cur += v[++i];
            in_word = true;
        } else {
            cur += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(cur);
    return words;
}

// Letters and numbers of any script, with "_" allowed anywhere; at least one that is not "_".
bool valid_key(const std::string& key) {
    bool any = false;
    for (char32_t c : tf::to_u32(key)) {
        if (c == U'_') continue;
        if (!tf::is_alnum(c)) return false;
        any = true;
    }
    return any;
}

}  // namespace

// The values must be keys of SERVICE, INSTALL and LAYOUT too, since `chrony_plan` looks up the
// latter two with at(), which throws for an unknown key. The ids are lowercase because
// `package_manager_for` lowers a name before the lookup.
const std::map<std::string, std::string> _FAMILY = [] {
    std::map<std::string, std::string> m;
    for (auto id :
         {"debian", "ubuntu", "raspbian", "linuxmint", "pop", "elementary", "kali", "zorin", "neon", "devuan"})
        m[id] = APT;
    for (auto id : {"fedora", "rhel", "centos", "rocky", "almalinux", "ol", "amzn", "nobara"}) m[id] = DNF;
    for (auto id : {"opensuse", "opensuse-leap", "opensuse-tumbleweed", "suse", "sles", "sled"}) m[id] = ZYPPER;
    for (auto id : {"arch", "manjaro", "endeavouros", "garuda", "cachyos"}) m[id] = PACMAN;
    return m;
}();

// The unit name differs by family: Debian-like systems call it chrony, the others chronyd. It is
// the name used for the active check and for the restart and enable steps.
const std::map<std::string, std::string> SERVICE = {
    {"apt", "chrony"}, {"dnf", "chronyd"}, {"zypper", "chronyd"}, {"pacman", "chronyd"}};

// Each inner list becomes one required step, run in order, so a failed "apt-get update" means the
// install command isn't reached. The flags answer the package manager's questions in advance;
// without them a prompt could hold the step until its timeout.
const std::map<std::string, std::vector<std::vector<std::string>>> INSTALL = {
    {"apt", {{"apt-get", "update"}, {"apt-get", "install", "-y", "chrony"}}},
    {"dnf", {{"dnf", "install", "-y", "chrony"}}},
    {"zypper", {{"zypper", "--non-interactive", "install", "chrony"}}},
    {"pacman", {{"pacman", "-S", "--noconfirm", "--needed", "chrony"}}},
};

// Keeps debconf from asking questions during the install. Managers without an entry here run with
// no extra variables.
const std::map<std::string, Env> INSTALL_ENV = {{"apt", {{"DEBIAN_FRONTEND", "noninteractive"}}}};

// Where the drop-in folder and the source folder are the same, `dropin_steps` creates and labels
// it once. The flag at the end turns on the SELinux labelling step, which only the dnf family
// gets.
const std::map<std::string, Layout> LAYOUT = {
    {"apt", {"/etc/chrony/chrony.conf", "/etc/chrony/conf.d", "/etc/chrony/sources.d", false}},
    {"dnf", {"/etc/chrony.conf", "/etc/chrony.d", "/etc/chrony.d", true}},
    {"zypper", {"/etc/chrony.conf", "/etc/chrony.d", "/etc/chrony.d", false}},
    {"pacman", {"/etc/chrony.conf", "/etc/chrony.d", "/etc/chrony.d", false}},
};

// Edits the main config so that the drop-ins take effect, then proves it. It saves a copy,
// comments out makestep and maxslewrate, adds the confdir and sourcedir lines if they are not
// there, and asks chronyd -p for the resulting config. Only if the last makestep printed equals
// `want` is the copy deleted; otherwise the copy replaces the edited file and the script exits
// with 1. Lines already commented out don't match the sed pattern, so a second run does not
// comment them again.
const std::string DROPIN_SCRIPT =
    "\n"
    "conf=$1 confd=$2 sourced=$3 want=$4\n"
    "[ -f \"$conf\" ] || { echo \"$conf not found\" >&2; exit 1; }\n"
    "bak=\"$conf.orvane-bak\"\n"
    "cp -p \"$conf\" \"$bak\" || exit 1\n"
    "sed -i -E 's/^[[:space:]]*(makestep|maxslewrate)[[:space:]]/# Orvane: set in orvane.conf\\n# &/' \"$conf\"\n"
    "grep -Eq \"^[[:space:]]*(confdir|include)[[:space:]].*$confd\" \"$conf\" || printf 'confdir %s\\n' \"$confd\" >> "
    "\"$conf\"\n"
    "grep -Eq \"^[[:space:]]*sourcedir[[:space:]].*$sourced\" \"$conf\" || printf 'sourcedir %s\\n' \"$sourced\" >> "
    "\"$conf\"\n"
    "got=$(chronyd -p -f \"$conf\" 2>&1) && [ \"$(printf '%s\\n' \"$got\" | grep -E '^makestep[[:space:]]' | tail "
    "-1)\" = \"$want\" ] \\\n"
    "  && { rm -f \"$bak\"; exit 0; }\n"
    "printf '%s\\n' \"$got\" | tail -n 5 >&2\n"
    "mv -f \"$bak\" \"$conf\"\n"
    "echo \"chronyd did not accept the drop-in config; $conf left as it was\" >&2\n"
    "exit 1\n";

std::filesystem::path source_tree_systemd() { return std::filesystem::path(ORVANE_SOURCE_ROOT) / "systemd"; }

// Only the first shell word of a value is kept, so NAME="Arch Linux" gives the full name but an
// unquoted one gives "Arch". Lines with a bad key or an unclosed quote are skipped without an
// error, and a repeated key takes its last value.
std::map<std::string, std::string> parse_os_release(const std::string& text) {
    std::map<std::string, std::string> fields;
    for (const auto& raw : tf::splitlines(text)) {
        std::string line = tf::strip(raw);
        if (line.empty() || line[0] == '#') continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        if (!valid_key(key)) continue;
        auto words = shell_words(line.substr(eq + 1));
        if (!words) continue;
        fields[key] = words->empty() ? std::string() : words->front();
    }
    return fields;
}

// The distro's own id is tried before its ID_LIKE names, in their order, and the first match wins.
// An unknown id whose ID_LIKE is "ubuntu debian" is thus handled as Ubuntu.
std::optional<std::string> package_manager_for(const std::string& distro_id, const std::vector<std::string>& id_like) {
    std::vector<std::string> names = {distro_id};
    names.insert(names.end(), id_like.begin(), id_like.end());
    for (const auto& n : names) {
        std::string l = tf::lower(n);
        auto it = _FAMILY.find(l);
        if (it != _FAMILY.end()) return it->second;
        // Catches openSUSE variants that the table doesn't list, as their ids share this prefix.
        if (l.rfind("opensuse", 0) == 0) return std::string("zypper");
    }
    return std::nullopt;
}

// The first file that can be read decides, even if it yields no fields; later files are not merged
// in. With no file at all the id becomes "linux", which has no package manager, so the plan holds
// no install steps.
Distro detect_distro(const std::vector<std::string>& files) {
    std::map<std::string, std::string> f;
    for (const auto& path : files) {
        // Missing, unreadable, a folder: the next file. os-release is usually a link into /usr/lib.
        auto bytes = file_read::read_regular(path, file_read::RECORD_LIMIT, nullptr, true);
        if (!bytes) continue;
        f = parse_os_release(tf::decode_utf8_replace(*bytes));
        break;
    }
    auto get = [&](const char* k) {
        auto it = f.find(k);
        return it == f.end() ? std::string() : it->second;
    };
    Distro d;
    d.id = tf::lower(get("ID"));
    if (d.id.empty()) d.id = "linux";
    d.id_like = tf::split_space(tf::lower(get("ID_LIKE")));
    d.name = !get("PRETTY_NAME").empty() ? get("PRETTY_NAME") : get("NAME");
    d.version_id = get("VERSION_ID");
    d.package_manager = package_manager_for(d.id, d.id_like);
    return d;
}

// The error_code overload turns a missing or unreachable path into false instead of an exception,
// so the search in `resolve_command` moves on to the next folder.
bool detail::_is_exec(const std::string& path) {
    std::error_code ec;
    // access() asks for the real user's rights, which is what an elevated run should trust.
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Looks only in `dirs`, not in the caller's PATH, and the first match in their order wins. An
// absolute name is returned as it is, without a check that it exists; a relative name with a slash
// gives none, as it would depend on the current folder.
std::optional<std::string> resolve_command(const std::string& name, const std::vector<std::string>& dirs,
                                           const IsExec& is_exec) {
    if (name.find('/') != std::string::npos) {
        if (name[0] == '/') return name;
        return std::nullopt;
    }
    for (const auto& dir : dirs) {
        std::string p = dir + "/" + name;
        if (is_exec ? is_exec(p) : detail::_is_exec(p)) return p;
    }
    return std::nullopt;
}

// Entries in `extra` are written last, so they can replace even PATH. The C locale keeps the
// commands' messages untranslated.
Env clean_env(const Env& extra) {
    Env env = {{"PATH", safe_path()}, {"LANG", "C"}, {"LC_ALL", "C"}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
}

std::optional<std::string> CommandDeps::find(const std::string& name) const {
    return resolve ? resolve(name) : resolve_command(name);
}

// Never reports a command that could not be run as success: an empty command, an unknown program,
// a failed start and a timeout all give 127. Callers only compare with 0, so a machine without
// systemctl simply shows every unit as inactive.
int probe_with(const CommandDeps& deps, const std::vector<std::string>& argv) {
    if (argv.empty()) return 127;
    auto program = deps.find(argv[0]);
    if (!program) return 127;
    std::vector<std::string> resolved = argv;
    // The full path found in the search folders replaces the bare name, so the program that runs
    // is the one that was resolved.
    resolved[0] = *program;
    platform::RunOptions o;
    o.env = clean_env();
    o.timeout = deps.probe_timeout;
    try {
        return platform::or_system(deps.execute)->run(resolved, o).code;
    } catch (const std::system_error&) {
        return 127;
    } catch (const platform::TimeoutExpired&) {
        return 127;
    }
}

int system_probe(const std::vector<std::string>& argv) { return probe_with({}, argv); }

bool detail::_active(const std::string& unit, const Probe& probe) {
    return probe({"systemctl", "is-active", "--quiet", unit}) == 0;
}

// Reports in two ways. A program that isn't found returns 127 and one that runs too long returns
// 124, so an optional step such as restorecon can fail this way and `apply` carries on. A program
// that is found but cannot be started throws InstallError, which ends the run even for an optional
// step.
std::pair<int, std::string> run_with(const CommandDeps& deps, const std::vector<std::string>& argv, const Env& env) {
    if (argv.empty()) return {127, ": not found in " + safe_path()};
    auto program = deps.find(argv[0]);
    if (!program) return {127, argv[0] + ": not found in " + safe_path()};
    std::vector<std::string> resolved = argv;
    resolved[0] = *program;
    platform::RunOptions options;
    options.env = clean_env(env);
    // A package manager that hangs (a lock held, a dead mirror) must not hold the install for ever.
    options.timeout = deps.step_timeout;
    try {
        auto result = platform::or_system(deps.execute)->run(resolved, options);
        // The end of standard error is what explains a failure; standard output is cut first.
        return {result.code, tail_chars(result.output(), OUTPUT_TAIL)};
    } catch (const std::system_error& e) {
        // Found but not startable is no failed command: the step cannot do its work and fails.
        throw InstallError(*program + ": cannot be started: " + e.what());
    } catch (const platform::TimeoutExpired&) {
        // The timeout count is in milliseconds, so 90000 is shown as "90 s"; the division drops
        // any fraction.
        return {124, *program + ": stopped after " + std::to_string(deps.step_timeout.count() / 1000) + " s"};
    }
}

std::pair<int, std::string> system_runner(const std::vector<std::string>& argv, const Env& env) {
    return run_with({}, argv, env);
}

// Both files must be there, or the result is none and `chrony_plan` leaves out the drop-in check
// and its steps.
std::optional<std::filesystem::path> bundled_sources(const std::optional<std::filesystem::path>& root) {
    std::filesystem::path dir = root ? *root : source_tree_systemd();
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / std::string(CONF_SRC), ec) &&
        std::filesystem::is_regular_file(dir / std::string(SOURCES_SRC), ec))
        return dir;
    return std::nullopt;
}

// The last matching line wins, in keeping with the script's check, which also takes the last one.
// A commented line such as "#makestep 1 3" has a different first word and is passed over. Only the
// ends are trimmed, so inner spacing counts when two results are compared.
std::string last_makestep(const std::string& text) {
    std::string found;
    for (const auto& line : tf::splitlines(text)) {
        auto words = tf::split_space(line);
        if (!words.empty() && words.front() == "makestep") found = tf::strip(line);
    }
    return found;
}

std::optional<std::string> detail::_read(const std::filesystem::path& path) {
    auto bytes = file_read::read_all(path);
    if (!bytes) return std::nullopt;
    return text_forms::decode_utf8(*bytes);
}

// None covers a missing program, a failed start, a timeout and a nonzero exit alike.
// `dropin_problems` then skips its makestep comparison and reports no problem for it.
std::optional<std::string> chronyd_print_with(const CommandDeps& deps) {
    auto chronyd = deps.find("chronyd");
    if (!chronyd) return std::nullopt;
    platform::RunOptions o;
    o.env = clean_env();
    o.timeout = deps.probe_timeout;
    try {
        auto done = platform::or_system(deps.execute)->run({*chronyd, "-p"}, o);
        if (done.code != 0) return std::nullopt;
        return done.out;
    } catch (const std::system_error&) {
        return std::nullopt;
    } catch (const platform::TimeoutExpired&) {
        return std::nullopt;
    }
}

std::optional<std::string> system_chronyd_print() { return chronyd_print_with({}); }

// Compares the bundled files with the installed ones byte for byte, then the makestep in use, then
// the wait unit. An empty list means there is nothing to repair. If either bundled file can't be
// read there is nothing to compare with, so the list is empty as well.
std::vector<std::string> dropin_problems(const Layout& layout, const std::filesystem::path& sources, bool installed,
                                         const DropinDeps& deps) {
    const ReadText read = deps.read_text ? deps.read_text : ReadText(detail::_read);
    const ChronydPrint print = deps.chronyd_print ? deps.chronyd_print : ChronydPrint(system_chronyd_print);
    const Probe probe = deps.probe ? deps.probe : Probe(system_probe);
    std::vector<std::string> problems;
    auto conf = read(sources / std::string(CONF_SRC));
    auto srcs = read(sources / std::string(SOURCES_SRC));
    if (!conf || !srcs) return problems;
    const std::string conf_path = layout.confd + "/" + std::string(CONF_NAME);
    const std::string sources_path = layout.sourced + "/" + std::string(SOURCES_NAME);
    // An installed file that is not text (not UTF-8, unreadable) is ours to rewrite, not an error.
    auto read_installed = [&read](const std::string& path) -> std::optional<std::string> {
        try {
            return read(path);
        } catch (const ValueError&) {
            return std::nullopt;
        } catch (const std::system_error&) {
            return std::nullopt;
        }
    };
    auto have_conf = read_installed(conf_path);
    if (!have_conf || *have_conf != *conf) problems.push_back(conf_path + " is missing or differs");
    auto have_sources = read_installed(sources_path);
    if (!have_sources || *have_sources != *srcs) problems.push_back(sources_path + " is missing or differs");
    const std::string want = last_makestep(*conf);
    // The files can match while a later makestep elsewhere in the config overrides ours, so
    // chronyd is asked which one it ends up with. Before chrony is installed there is no such
    // answer.
    if (installed) {
        if (auto printed = print()) {
            std::string used = last_makestep(*printed);
            if (used != want)
                problems.push_back("chrony uses \"" + (used.empty() ? std::string("no makestep") : used) +
                                   "\", not \"" + want + "\"");
        }
    }
    // "systemctl cat" succeeds only for a unit that exists, so a distro without the wait unit is
    // not reported. The message must begin with the unit's name, because `chrony_plan` tells this
    // problem from the others by that prefix.
    if (probe({"systemctl", "cat", std::string(WAIT_UNIT)}) == 0 &&
        probe({"systemctl", "is-enabled", "--quiet", std::string(WAIT_UNIT)}) != 0)
        problems.push_back(std::string(WAIT_UNIT) + " is not enabled");
    return problems;
}

// With `config` the steps install both files, adapt the main config and restart the service; with
// `wait` they enable the wait unit. All are optional, so a failure here does not keep `apply` from
// reaching the enable steps.
std::vector<Step> dropin_steps(const Layout& layout, const std::filesystem::path& sources, const std::string& service,
                               bool config, bool wait) {
    std::vector<Step> steps;
    if (config) {
        auto text = detail::_read(sources / std::string(CONF_SRC));
        // Without the text there is no makestep for the script to check against, so building the
        // plan fails rather than passing on an empty value.
        if (!text)
            throw std::filesystem::filesystem_error("cannot read the chrony settings", sources / std::string(CONF_SRC),
                                                    std::make_error_code(std::errc::io_error));
        // The script compares this line with chronyd's printed config as plain text, so makestep
        // in the bundled file has to be spaced the way chronyd prints it.
        const std::string want = last_makestep(*text);
        std::vector<std::string> folders = {layout.confd};
        // On apt the two folders differ and both are listed; in the other layouts they are the
        // same and the list holds one.
        if (layout.sourced != layout.confd) folders.push_back(layout.sourced);
        std::vector<std::string> mkdir = {"install", "-d", "-m", "0755"};
        mkdir.insert(mkdir.end(), folders.begin(), folders.end());
        steps.push_back({mkdir, "Create the chrony config folders", {}, true});
        steps.push_back({{"install", "-m", "0644", (sources / std::string(CONF_SRC)).string(),
                          layout.confd + "/" + std::string(CONF_NAME)},
                         "Install the chrony clock settings",
                         {},
                         true});
        steps.push_back({{"install", "-m", "0644", (sources / std::string(SOURCES_SRC)).string(),
                          layout.sourced + "/" + std::string(SOURCES_NAME)},
                         "Install the extra time servers",
                         {},
                         true});
        // The second "sh" fills $0, so the config path arrives as $1, the two folders as $2 and $3
        // and the wanted makestep as $4.
        steps.push_back({{"sh", "-c", DROPIN_SCRIPT, "sh", layout.conf, layout.confd, layout.sourced, want},
                         "Make chrony read them (and drop the distro's own makestep)",
                         {},
                         true});
        // Comes after the files are in place and before the restart, so the service starts with
        // the labels already set.
        if (layout.selinux) {
            std::vector<std::string> label = {"restorecon", "-R"};
            label.insert(label.end(), folders.begin(), folders.end());
            steps.push_back({label, "Label the chrony config for SELinux", {}, true});
        }
        // Has to follow the script, as a running chronyd keeps its old settings until then. A
        // restart also starts a stopped service.
        steps.push_back({{"systemctl", "restart", service}, "Restart " + service, {}, true});
    }
    if (wait)
        steps.push_back(
            {{"systemctl", "enable", std::string(WAIT_UNIT)}, "Make boot wait for " + service + " to sync", {}, true});
    return steps;
}

// Examines the machine and collects steps without running any of them; only probes and reads
// happen here. A step list stays empty when its part is already in order, so on a machine that is
// fully set up all of them are empty.
ChronyPlan chrony_plan(const std::optional<Distro>& distro, const PlanDeps& deps) {
    const CommandDeps& commands = deps.commands;
    // The fallbacks capture `commands` by value, so each holds its own copy of the settings.
    const Probe probe =
        deps.probe ? deps.probe
                   : Probe([commands](const std::vector<std::string>& argv) { return probe_with(commands, argv); });
    auto which = deps.which ? deps.which
                            : std::function<std::optional<std::string>(const std::string&)>(
                                  [commands](const std::string& n) { return commands.find(n); });
    const ChronydPrint print =
        deps.chronyd_print ? deps.chronyd_print : ChronydPrint([commands] { return chronyd_print_with(commands); });
    ChronyPlan plan;
    plan.distro = distro ? *distro : detect_distro(deps.os_release);
    const auto& pm = plan.distro.package_manager;
    if (pm) {
        auto it = SERVICE.find(*pm);
        if (it != SERVICE.end()) plan.service = it->second;
    }
    auto found = which("chronyd");
    plan.installed = found && !found->empty();
    // The search folders may not include the place where the daemon lies, so known paths are
    // checked too before chrony counts as missing.
    if (!plan.installed) {
        for (const auto& p : deps.chronyd_paths) {
            std::error_code ec;
            if (std::filesystem::exists(p, ec)) {
                plan.installed = true;
                break;
            }
        }
    }
    // Without a known package manager the unit name is unknown as well, so both common names are
    // tried and one active unit is enough.
    std::vector<std::string> units =
        plan.service ? std::vector<std::string>{*plan.service} : std::vector<std::string>{"chronyd", "chrony"};
    for (const auto& u : units) {
        if (detail::_active(u, probe)) {
            plan.active = true;
            break;
        }
    }
    plan.timesyncd_active = detail::_active(std::string(TIMESYNCD), probe);
    // A distro with no known package manager gets no install step even when chrony is missing, and
    // the plan itself raises no error for it.
    if (pm && !plan.installed) {
        auto envs = INSTALL_ENV.find(*pm);
        Env env = envs == INSTALL_ENV.end() ? Env{} : envs->second;
        for (const auto& argv : INSTALL.at(*pm))
            plan.install_steps.push_back({argv, "Install chrony (" + *pm + ")", env, false});
    }
    // Also planned when chrony isn't installed yet, because the enable steps run after the install
    // steps.
    if (plan.service && !plan.active)
        plan.enable_steps.push_back({{"systemctl", "enable", "--now", *plan.service},
                                     "Start " + *plan.service + " at boot and now",
                                     {},
                                     false});
    if (plan.timesyncd_active)
        plan.disable_timesyncd_steps.push_back({{"systemctl", "disable", "--now", std::string(TIMESYNCD)},
                                                "Turn off " + std::string(TIMESYNCD),
                                                {},
                                                true});
    auto pair = bundled_sources(deps.sources);
    // The layout and the service name are both needed to place the files and restart the daemon,
    // so one missing piece skips the whole drop-in part.
    if (pm && plan.service && pair) {
        const Layout& layout = LAYOUT.at(*pm);
        plan.dropin_problems = dropin_problems(layout, *pair, plan.installed, {deps.read_text, print, probe});
        if (!plan.dropin_problems.empty()) {
            // On a fresh install both parts are wanted from the start: the wait unit arrives with
            // the package, so the probe above could not have found it yet.
            bool config = !plan.installed, wait = !plan.installed;
            for (const auto& p : plan.dropin_problems) {
                // On an installed chrony, a disabled wait unit as the only problem sets `wait`
                // alone, and the config is neither rewritten nor the service restarted. Any other
                // problem brings in the full set of config steps.
                if (p.rfind(std::string(WAIT_UNIT), 0) == 0)
                    wait = true;
                else
                    config = true;
            }
            plan.dropin_steps = dropin_steps(layout, *pair, *plan.service, config, wait);
        }
    }
    return plan;
}

}  // namespace orvane::install::routine::timesync_linux
