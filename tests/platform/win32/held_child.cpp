// Holds its own program file as the installer does and says whether that worked: exit 0 and "held",
// else exit 1 and the reason.
#include <cstdio>
#include <string>

#include "orvane/platform/held_program.hpp"

int main() {
    orvane::platform::hold_running_program();
    std::string why;
    if (orvane::platform::held_program(&why)) {
        std::puts("held");
        return 0;
    }
    std::puts(why.c_str());
    return 1;
}
