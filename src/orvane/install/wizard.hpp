#pragma once
// The setup wizard's entry as the installer entry reaches it.
//
// A build without the graphical wizard has an entry that reports that no window can be opened; the
// graphical part registers its wizard through gui_registry before `main` runs.
#include <functional>
#include <optional>
#include <filesystem>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/backend.hpp"
#include "orvane/install/routine/log.hpp"

namespace orvane::install::wizard {

// Gives the unpacked payload folder or throws; the background unpack's get.
using PayloadSource = std::function<std::filesystem::path()>;

// The wizard's entry: base answers, backend, log and the optional payload source -> exit code.
using Entry = std::function<int(const Answers&, routine::Backend&, routine::Log&, const PayloadSource&)>;

// The entry of this build: the registered graphical wizard, else one that writes
// "orvane-installer: " + "installer.cli.no_wizard_window" on standard error and gives 2.
Entry run_wizard();

}  // namespace orvane::install::wizard
