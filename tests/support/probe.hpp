#pragma once
// Runs a helper program of the tests through the shell with no display in its environment, and gives
// what it printed followed by "exit=<its exit code>\n".
#include <stdio.h>

#include <array>
#include <string>

namespace orvane::testing {

// `env_prefix`: "NAME=value" words put before the program; `redirect`: what the shell does with its
// streams (" 2>&1" for both, " 2>&1 >/dev/null" for standard error alone).
inline std::string run_without_display(const std::string& program, const std::string& env_prefix,
                                       const std::string& redirect) {
    const std::string cmd = "/usr/bin/env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " + env_prefix + " '" +
                            program + "'" + redirect + "; echo \"exit=$?\"";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        std::array<char, 256> buf;
        while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
        ::pclose(p);
    }
    return out;
}

}  // namespace orvane::testing
