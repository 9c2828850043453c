// The installer program: runs the installer's main flow and ends with its result as the exit status.
#include <exception>
#include <iostream>

#include "orvane/install/installer_main/main.hpp"

int main(int argc, char** argv) {
    orvane::install::installer_main::set_process_args(argc, argv);
    try {
        return orvane::install::installer_main::main();
    } catch (const std::exception& e) {
        std::cerr << "orvane-installer: " << e.what() << std::endl;
        return 1;
    } catch (const orvane::Interrupted&) {
        std::cerr << "orvane-installer: interrupted" << std::endl;
        return 130;
    }
}
