/*
 * Each value here is settled by falling through sources in turn: the given answer, then what the
 * installation has stored, then a fixed default. The functions share no state, but chrony_default
 * asks linux_time_choices, so the switch starts in line with what the page offers.
 */
#include "orvane/install/wizard_logic/starting_values.hpp"

#include <exception>

#include "orvane/install/routine/manifest.hpp"
#include "orvane/telemetry/consent.hpp"
#include "orvane/text/text.hpp"
#include "orvane/toml_tree.hpp"

namespace orvane::install::wizard_logic {

namespace fs = std::filesystem;

std::int64_t configured_port(const fs::path& data_dir, std::int64_t fallback) {
    try {
        const TomlTable doc = parse_toml_file(data_dir / "config.toml");
        const TomlValue* server = doc.find("server");
        if (server == nullptr || !server->is_table()) return fallback;
        const TomlValue* port = server->as_table().find("port");
        if (port == nullptr) return fallback;
        // Booleans are a kind of their own here, so true never reads as port 1.
        const std::int64_t* value = port->if_integer();
        // A number out of range counts as unset: 0 and 70000 give the fallback, 65535 is kept.
        if (value == nullptr || *value < 1 || *value > 65535) return fallback;
        return *value;
    } catch (const std::exception&) {
        return fallback;
    }
}

bool tray_default(const Answers& base, const std::optional<fs::path>& install_dir) {
    // An unset choice also differs from false, so it counts as on.
    return routine::settle_tray(base, install_dir).tray() != false;
}

SharingDefaults sharing_defaults(const std::optional<fs::path>& data_dir, const Answers& base) {
    const telemetry::Consent stored = data_dir ? telemetry::read(*data_dir) : telemetry::all_off();
    SharingDefaults out;
    for (const auto& [field, kind] : CONSENT_FIELDS) {
        const std::optional<bool> answer = base.consent_field(field);
        // Tests whether an answer is present, not its value, so an explicit no wins over a stored
        // yes.
        out.emplace_back(std::string(kind), answer ? *answer : stored.switch_(kind).on);
    }
    return out;
}

TimeChoices linux_time_choices(const ChronyPlan* plan) {
    if (plan == nullptr) return {t("installer.options.time_unknown"), true, false};
    // Asked before supported(), so a host with chrony ready is not offered its installation.
    if (plan->chrony_ready()) {
        if (plan->timesyncd_off()) return {t("installer.options.time_chrony_ready"), false, false};
        return {t("installer.options.time_two_services"), false, true};
    }
    if (!plan->supported()) return {t("installer.options.time_unsupported"), false, false};
    return {t("installer.options.time_offer"), true, false};
}

bool chrony_default(const Answers& base, const ChronyPlan* plan, bool linux_host) {
    if (!linux_host) return false;
    if (plan != nullptr && plan->chrony_ready()) return false;
    // The answer can only turn the switch on: with a null plan it starts on even when
    // install_chrony() is false.
    return base.install_chrony() || linux_time_choices(plan).chrony;
}

}  // namespace orvane::install::wizard_logic
