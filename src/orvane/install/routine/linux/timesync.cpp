// The time-sync plan records and their application, and the Linux backend's time-sync step.
#include "orvane/install/routine/linux/timesync.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "orvane/install/routine/commands.hpp"
#include "orvane/install/routine/linux/backend.hpp"
#include "orvane/process/quiet.hpp"

namespace orvane::install::routine::timesync_linux {

std::string ChronyPlan::status_line() const {
    std::vector<std::string> parts;
    if (chrony_ready()) parts.push_back("chrony is installed and running");
    if (timesyncd_off()) parts.push_back(std::string(TIMESYNCD) + " is off");
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
    return out;
}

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

std::vector<StepResult> apply(const ChronyPlan& plan, const Runner& runner, bool install, bool disable_timesyncd) {
    std::vector<StepResult> results;
    for (const auto& step : plan.steps(install, disable_timesyncd)) {
        auto [rc, output] = runner(step.argv, step.env);
        results.push_back({step, rc, output});
        if (rc != 0 && !step.optional) break;
    }
    return results;
}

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

bool is_exec(const std::string& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

void refuse_in_tests() {
    if (std::getenv("ORVANE_TEST_NO_EXEC") != nullptr)
        throw std::logic_error("starting programs is disabled while ORVANE_TEST_NO_EXEC is set");
}

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Splits at every line boundary: LF, CR, CR LF, VT, FF, the separators 1C to 1E, NEL, LS and PS.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t skip = 0;
        if (c == '\r') {
            skip = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        } else if (c == '\n' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e)) {
            skip = 1;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            skip = 2;
        } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
            skip = 3;
        }
        if (skip) {
            lines.push_back(cur);
            cur.clear();
            i += skip - 1;
        } else {
            cur += static_cast<char>(c);
        }
    }
    if (!cur.empty()) lines.push_back(cur);
    return lines;
}

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto a = s.find_first_not_of(ws);
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// POSIX shell word splitting of a value; none for an unclosed quote or a trailing lone backslash.
std::optional<std::vector<std::string>> shell_words(const std::string& v) {
    std::vector<std::string> words;
    std::string cur;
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

bool valid_key(const std::string& key) {
    bool any = false;
    for (unsigned char c : key) {
        if (c == '_') continue;
        // Letters and digits; bytes of other scripts count as letters.
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80)) return false;
        any = true;
    }
    return any;
}

const std::map<std::string, std::string>& family() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> m;
        for (auto id : {"debian", "ubuntu", "raspbian", "linuxmint", "pop", "elementary", "kali", "zorin", "neon", "devuan"})
            m[id] = "apt";
        for (auto id : {"fedora", "rhel", "centos", "rocky", "almalinux", "ol", "amzn", "nobara"}) m[id] = "dnf";
        for (auto id : {"opensuse", "opensuse-leap", "opensuse-tumbleweed", "suse", "sles", "sled"}) m[id] = "zypper";
        for (auto id : {"arch", "manjaro", "endeavouros", "garuda", "cachyos"}) m[id] = "pacman";
        return m;
    }();
    return table;
}

std::optional<std::string> service_for(const std::string& pm) {
    if (pm == "apt") return std::string("chrony");
    if (pm == "dnf" || pm == "zypper" || pm == "pacman") return std::string("chronyd");
    return std::nullopt;
}

std::vector<std::vector<std::string>> install_commands(const std::string& pm) {
    if (pm == "apt") return {{"apt-get", "update"}, {"apt-get", "install", "-y", "chrony"}};
    if (pm == "dnf") return {{"dnf", "install", "-y", "chrony"}};
    if (pm == "zypper") return {{"zypper", "--non-interactive", "install", "chrony"}};
    if (pm == "pacman") return {{"pacman", "-S", "--noconfirm", "--needed", "chrony"}};
    throw std::out_of_range("no install commands for the package manager '" + pm + "'");
}

}  // namespace

std::map<std::string, std::string> parse_os_release(const std::string& text) {
    std::map<std::string, std::string> fields;
    for (const auto& raw : split_lines(text)) {
        std::string line = trim(raw);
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

std::optional<std::string> package_manager_for(const std::string& distro_id, const std::vector<std::string>& id_like) {
    std::vector<std::string> names = {distro_id};
    names.insert(names.end(), id_like.begin(), id_like.end());
    for (const auto& n : names) {
        std::string l = lower(n);
        auto it = family().find(l);
        if (it != family().end()) return it->second;
        if (l.rfind("opensuse", 0) == 0) return std::string("zypper");
    }
    return std::nullopt;
}

Distro detect_distro(const std::vector<std::string>& files) {
    std::map<std::string, std::string> f;
    for (const auto& path : files) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) continue;
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::stringstream ss;
        ss << in.rdbuf();
        f = parse_os_release(ss.str());
        break;
    }
    auto get = [&](const char* k) { auto it = f.find(k); return it == f.end() ? std::string() : it->second; };
    Distro d;
    d.id = lower(get("ID"));
    if (d.id.empty()) d.id = "linux";
    std::istringstream like(lower(get("ID_LIKE")));
    for (std::string w; like >> w;) d.id_like.push_back(w);
    d.name = !get("PRETTY_NAME").empty() ? get("PRETTY_NAME") : get("NAME");
    d.version_id = get("VERSION_ID");
    d.package_manager = package_manager_for(d.id, d.id_like);
    return d;
}

