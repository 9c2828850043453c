/*
 * Builds the texts the installer shows for its steps and its version. Titles and explanations
 * share step_catalogue_key, which picks the catalogue prefix, and _version passes the built-in
 * version to version_text, which holds the fallback order.
 */
#include "orvane/install/routine/constants.hpp"

#include <algorithm>
#include <exception>

#include "orvane/build_flavor.hpp"
#include "orvane/install/answers.hpp"
#include "orvane/paths.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine {

const std::string& lan_no_password_warning() {
    // Looked up on the first call only; later calls return a reference to the same string.
    static const std::string text = t("installer.routine.lan_no_password");
    return text;
}

std::string step_catalogue_key(std::string_view key, StepText text) {
    return std::string(text == StepText::title ? "installer.steps." : "installer.step_text.") + std::string(key);
}

std::string step_title(std::string_view key) { return t(step_catalogue_key(key)); }

std::string step_text(std::string_view key, const Answers* a, std::string_view title) {
    if (a != nullptr && key == linux_steps::TIME_SYNC) {
        // With both choices set the key becomes "installer.step_text.sync_both"; with neither it
        // falls to sync_timesyncd.
        const char* which = a->install_chrony() && a->disable_timesyncd() ? "sync_both"
                            : a->install_chrony()                         ? "sync_chrony"
                                                                          : "sync_timesyncd";
        return t(step_catalogue_key(which, StepText::explanation));
    }
    // A key outside STEP_KEYS never reaches the catalogue; the caller's title stands in for the
    // explanation.
    if (std::find(STEP_KEYS.begin(), STEP_KEYS.end(), key) == STEP_KEYS.end()) return std::string(title);
    return t(step_catalogue_key(key, StepText::explanation));
}

std::string version_text(const VersionSources& sources) {
    std::string flavour;
    try {
        // An unset or throwing flavour ends in "unknown" at once; only an empty text moves on to
        // status.
        if (!sources.flavour) return "unknown";
        flavour = sources.flavour();
    } catch (const std::exception&) {
        return "unknown";
    }
    if (!flavour.empty()) return flavour;
    try {
        if (!sources.status) return "unknown";
        return sources.status();
    } catch (const std::exception&) {
        return "unknown";
    }
}

std::string detail::_version() {
    // The status module gives the flavour's version, or "dev" when that is empty.
    VersionSources sources{
        [] { return std::string(build_flavor::VERSION); },
        [] {
            std::string v(build_flavor::VERSION);
            return v.empty() ? std::string("dev") : v;
        },
    };
    return version_text(sources);
}

}  // namespace orvane::install::routine
