/*
 * Picks the wizard entry at the moment of the call: a registered graphical one wins, otherwise a
 * fallback that ignores its arguments, writes one error line and returns the bad-answers code. A
 * wizard registered after run_wizard has returned is not picked up.
 */
#include "orvane/install/wizard.hpp"

#include <iostream>

#include "orvane/install/gui_registry.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::wizard {
namespace {

int no_window(const Answers&, routine::Backend&, routine::Log&, const PayloadSource&) {
    std::cerr << "orvane-installer: "
              << t("installer.cli.no_wizard_window", {{"error", "this build has no graphical toolkit"}}) << std::endl;
    return routine::EXIT_BAD_ANSWERS;
}

}  // namespace

Entry run_wizard() {
    if (Entry registered = gui_registry::registered().wizard) return registered;
    return no_window;
}

}  // namespace orvane::install::wizard
