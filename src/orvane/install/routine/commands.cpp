#include "orvane/install/routine/commands.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

extern char** environ;

namespace orvane::install::routine {

namespace {

// The last n code points of UTF-8 text.
std::string utf8_tail(const std::string& s, std::size_t n) {
    std::size_t count = 0;
    std::size_t i = s.size();
    while (i > 0) {
        std::size_t j = i - 1;
        while (j > 0 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
        if (count == n) break;
        ++count;
        i = j;
    }
    return s.substr(i);
}

Env current_environment() {
    Env env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view item(*e);
        auto eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
    return env;
}

bool elevated_posix() {
#if defined(_WIN32)
    return false;
#else
    return ::geteuid() == 0;
#endif
}

}  // namespace

void print_line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void discard_line(const std::string&) {}

ExecResult system_execute(const std::vector<std::string>& argv, const std::optional<Env>& env) {
    if (std::getenv("ORVANE_TEST_NO_EXEC") != nullptr) {
        throw std::logic_error("refusing to run '" + (argv.empty() ? std::string() : argv.front()) +
                               "': command execution is disabled (ORVANE_TEST_NO_EXEC is set)");
    }
    process::StartOptions options;
    options.text = true;
    options.errors = "replace";
    if (env) options.env = *env;
    if (elevated_posix()) {
        // An elevated installer must not find its programs on a PATH the invoking user chose.
        if (!options.env) options.env = current_environment();
        (*options.env)["PATH"] = std::string(ELEVATED_PATH);
    }
    std::vector<process::Arg> args(argv.begin(), argv.end());
    try {
        process::FinishedProcess done = process::run_quiet(args, options);
        std::string output = done.out.value_or("") + done.err.value_or("");
        return {done.returncode, utf8_tail(output, OUTPUT_TAIL)};
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) throw;
        return {127, "[Errno 2] No such file or directory: '" + (argv.empty() ? std::string() : argv.front()) + "'"};
    }
}

CommandLine::CommandLine(std::initializer_list<Arg> args) {
    argv_.reserve(args.size());
    for (const Arg& a : args) argv_.push_back(a.text());
}

std::string quote_command_line(const std::vector<std::string>& argv) {
    std::string out;
    for (const std::string& arg : argv) {
        if (!out.empty()) out += ' ';
        const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
        if (quote) out += '"';
        std::size_t backslashes = 0;
        for (char c : arg) {
            if (c == '\\') {
                ++backslashes;
            } else if (c == '"') {
                out.append(backslashes * 2 + 1, '\\');
                out += '"';
                backslashes = 0;
            } else {
                out.append(backslashes, '\\');
                backslashes = 0;
                out += c;
            }
        }
        out.append(quote ? backslashes * 2 : backslashes, '\\');
        if (quote) out += '"';
    }
    return out;
}

std::string command_echo(const std::vector<std::string>& argv) { return "  > " + quote_command_line(argv); }

std::string failure_tail(const std::string& output) { return utf8_tail(text_forms::strip(output), FAILURE_TAIL); }

[[noreturn]] void throw_command_failed(const std::string& program, int rc, const std::string& output) {
    std::string tail = failure_tail(output);
    throw InstallError(t("installer.routine.command_failed", {{"program", program}, {"rc", rc}, {"output", tail}}));
}

Runner::Runner(bool dry_run_, Out out_) : dry_run(dry_run_), out(std::move(out_)) {}

void Runner::echo(const std::vector<std::string>& argv) const {
    if (out) out(command_echo(argv));
}

int Runner::run(const CommandLine& cmd, const Ok& ok, const std::optional<Env>& env) {
    const auto& argv = cmd.argv();
    echo(argv);
    if (dry_run) return 0;
    ExecResult r = system_execute(argv, env);
    for (int code : ok) {
        if (code == r.code) return r.code;
    }
    throw_command_failed(argv.empty() ? std::string() : argv.front(), r.code, r.output);
}

std::string Runner::output(const CommandLine& cmd) {
    if (dry_run) return {};
    return system_execute(cmd.argv()).output;
}

int Runner::powershell(const std::string& script, const Ok& ok) {
    return run({"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script}, ok);
}

Commands::Commands(Execute execute_, Out out_) : Runner(false, std::move(out_)), execute(std::move(execute_)) {
    if (!execute)
        execute = [](const std::vector<std::string>& argv, const std::optional<Env>& env) {
            return system_execute(argv, env);
        };
}

int Commands::run(const CommandLine& cmd, const Ok& ok, const std::optional<Env>& env) {
    const auto& argv = cmd.argv();
    echo(argv);
    ExecResult r = execute(argv, env);
    for (int code : ok) {
        if (code == r.code) return r.code;
    }
    throw_command_failed(argv.empty() ? std::string() : argv.front(), r.code, r.output);
}

int Commands::try_run(const CommandLine& cmd) {
    const auto& argv = cmd.argv();
    echo(argv);
    return execute(argv, std::nullopt).code;
}

std::string Commands::output(const CommandLine& cmd) { return execute(cmd.argv(), std::nullopt).output; }

}  // namespace orvane::install::routine
