/*
 * Composes the closing texts of an installer run from translated strings; nothing here draws or
 * writes. finish_lines looks at the exit code first and the action second, so a failure, a removal
 * and a completed run each return their own page. The helpers build on one another: open_places
 * feeds reopen_line, and uninstall_lines supplies the removal page. Facts the caller does not know
 * stay empty, and an empty fact is not the same as false, which decides several of the wordings.
 */
#include "orvane/install/wizard_logic/finish.hpp"

#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/executor.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/platform.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::wizard_logic {

namespace fs = std::filesystem;
namespace tf = orvane::text_forms;

namespace {

// The platform's menu name and icon text.
struct PlatformTexts {
    // Both members hold text keys, which the callers still pass through t().
    const char* menu;
    const char* icon;
};

PlatformTexts platform_texts(platform::Platform on) {
    if (on.is_windows()) return {"installer.finish.menu_start", "installer.finish.icon_taskbar"};
    if (on.is_macos()) return {"installer.finish.menu_applications", "installer.finish.icon_menu_bar"};
    return {"installer.finish.menu_default", "installer.finish.icon_tray"};
}

// The first character and the rest of a text (a character being one code point).
std::pair<std::string, std::string> split_first(std::string_view s) {
    // Takes the lead byte and then its UTF-8 continuation bytes (10xxxxxx), so "é" (C3 A9) is
    // split off as 2 bytes and case mapping receives a whole character.
    std::size_t len = s.empty() ? 0 : 1;
    while (len < s.size() && (static_cast<unsigned char>(s[len]) & 0xC0) == 0x80) ++len;
    return {std::string(s.substr(0, len)), std::string(s.substr(len))};
}

// Lowers the rest of the text as well, unlike as_sentence, which leaves the rest as written.
std::string capitalised(std::string_view s) {
    auto [first, rest] = split_first(s);
    return tf::upper(first) + tf::lower(rest);
}

// An action not named here gets the general "changed" key instead of an error, so the finish page
// can still be built.
const char* past_tense_key(std::string_view action) {
    if (action == "install") return "installer.wizard.past_installed";
    if (action == "upgrade") return "installer.wizard.past_upgraded";
    if (action == "repair") return "installer.wizard.past_repaired";
    return "installer.wizard.past_changed";
}

}  // namespace

const std::string& sign_in_line() {
    static const std::string text = t("installer.finish.sign_in");
    return text;
}

std::string failure_question(std::string_view action, std::string_view step, std::string_view error) {
    // An upgrade or repair starts from an earlier install, so its question speaks of putting that
    // back; other actions speak of removing what was installed.
    const bool keeps_old = action == "upgrade" || action == "repair";
    const std::string what = t(keeps_old ? "installer.rollback.put_back" : "installer.rollback.remove_installed");
    return t("installer.rollback.failure_question", {{"step", step}, {"error", error}, {"what", what}});
}

std::string detail::as_sentence(std::string_view text) {
    const std::string_view s = tf::strip_view(text);
    if (s.empty()) return {};
    auto [first, rest] = split_first(s);
    std::string out = tf::upper(first) + rest;
    // back() is valid here because a text of nothing but white space has already returned.
    const char last = out.back();
    if (last != '.' && last != '!' && last != '?') out.push_back('.');
    return out;
}

std::vector<std::string> open_places(const Answers& a, platform::Platform on) {
    const PlatformTexts texts = platform_texts(on);
    std::vector<std::string> places = {t("installer.finish.from_menu", {{"menu", t(texts.menu)}})};
    // Only a tray setting equal to false drops the icon from the list.
    if (a.tray() == false) return places;
    places.push_back(t(texts.icon));
    return places;
}

std::string reopen_line(const Answers& a, platform::Platform on) {
    std::vector<std::string> ways = open_places(a, on);
    ways.push_back(t("installer.finish.by_navigating", {{"port", a.port()}}));
    std::string joined;
    // Joins all ways but the last, which the sentence takes separately: A, B and C give "A, B" and
    // then C. The menu and the address are both present, so at least two ways exist.
    for (std::size_t i = 0; i + 1 < ways.size(); ++i) joined += (i == 0 ? "" : ", ") + ways[i];
    return t("installer.finish.reopen", {{"ways", joined}, {"last", ways.back()}});
}