std::optional<std::string> resolve_command(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (name[0] == '/') return name;
        return std::nullopt;
    }
    for (const auto& dir : SAFE_DIRS) {
        std::string p = dir + "/" + name;
        if (is_exec(p)) return p;
    }
    return std::nullopt;
}

Env clean_env(const Env& extra) {
    Env env = {{"PATH", safe_path()}, {"LANG", "C"}, {"LC_ALL", "C"}};
    for (const auto& [k, v] : extra) env[k] = v;
    return env;
}

int system_probe(const std::vector<std::string>& argv) {
    if (argv.empty()) return 127;
    auto program = resolve_command(argv[0]);
    if (!program) return 127;
    refuse_in_tests();
    std::vector<process::Arg> args;
    args.emplace_back(*program);
    for (std::size_t i = 1; i < argv.size(); ++i) args.emplace_back(argv[i]);
    process::StartOptions o;
    o.env = clean_env();
    o.stdin_from = process::Stdin::inherit;
    o.timeout = std::chrono::milliseconds(10000);
    try {
        return process::run_quiet(args, o).returncode;
    } catch (const std::system_error&) {
        return 127;
    } catch (const process::TimeoutExpired&) {
        return 127;
    }
}

std::pair<int, std::string> system_runner(const std::vector<std::string>& argv, const Env& env) {
    if (argv.empty()) return {127, ": not found in " + safe_path()};
    auto program = resolve_command(argv[0]);
    if (program && !is_exec(*program)) program.reset();
    if (!program) return {127, argv[0] + ": not found in " + safe_path()};
    std::vector<std::string> resolved = argv;
    resolved[0] = *program;
    auto result = routine::system_execute(resolved, clean_env(env));
    return {result.code, result.output};
}

ChronyPlan chrony_plan(const std::optional<Distro>& distro, const PlanDeps& deps) {
    const Probe probe = deps.probe ? deps.probe : Probe(system_probe);
    auto which = deps.which ? deps.which
                            : std::function<std::optional<std::string>(const std::string&)>(
                                  [](const std::string& n) { return resolve_command(n); });
    ChronyPlan plan;
    plan.distro = distro ? *distro : detect_distro();
    const auto& pm = plan.distro.package_manager;
    plan.service = pm ? service_for(*pm) : std::nullopt;
    auto found = which("chronyd");
    plan.installed = found && !found->empty();
    if (!plan.installed) {
        for (const auto& p : deps.chronyd_paths) {
            std::error_code ec;
            if (std::filesystem::exists(p, ec)) {
                plan.installed = true;
                break;
            }
        }
    }
    std::vector<std::string> units = plan.service ? std::vector<std::string>{*plan.service}
                                                  : std::vector<std::string>{"chronyd", "chrony"};
    for (const auto& u : units) {
        if (probe({"systemctl", "is-active", "--quiet", u}) == 0) {
            plan.active = true;
            break;
        }
    }
    plan.timesyncd_active = probe({"systemctl", "is-active", "--quiet", std::string(TIMESYNCD)}) == 0;
    if (pm && !plan.installed) {
        Env env = *pm == "apt" ? Env{{"DEBIAN_FRONTEND", "noninteractive"}} : Env{};
        for (auto& argv : install_commands(*pm)) plan.install_steps.push_back({argv, "Install chrony (" + *pm + ")", env, false});
    }
    if (plan.service && !plan.active)
        plan.enable_steps.push_back(
            {{"systemctl", "enable", "--now", *plan.service}, "Start " + *plan.service + " at boot and now", {}, false});
    if (plan.timesyncd_active)
        plan.disable_timesyncd_steps.push_back({{"systemctl", "disable", "--now", std::string(TIMESYNCD)},
                                                "Turn off " + std::string(TIMESYNCD), {}, true});
    return plan;
}


}  // namespace orvane::install::routine::timesync_linux

namespace orvane::install::routine {

// The program's chrony drop-in files in the payload are not planned by this build; chrony is set up with
// the distribution's own settings.
timesync_linux::ChronyPlan LinuxBackend::_payload_chrony_plan() { return timesync_linux::chrony_plan(); }

void LinuxBackend::_timesync(const Answers& a) {
    const timesync_linux::ChronyPlan plan = chrony_plan_();
    if (a.install_chrony() && !plan.supported())
        log().warn("unknown distro (" + plan.distro.id + "): install chrony with your package manager");
    const bool install = a.install_chrony() && !plan.chrony_ready();
    const bool disable = a.disable_timesyncd() && !plan.timesyncd_off();
    if (!install && !disable) {
        std::string status = plan.status_line();
        log().info("Time sync already in place (" + (status.empty() ? std::string("nothing to do") : status) +
                   "); left as it is.");
        return;
    }
    const auto results = timesync_linux::apply(plan, chrony_runner, install, disable);
    for (const auto& r : results) {
        std::string line = "  >";
        for (const auto& arg : r.step.argv) line += " " + arg;
        log().info(line + " -> " + std::to_string(r.returncode));
    }
    if (!timesync_linux::succeeded(results))
        log().warn("time sync setup did not finish; Orvane is installed, set up chrony by hand");
}

}  // namespace orvane::install::routine
