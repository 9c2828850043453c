// The operators group, the data folder with its first configuration file and access rights, and the tray
// started at once for the people signed in.
#include <algorithm>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/install/answers.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/steps.hpp"
#include "orvane/install/routine/windows/access.hpp"
#include "orvane/install/routine/windows/backend.hpp"
#include "orvane/install/routine/windows/service_control.hpp"
#include "orvane/install/routine/windows/step_files.hpp"
#include "orvane/install/routine/windows/steps.hpp"
#include "orvane/install/routine/windows/texts.hpp"
#include "orvane/install/routine/windows/tray_start.hpp"
#include "orvane/platform/files.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::windows_os {

namespace fs = std::filesystem;

// A missing or empty user only leads to a warning; step_group runs either way, so the group step
// is never skipped here.
void _group(WindowsBackend& b, const ProductOptions& o) {
    if (!o.user || o.user->empty()) {
        b.log().warn("no user to add to '" + std::string(OPERATORS_GROUP) +
                     "' (run as SYSTEM with no user known); its existing members are kept");
    }
    step_group(o, b.cmd);
}

// Prepares the data folder for a first install and for a later run over existing data. A missing
// config.toml is written from the options; an existing one keeps its content, apart from what
// strip_web_bundle_dir takes out.
void _data(WindowsBackend& b, const ProductOptions& o) {
    fs::create_directories(detail::local(b, detail::win_join(o.data_dir, "logs")));
    const fs::path config = detail::local(b, o.config());
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone counts as present
    // and is not taken for a missing file.
    if (!fs::exists(fs::symlink_status(config, ec))) {
        detail::write_crlf(config, product_config_text(o));
    } else {
        const auto bytes = platform::read_file_no_follow(config);
        if (!bytes)
            throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read " + config.string());
        const std::string text = text_forms::fold_newlines(text_forms::decode_utf8(*bytes));
        const std::string cleaned = strip_web_bundle_dir(text, o.data_dir);
        // Both sides come from the folded text, so a difference in line endings alone never causes
        // a rewrite.
        if (cleaned != text) detail::write_crlf(config, cleaned);
    }
    // Comes last, so that the logs folder and config.toml already exist when the access rights are
    // set.
    step_data_acl(o, b.cmd);
}

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

}  // namespace

// Waits for the service if the web page is to open, runs one PowerShell script, then turns the
// lines it prints into log messages and the outcome's fields. The outcome's service_ready is set
// only when "--open-ui" was among the arguments.
void _start_tray(WindowsBackend& b, const Answers& a, const ProductOptions& o, RunOutcome& outcome) {
    const std::string tray = o.tray_exe();
    // tray_exe() falls back to the core launcher when the tray program is no regular file, so a
    // different path here means there is nothing to start.
    if (tray != detail::win_join(o.app_dir(), std::string(GUI_APP_EXE) + ".exe")) {
        b.log().info("This payload has no windowless tray program; the tray starts at the next sign-in.");
        return;
    }
    std::vector<std::string> args = tray_args(a);
    const auto open_ui = std::find(args.begin(), args.end(), "--open-ui");
    if (open_ui != args.end()) {
        outcome.service_ready = wait_for_service(b.log(), static_cast<int>(a.port()), b.wait_for_port);
        // Without the flag the tray still starts, but it is not told to open a page that the
        // service does not yet answer.
        if (!*outcome.service_ready) args.erase(std::find(args.begin(), args.end(), "--open-ui"));
    }
    const std::string script =
        tray_start_script(tray, o.app_dir(), joined(args), o.user.value_or(""), a.action() != "install");
    const std::string output =
        b.cmd.output({"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script});

    std::vector<std::string> results;
    for (const auto& raw : text_forms::splitlines(output)) {
        const std::string line = text_forms::strip(raw);
        if (starts_with(line, "STARTED ") || starts_with(line, "FAILED") || starts_with(line, "NOUSER"))
            results.push_back(line);
    }
    // Left alone when no page was asked for. Otherwise it takes both a ready service and at least
    // one started tray: a ready service with only FAILED lines gives false.
    if (outcome.service_ready) {
        bool started = false;
        for (const auto& line : results) started = started || starts_with(line, "STARTED ");
        outcome.opened_browser = *outcome.service_ready && started;
    }
    for (const auto& line : results) {
        // The prefix "STARTED " is 8 characters long, so substr(8) leaves just the rest of the
        // line for the message.
        if (starts_with(line, "STARTED "))
            b.log().info("Started the tray icon for " + line.substr(8) + ".");
        else if (line == "NOUSER")
            b.log().info("Nobody is signed in; the tray starts at the next sign-in.");
        else
            b.log().warn("could not start the tray icon now (" + line + "); it starts at the next sign-in");
    }
    // With no recognised line, the last line of the output serves as the reason, or a fixed text
    // when the output is blank.
    if (results.empty()) {
        const auto lines = text_forms::splitlines(text_forms::strip(output));
        const std::string last = lines.empty() ? text::t("installer.routine.no_output") : lines.back();
        b.log().warn("could not start the tray icon now (" + last + "); it starts at the next sign-in");
    }
}

}  // namespace orvane::install::routine::windows_os
