#pragma once
// Constants of the installer's plan module: exit codes, file and account names, registry keys, the
// step explanation table and the installer's version text.
#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/install/routine/linux/plan.hpp"
#include "orvane/install/routine/macos/plan.hpp"
#include "orvane/install/routine/windows/plan.hpp"

namespace orvane::install {
class Answers;
}

namespace orvane::install::routine {

// Exit codes of a run. (<cstdlib> owns the name EXIT_FAILURE as a macro, so the failure code is
// EXIT_FAILED here; it has the same value.)
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_BAD_ANSWERS = 2;
inline constexpr int EXIT_ELEVATION = 3;

inline constexpr std::string_view MANIFEST = "install.json";
inline constexpr std::string_view MANIFEST_FORMAT = "orvane-install";
inline constexpr std::string_view INSTALLER_NAME = "orvane-installer";  // ".exe" appended on Windows
inline constexpr std::string_view SETUP_LOG_DIR = "OrvaneSetup";
inline constexpr std::string_view APP_EXE = "orvane-core";  // ".exe" appended on Windows
inline constexpr std::string_view GUI_APP_EXE = "orvane";   // windowless tray program of a Windows payload
inline constexpr std::string_view SERVICE_USER = "orvane";
inline constexpr std::string_view GROUP = "orvane";
// The group the service unit adds to the service account's own (its SupplementaryGroups).
inline constexpr std::string_view UNIT_GROUP = "audio";
inline constexpr std::string_view UNIT = "orvane.service";

// The warning logged while planning a run whose web server is opened to the LAN (taken once).
const std::string& lan_no_password_warning();

// Per-account tray files removed together with the data.
inline constexpr std::array<std::string_view, 6> USER_LOG_FILES = {
    "tray.log", "tray.log.1", "tray.log.2", "tray.log.3", "notices-seen.json", "update-seen.json"};

// Registry key under HKEY_LOCAL_MACHINE that lists the user profiles.
inline constexpr std::string_view WINDOWS_PROFILE_LIST = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

// Seconds to wait for the web service before the browser is opened.
inline constexpr double OPEN_UI_WAIT_S = 90.0;

// Mode bits cleared in the copied program tree: set-user-id, set-group-id, group- and other-write.
inline constexpr unsigned STRIP_BITS = 06022;

// Lets members of the operators group start, stop and restart the service unit without a password.
inline constexpr std::string_view POLKIT_RULE =
    "// Let members of the orvane group start, stop and restart orvane.service (and\n"
    "// only that unit) without a password. Written by the Orvane installer.\n"
    "polkit.addRule(function (action, subject) {\n"
    "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
    "      action.lookup(\"unit\") == \"orvane.service\" &&\n"
    "      subject.isInGroup(\"orvane\")) {\n"
    "    var verb = action.lookup(\"verb\");\n"
    "    if (verb == \"start\" || verb == \"stop\" || verb == \"restart\") {\n"
    "      return polkit.Result.YES;\n"
    "    }\n"
    "  }\n"
    "});\n";

// Pixel sizes of the menu icon in the hicolor theme.
inline constexpr std::array<int, 9> ICON_SIZES = {16, 22, 24, 32, 48, 64, 128, 256, 512};
inline constexpr std::string_view ICONS_PAYLOAD_DIR = "orvane-icons";

inline constexpr std::string_view UNINSTALL_KEY =
    "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane";
inline constexpr std::string_view RUNONCE_KEY = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
inline constexpr std::string_view RUNONCE_CLEANUP_VALUE = "OrvaneCleanup";

namespace detail {
// Every key of `lists`, one after the other, repeats included.
template <const auto&... Lists>
constexpr auto all_keys() {
    std::array<std::string_view, (Lists.size() + ... + 0)> all{};
    std::size_t n = 0;
    auto add = [&](const auto& list) {
        for (std::string_view key : list) all[n++] = key;
    };
    (add(Lists), ...);
    return all;
}
// The keys of `all` in order, each once: with `out` null, only how many there are.
template <std::size_t N>
constexpr std::size_t merge_keys(const std::array<std::string_view, N>& all, std::string_view* out) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < N; ++i) {
        bool known = false;
        for (std::size_t j = 0; j < i && !known; ++j) known = all[j] == all[i];
        if (known) continue;
        if (out != nullptr) out[n] = all[i];
        ++n;
    }
    return n;
}
template <const auto&... Lists>
constexpr auto merged_keys() {
    constexpr auto all = all_keys<Lists...>();
    std::array<std::string_view, merge_keys(all, nullptr)> out{};
    merge_keys(all, out.data());
    return out;
}
}  // namespace detail

// Every step key of the three backends' step tables, each once: those of the Linux plans, then those of
// the Windows plans that Linux has not, then the macOS plans' own.
inline constexpr auto STEP_KEYS =
    detail::merged_keys<linux_steps::INSTALL, linux_steps::UNINSTALL, linux_steps::ORPHAN_UNINSTALL, win_steps::INSTALL,
                        win_steps::UNINSTALL, macos_os::macos_steps::INSTALL, macos_os::macos_steps::UNINSTALL>();

// Which catalogue text of a step: its title or its explanation.
enum class StepText { title, explanation };

// The catalogue key of a step key's text: "installer.steps.<key>" for the title, "installer.step_text.<key>"
// for the explanation.
std::string step_catalogue_key(std::string_view key, StepText text = StepText::title);

// The title text of a step key.
std::string step_title(std::string_view key);

// The explanation to show for a running step, by its key; `title` (the step's) when the key is none of
// STEP_KEYS. The time-sync step's explanation follows the answers' time-sync choices when answers are
// given.
std::string step_text(std::string_view key, const Answers* a = nullptr, std::string_view title = {});

namespace detail {
// The installer's version text: the build's version; the status module's when that is empty;
// "unknown" when neither can be read.
std::string _version();
}  // namespace detail

// The same rule over injected sources: `flavour` gives the build's version or throws when it cannot
// be read; `status` gives the status module's version or throws.
struct VersionSources {
    std::function<std::string()> flavour;
    std::function<std::string()> status;
};
std::string version_text(const VersionSources& sources);

}  // namespace orvane::install::routine
