#pragma once
// The starting state of the wizard's switches and the web port its finish page names. Each follows the
// installer's answers where they are set, else what the existing installation has stored.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/install/routine/linux/timesync.hpp"

namespace orvane::install::wizard_logic {

using ChronyPlan = routine::timesync_linux::ChronyPlan;

// The Linux time-sync choice of the options page: the text shown, and which of the two switches to offer.
struct TimeChoices {
    std::string text;
    bool chrony = false;     // offer the install-chrony switch
    bool timesyncd = false;  // offer the turn-off-timesyncd switch
    friend bool operator==(const TimeChoices&, const TimeChoices&) = default;
};

// (consent kind, starting state), one entry per kind of CONSENT_FIELDS, in its order.
using SharingDefaults = std::vector<std::pair<std::string, bool>>;

// server.port of <data_dir>/config.toml when it is an integer from 1 to 65535, else `fallback`. Never fails.
std::int64_t configured_port(const std::filesystem::path& data_dir, std::int64_t fallback);

// Whether the tray icon is to start: the settled tray choice, true unless it is false.
bool tray_default(const Answers& base, const std::optional<std::filesystem::path>& install_dir);

// Per kind: the answer when set, else the stored consent of that data folder (all off without one). A
// failure to read the stored record reaches the caller.
SharingDefaults sharing_defaults(const std::optional<std::filesystem::path>& data_dir, const Answers& base);

// The choices the options page offers for a time-sync plan; a null plan means it could not be made.
TimeChoices linux_time_choices(const ChronyPlan* plan);

// The first state of the install-chrony switch.
bool chrony_default(const Answers& base, const ChronyPlan* plan, bool linux_host);

}  // namespace orvane::install::wizard_logic
