#include "orvane/install/wizard.hpp"

#include <iostream>
#include <mutex>

#include "orvane/install/routine/constants.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::wizard {
namespace {

std::mutex& entry_mutex() {
    static std::mutex mu;
    return mu;
}

Entry& registered() {
    static Entry entry;
    return entry;
}

int no_window(const Answers&, routine::Backend&, routine::Log&, const PayloadSource&) {
    std::cerr << "orvane-installer: "
              << t("installer.cli.no_wizard_window", {{"error", "this build has no graphical toolkit"}}) << std::endl;
    return routine::EXIT_BAD_ANSWERS;
}

}  // namespace

Entry run_wizard() {
    std::lock_guard<std::mutex> lock(entry_mutex());
    if (registered()) return registered();
    return no_window;
}

void set_wizard_entry(Entry entry) {
    std::lock_guard<std::mutex> lock(entry_mutex());
    registered() = std::move(entry);
}

}  // namespace orvane::install::wizard
