// A stand-in for the elevated installer: guards its standard input the way the installer does, then
// writes what it can still read there, and its locale variables, into the file named by its last
// argument but one.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "orvane/install/elevate/child.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    orvane::install::elevate::guard_elevated_stdin(args);
    if (argc < 3) return 2;
    std::string read;
    char buf[256];
    ssize_t n;
    while ((n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0) read.append(buf, static_cast<std::size_t>(n));
    std::ofstream out(argv[argc - 2], std::ios::binary);
    const char* lang = std::getenv("LANG");
    out << "stdin=" << read << "|LANG=" << (lang ? lang : "(unset)");
    return 0;
}
