/*
 * Builds the macOS plan for re-running the installer as root and interprets what osascript reports
 * afterwards. macos_plan picks sudo in the terminal or the system's password dialog; for the
 * dialog it quotes the whole command into one shell line and wraps it in an osascript call. Both
 * routes start the program through env with a cleared environment, so the variables it needs
 * travel as words of the command line. osascript_status later turns the printed number into an
 * exit code or an ElevationError.
 */
#include "orvane/install/elevate/macos.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::elevate {

namespace {

// The last `n` code points of a UTF-8 text.
std::string tail_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    std::size_t i = s.size();
    while (i > 0 && count < n) {
        --i;
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the cut never
        // splits a character. For "€" (E2 82 AC) and n = 1 the loop passes AC and 82 and stops at
        // E2.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++count;
    }
    return std::string(s.substr(i));
}

}  // namespace

// The text is looked up on the first call and kept for the rest of the process.
const std::string& macos_prompt() {
    static const std::string prompt = t("installer.elevate.mac_prompt");
    return prompt;
}

std::string admin_shell_command(const std::vector<std::string>& argv) {
    for (const auto& w : argv)
        if (w.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
            throw ElevationError(t("installer.elevate.argument_bad_character"));
    // The redirections are added after quoting, so the shell acts on them and does not pass them
    // on as arguments.
    return shell_join(argv) + " </dev/null >/dev/null 2>&1";
}

std::vector<std::string> osascript_argv(const std::string& osascript, const std::string& command,
                                        const std::string& prompt) {
    std::vector<std::string> out{osascript};
    for (std::string_view line : OSASCRIPT_LINES) {
        out.emplace_back("-e");
        out.emplace_back(line);
    }
    // The command and the prompt follow the script as arguments and are not spliced into its text,
    // so they need no AppleScript quoting.
    out.push_back(command);
    out.push_back(prompt);
    return out;
}

int osascript_status(int rc, const std::string& stdout_text, const std::string& stderr_text) {
    if (rc != 0) {
        std::string err = tail_chars(text_forms::strip(stderr_text), 300);
        throw ElevationError(t("installer.elevate.osascript_failed", {{"rc", rc}, {"error", err}}));
    }
    const std::string out = text_forms::strip(stdout_text);
    std::optional<long long> n;
    {
        // A base-10 integer with an optional sign and nothing else.
        std::string_view s = out;
        std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
        // strtoll alone would accept "12abc" as 12, hence the check that only digits follow the
        // sign. A lone "-" or empty output leaves `n` unset.
        bool digits = i < s.size() && std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i), s.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; });
        if (digits) {
            // strtoll reports overflow only through errno and does not clear it on success, so an
            // old value would spoil the test.
            errno = 0;
            long long v = std::strtoll(out.c_str(), nullptr, 10);
            if (errno == 0) n = v;
        }
    }
    if (!n) throw ElevationError(t("installer.elevate.osascript_said", {{"output", printable(tail_chars(out, 200))}}));
    // Tested ahead of the general negative check, so a cancelled prompt keeps its own message.
    if (*n == USER_CANCELLED) throw ElevationError(t("installer.elevate.prompt_cancelled"));
    if (*n < 0) throw ElevationError(t("installer.elevate.mac_error", {{"status", *n}}));
    // The elevated run's own status; anything past an exit code's range is not one.
    if (*n > std::numeric_limits<int>::max())
        throw ElevationError(t("installer.elevate.osascript_said", {{"output", printable(tail_chars(out, 200))}}));
    // The cast cannot lose anything: negatives and values above the int maximum, such as
    // 3000000000, have already thrown.
    return static_cast<int>(*n);
}

namespace detail {

// Takes the sudo route only for a headless run with a terminal and a sudo that was found;
// otherwise it needs osascript. A missing tool that the route needs throws ElevationError.
ElevationPlan macos_plan(const std::vector<std::string>& prog, const std::vector<std::string>& vetted,
                         const EnvMap& environment, bool tty, uid_t uid, const StatFn& stat_fn) {
    const std::optional<std::string> env_tool = trusted_tool("env", stat_fn);
    if (!env_tool) throw ElevationError(t("installer.elevate.env_missing"));

    EnvMap elevated;
    const EnvMap kept = vetted_env(environment);
    // Only these vetted names cross; display and theme variables that vetted_env also lets through
    // stay behind.
    for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "TERM"})
        if (auto it = kept.find(name); it != kept.end()) elevated.insert(*it);
    elevated.insert_or_assign(MARKER_ENV, std::string("1"));
    elevated[std::string(INVOKER_UID_ENV)] = std::to_string(uid);
    // env starts the program with these alone ("-i"), whatever sudo kept of the caller's environment.
    elevated["PATH"] = std::string(MACOS_PATH);

    // Looked up in either route, so an untrusted sudo fails the plan also where the prompt would serve.
    const std::optional<std::string> sudo = trusted_tool(SUDO, stat_fn);
    auto assignments = [&elevated] {
        std::vector<std::string> out;
        for (const auto& [name, value] : elevated) out.push_back(name + "=" + value);
        return out;
    };
    const bool headless = std::find(vetted.begin(), vetted.end(), "--headless") != vetted.end();
    if (headless && tty && sudo) {
        // The first "--" ends sudo's options and the second those of env, which then reads
        // NAME=value words up to the first word without "=" and runs that as the program.
        std::vector<std::string> argv{*sudo, "--", *env_tool, "-i", "--"};
        for (auto& a : assignments()) argv.push_back(std::move(a));
        argv.insert(argv.end(), prog.begin(), prog.end());
        argv.insert(argv.end(), vetted.begin(), vetted.end());
        argv.emplace_back(MARKER_ARG);
        return ElevationPlan(std::string(SUDO), argv, elevated);
    }

    const std::optional<std::string> osascript = trusted_tool(OSASCRIPT, stat_fn);
    if (!osascript) throw ElevationError(t("installer.elevate.osascript_missing"));
    std::vector<std::string> words{*env_tool, "-i"};
    for (auto& a : assignments()) words.push_back(std::move(a));
    words.insert(words.end(), prog.begin(), prog.end());
    words.insert(words.end(), vetted.begin(), vetted.end());
    // The marker goes last, after the options, where handed_down_user and the re-run expect it.
    words.emplace_back(MARKER_ARG);
    return ElevationPlan(std::string(OSASCRIPT), osascript_argv(*osascript, admin_shell_command(words)), elevated);
}

}  // namespace detail

}  // namespace orvane::install::elevate