std::vector<std::string> uninstall_lines(const Answers& a, const std::optional<fs::path>& data_dir,
                                         platform::Platform on, std::optional<bool> data_removed) {
    const std::string where = data_dir ? t("installer.finish.in_folder", {{"folder", *data_dir}}) : std::string();
    // Only an explicit false selects the "none found" text; an unknown result gets the "deleted"
    // one.
    if (a.remove_data())
        return {t(data_removed == false ? "installer.finish.data_none" : "installer.finish.data_deleted",
                  {{"where", where}})};
    std::vector<std::string> lines = {t("installer.finish.data_kept", {{"where", where}})};
    if (on.is_windows()) {
        lines.push_back(t("installer.finish.delete_later_windows"));
    } else if (on.is_macos()) {
        lines.push_back(t("installer.finish.delete_later_mac"));
    } else {
        // The folder of the run wins, then the one in the answers, then the platform's default.
        const fs::path folder = data_dir ? *data_dir : a.data_dir().value_or(default_data_dir(on.name()));
        lines.push_back(t("installer.finish.delete_later_linux", {{"folder", folder}}));
        lines.push_back(
            t("installer.finish.account_kept", {{"user", routine::SERVICE_USER}, {"group", routine::GROUP}}));
    }
    return lines;
}

FinishPage finish_lines(const Answers& a, int code, const fs::path& log_path, const FinishFacts& facts) {
    const platform::Platform on = facts.platform ? platform::Platform(*facts.platform) : platform::running_platform();
    FinishPage page;
    // Failure is handled before the action is looked at, so a failed uninstall does not claim
    // anything about the data.
    if (code != routine::EXIT_OK) {
        page.heading = t("installer.finish.failed");
        if (facts.last_error && !facts.last_error->empty())
            page.lines.emplace_back(detail::as_sentence(*facts.last_error));
        page.lines.emplace_back(t("installer.finish.stopped", {{"log", log_path}}));
        if (facts.note && !facts.note->empty()) page.lines.emplace_back(*facts.note);
        return page;
    }
    if (a.action() == "uninstall") {
        page.heading = t("installer.finish.removed");
        for (std::string& line : uninstall_lines(a, facts.data_dir, on, facts.data_removed))
            page.lines.emplace_back(std::move(line));
        return page;
    }
    page.heading = t("installer.finish.done", {{"done", capitalised(t(past_tense_key(a.action())))}});
    // Without a kept copy nothing on the computer offers the uninstall: the last line says how.
    const auto how_to_uninstall = [&] {
        // An unknown value adds no line; only a copy known to be absent does.
        if (facts.kept_uninstaller == false)
            page.lines.emplace_back(
                t("installer.routine.uninstall_by_hand", {{"folder", routine::folder_option(a, on)}}));
    };
    if (!a.start()) {
        // The program is not being started, so the copy with the tray off leaves the menu as the
        // one place to name.
        const std::string place = open_places(a.with_tray(false), on).front();
        page.lines.emplace_back(t("installer.finish.open_when_ready", {{"place", place}}));
        how_to_uninstall();
        return page;
    }
    // A service known not to answer outranks an opened browser. With both facts unknown, the last
    // branch asks the person to open the page.
    if (facts.ready == false)
        page.lines.emplace_back(t("installer.finish.still_starting"));
    else if (facts.browser == true)
        page.lines.emplace_back(t("installer.finish.will_open"));
    else
        page.lines.emplace_back(t("installer.finish.open_in_browser"));
    // Stored as a Link and not as a string, so that whoever shows the page can tell the address
    // from plain text.
    page.lines.emplace_back(
        Link{"http://" + std::string(LOOPBACK_HOST) + ":" + tf::int_text(static_cast<long long>(a.port()))});
    if (a.action() == "install") page.lines.emplace_back(sign_in_line());
    page.lines.emplace_back(reopen_line(a, on));
    how_to_uninstall();
    return page;
}

}  // namespace orvane::install::wizard_logic
