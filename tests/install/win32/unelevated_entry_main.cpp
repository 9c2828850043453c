// The installer's entry as a Windows program, for a run without administrator rights under Wine, where
// every user is an administrator: this run plays one who is not (the entry's and the plan's test of the
// rights answer no). Everything else is the installer's own flow: the options, the answers file, the log,
// and the elevated re-run planned for the program that runs and started through the shell's elevation
// prompt. The re-run that prompt starts writes down what it was
// given, one argument a line, into "re-run.txt" beside the program, and ends with 42.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "orvane/install/elevate/base.hpp"
#include "orvane/install/installer_main/main.hpp"
#include "orvane/platform/console.hpp"
#include "orvane/platform/held_program.hpp"
#include "orvane/platform/running_program.hpp"
#include "orvane/platform/utf8.hpp"

namespace fs = std::filesystem;
using namespace orvane;

int wmain(int argc, wchar_t** argv) {
    platform::hold_running_program();
    platform::route_standard_streams();
    std::vector<std::string> args = platform::utf8_arguments(argc, argv);
    if (std::find(args.begin(), args.end(), install::elevate::MARKER_ARG) != args.end()) {
        const auto program = platform::running_program();
        if (!program) return 9;
        std::ofstream out(program->parent_path() / L"re-run.txt", std::ios::binary);
        out << platform::utf8_text(*program) << '\n';
        for (const auto& a : args) out << a << '\n';
        return out.flush() ? 42 : 8;
    }
    install::installer_main::set_process_args(args);
    install::installer_main::MainDeps deps;
    deps.is_elevated = [] { return false; };
    // The same answer for the plan, which would ask again; everything else of the re-run is the entry's own.
    deps.reexec = [](const std::vector<std::string>& raw) {
        install::elevate::ReexecOptions o = install::installer_main::detail::reexec_options();
        o.plan_options.elevated = false;
        return install::elevate::reexec_elevated(raw, o);
    };
    return install::installer_main::main(std::nullopt, deps);
}
