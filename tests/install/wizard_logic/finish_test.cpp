// The roll-back question and the finish page.
#include "orvane/install/wizard_logic/finish.hpp"

#include <gtest/gtest.h>

#include "orvane/text/text.hpp"
#include "shipped_texts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::install;
using namespace orvane::install::wizard_logic;
using orvane::t;
using Lines = std::vector<FinishLine>;

// The tests look for this path as text within the page lines.
const fs::path LOG = "/var/log/orvane-installer.log";

// Expected texts come from the same catalogue as the page, so rewording an entry does not break
// these tests, while a wrong key or argument does.
std::string stopped() { return t("installer.finish.stopped", {{"log", LOG}}); }
// Two lookups: the menu name is translated first and then placed into the sentence around it.
std::string menu(const char* key) { return t("installer.finish.from_menu", {{"menu", t(key)}}); }
// The ways arrive already joined by commas. Opening the address by hand is passed separately as
// the last way, and it is the one that carries the port.
std::string reopen(const std::string& ways, std::int64_t port) {
    return t("installer.finish.reopen",
             {{"ways", ways}, {"last", t("installer.finish.by_navigating", {{"port", port}})}});
}
// The tray icon is included because an unset tray choice counts as on.
std::string linux_reopen(std::int64_t port = 3600) {
    return reopen(menu("installer.finish.menu_default") + ", " + t("installer.finish.icon_tray"), port);
}

TEST(FailureQuestion, PutBackForUpgradeAndRepairElseRemove) {
    // The parameter is itself a catalogue key, translated before it goes into the question.
    auto question = [](const char* what) {
        return t("installer.rollback.failure_question",
                 {{"step", "Copy the program"}, {"error", "disk full"}, {"what", t(what)}});
    };
    // A first install has no earlier state to return to, so its question offers removal; upgrade
    // and repair offer to put things back.
    EXPECT_EQ(failure_question("install", "Copy the program", "disk full"),
              question("installer.rollback.remove_installed"));
    EXPECT_EQ(failure_question("upgrade", "Copy the program", "disk full"), question("installer.rollback.put_back"));
    EXPECT_EQ(failure_question("repair", "Copy the program", "disk full"), question("installer.rollback.put_back"));
}

// The text is trimmed, its first letter is raised and a full stop is added unless it already ends
// in a stop, question mark or exclamation mark. Other capitals stay as they are.
TEST(AsSentence, Table) {
    struct Row {
        const char* name;
        std::string text;
        std::string want;
    };
    // Two rows rule out byte-wise handling: the blank one contains an em space, which must be
    // trimmed too, and the last one must turn é into É.
    const Row rows[] = {
        {"capital_and_stop", "could not copy files", "Could not copy files."},
        {"keeps_other_capitals", "  the Service failed\n", "The Service failed."},
        {"already_ends_in_stop", "done.", "Done."},
        {"question", "why?", "Why?"},
        {"exclamation", "stop!", "Stop!"},
        {"blank", " \t\u2003", ""},
        {"empty", "", ""},
        {"non_ascii_first", "\u00e9chec", "\u00c9chec."},
    };
    for (const Row& r : rows) EXPECT_EQ(wizard_logic::detail::as_sentence(r.text), r.want) << r.name;
}

TEST(FinishLines, FailureComesFirstForEveryAction) {
    for (const char* action : {"install", "upgrade", "repair", "uninstall"}) {
        // No facts are passed here, so an error that was never set adds no line and the page holds
        // just the pointer to the log. Uninstall gets the same page as the others.
        const Answers a = Answers({.action = action});
        EXPECT_EQ(finish_lines(a, 1, LOG), (FinishPage{t("installer.finish.failed"), {stopped()}})) << action;
    }
    // Browser and readiness are set as after a success, yet a non-zero code must override them.
    // The lines come in the order error, log, note.
    const FinishPage page = finish_lines(
        Answers(), 2, LOG,
        {.last_error = "the copy failed", .browser = true, .ready = true, .note = "The changes were rolled back."});
    EXPECT_EQ(page, (FinishPage{t("installer.finish.failed"),
                                {"The copy failed.", stopped(), "The changes were rolled back."}}));
    // A blank error differs from an unset one: it was given, so it keeps its place as an empty
    // line.
    EXPECT_EQ(finish_lines(Answers(), 1, LOG, {.last_error = "   ", .note = ""}).lines, (Lines{"", stopped()}))
        << "a blank error gives an empty line; an empty note none";
}

TEST(FinishLines, StatusLineFollowsReadinessThenBrowser) {
    struct Row {
        const char* name;
        std::optional<bool> ready;
        std::optional<bool> browser;
        const char* key;
    };
    // Readiness is decided first, and only an explicit false means that the program is still
    // starting. After that, the browser line needs an explicit true; unset counts the same as
    // false.
    const Row rows[] = {
        {"not_ready_wins_over_browser", false, true, "installer.finish.still_starting"},
        {"not_ready", false, std::nullopt, "installer.finish.still_starting"},
        {"unknown_counts_as_ready", std::nullopt, std::nullopt, "installer.finish.open_in_browser"},
        {"ready_browser_opened", true, true, "installer.finish.will_open"},
        {"unknown_ready_browser_opened", std::nullopt, true, "installer.finish.will_open"},
        {"ready_no_browser", true, false, "installer.finish.open_in_browser"},
    };
    for (const Row& r : rows) {
        const FinishPage page =
            finish_lines(Answers(), 0, LOG, {.browser = r.browser, .platform = "linux", .ready = r.ready});
        ASSERT_FALSE(page.lines.empty()) << r.name;
        // Just the first line is compared, since the rows do not affect what follows it.
        EXPECT_EQ(page.lines.front(), FinishLine(t(r.key))) << r.name;
    }
}

TEST(FinishLines, InstallHasTheSignInLineUpgradeAndRepairDoNot) {
    const Answers a = Answers().with_port(8123);
    // Fixes the whole page in order: status, link, sign-in, ways to reopen. The port must show up
    // both in the link and in the last line. Link is a separate type in FinishLine, so plain text
    // with the same address would not be equal.
    EXPECT_EQ(finish_lines(a, 0, LOG, {.platform = "linux"}),
              (FinishPage{t("installer.finish.done", {{"done", "Installed"}}),
                          {t("installer.finish.open_in_browser"), Link{"http://localhost:8123"}, sign_in_line(),
                           linux_reopen(8123)}}));
    EXPECT_EQ(sign_in_line(), t("installer.finish.sign_in"));
    for (const char* action : {"upgrade", "repair"}) {
        const FinishPage page = finish_lines(a.with_action(action), 0, LOG, {.platform = "linux"});
        // The same page without the sign-in line; nothing else moves.
        EXPECT_EQ(page.lines,
                  (Lines{t("installer.finish.open_in_browser"), Link{"http://localhost:8123"}, linux_reopen(8123)}))
            << action;
    }
    EXPECT_EQ(finish_lines(a.with_action("upgrade"), 0, LOG).heading,
              t("installer.finish.done", {{"done", "Upgraded"}}));
    EXPECT_EQ(finish_lines(a.with_action("repair"), 0, LOG).heading,
              t("installer.finish.done", {{"done", "Repaired"}}));
}

TEST(FinishLines, NotStartedGivesTheOpenWhenReadyLineAlone) {
    // The tray is switched on to show that it adds nothing to the page while the program is not
    // started.
    const Answers a = Answers().with_start(false).with_tray(true);
    for (auto [platform, key] :
         {std::pair{"win32", "installer.finish.menu_start"}, std::pair{"darwin", "installer.finish.menu_applications"},
          std::pair{"linux", "installer.finish.menu_default"}}) {
        // Browser is true and ready is false, either of which would choose another status line
        // after a start. With start off both are ignored, and neither a link nor a reopen line
        // appears.
        const FinishPage page = finish_lines(a, 0, LOG, {.browser = true, .platform = platform, .ready = false});
        EXPECT_EQ(page.lines, (Lines{t("installer.finish.open_when_ready", {{"place", menu(key)}})})) << platform;
    }
}

TEST(FinishLines, ReopenWaysFollowTheTrayAndPlatform) {
    struct Row {
        const char* name;
        std::optional<bool> tray;
        const char* platform;
        std::string ways;
    };
    // An unset tray counts as on. The icon has its own wording for each platform, and a platform
    // name that is not recognised gets the Linux wording, as "freebsd" does here.
    const Row rows[] = {
        {"linux_tray_unset", std::nullopt, "linux",
         menu("installer.finish.menu_default") + ", " + t("installer.finish.icon_tray")},
        {"linux_tray_off", false, "linux", menu("installer.finish.menu_default")},
        {"windows_tray_on", true, "win32",
         menu("installer.finish.menu_start") + ", " + t("installer.finish.icon_taskbar")},
        {"mac_tray_on", true, "darwin",
         menu("installer.finish.menu_applications") + ", " + t("installer.finish.icon_menu_bar")},
        {"mac_tray_off", false, "darwin", menu("installer.finish.menu_applications")},
        {"other_name_is_linux", true, "freebsd",
         menu("installer.finish.menu_default") + ", " + t("installer.finish.icon_tray")},
    };
    for (const Row& r : rows) {
        const Answers a = Answers().with_tray(r.tray).with_port(3601);
        // Checks the line by itself and then as the last line of a repair page, so the function
        // and its place on the page are both covered.
        EXPECT_EQ(reopen_line(a, r.platform), reopen(r.ways, 3601)) << r.name;
        const FinishPage page = finish_lines(a.with_action("repair"), 0, LOG, {.platform = r.platform});
        EXPECT_EQ(page.lines.back(), FinishLine(reopen(r.ways, 3601))) << r.name;
    }
}

TEST(FinishLines, HeadingLowersTheRestOfThePastTense) {
    // The past tense as the catalogue words it, whatever its capitals.
    const std::string past = t("installer.wizard.past_installed");
    std::string want = past;
    // Raises the first letter and lowers the rest, so "INSTALLED" and "installed" both become
    // "Installed". It works byte by byte and so suits plain ASCII wording.
    for (std::size_t i = 0; i < want.size(); ++i)
        want[i] = static_cast<char>(i == 0 ? std::toupper(want[i]) : std::tolower(want[i]));
    EXPECT_EQ(finish_lines(Answers(), 0, LOG).heading, t("installer.finish.done", {{"done", want}}));
}

TEST(FinishLines, UninstallTable) {
    const fs::path data = "/srv/orvane-data";
    // Without a known folder the placeholder is filled with an empty string, so the sentence
    // simply names no place.
    auto where = [&](bool known) {
        return known ? t("installer.finish.in_folder", {{"folder", data}}) : std::string();
    };
    auto kept = [&](bool known) { return t("installer.finish.data_kept", {{"where", where(known)}}); };
    // Linux gets two lines where the others get one: how to delete the folder later, and that the
    // account and group were kept.
    auto linux_tail = [](const fs::path& folder) {
        return Lines{t("installer.finish.delete_later_linux", {{"folder", folder}}),
                     t("installer.finish.account_kept", {{"user", "orvane"}, {"group", "orvane"}})};
    };
    // Takes the lines by value, so putting the sentence about kept data in front does not change
    // the caller's list.
    auto with_kept = [&](bool known, Lines rest) {
        rest.insert(rest.begin(), kept(known));
        return rest;
    };
    // An unset remove_data means keep; deletion has to be asked for.
    const Answers keep = Answers({.action = "uninstall"});
    const Answers keep_with_folder = keep.with_data_dir(fs::path("/answers/data"));
    const Answers remove = keep.with_remove_data(true);
    struct Row {
        const char* name;
        Answers a;
        std::optional<fs::path> data_dir;
        const char* platform;
        Lines want;
    };
    // The Linux command needs a folder even when the facts give none: it then takes the one from
    // the answers, or else /var/lib/orvane. The sentence about kept data uses the facts alone,
    // which is why those two rows pass false to with_kept while still naming a folder in the tail.
    const Row rows[] = {
        {"deleted_with_folder", remove, data, "linux", {t("installer.finish.data_deleted", {{"where", where(true)}})}},
        {"deleted_without_folder",
         remove,
         std::nullopt,
         "win32",
         {t("installer.finish.data_deleted", {{"where", ""}})}},
        {"kept_windows", keep, data, "win32", with_kept(true, {t("installer.finish.delete_later_windows")})},
        {"kept_mac", keep, std::nullopt, "darwin", with_kept(false, {t("installer.finish.delete_later_mac")})},
        {"kept_linux", keep, data, "linux", with_kept(true, linux_tail(data))},
        {"kept_linux_folder_from_answers", keep_with_folder, std::nullopt, "linux",
         with_kept(false, linux_tail("/answers/data"))},
        {"kept_linux_default_folder", keep, std::nullopt, "linux", with_kept(false, linux_tail("/var/lib/orvane"))},
    };
    for (const Row& r : rows) {
        std::vector<std::string> want;
        // uninstall_lines returns plain strings while the rows hold FinishLine values. std::get
        // throws if a row contains a Link, so the table must stay text only.
        for (const FinishLine& l : r.want) want.push_back(std::get<std::string>(l));
        EXPECT_EQ(uninstall_lines(r.a, r.data_dir, r.platform), want) << r.name;
        // Browser is set to show that an uninstall page still offers no link.
        const FinishPage page =
            finish_lines(r.a, 0, LOG, {.browser = true, .platform = r.platform, .data_dir = r.data_dir});
        EXPECT_EQ(page, (FinishPage{t("installer.finish.removed"), r.want})) << r.name;
    }
}

// Asked to delete the data, the page says a folder was deleted only when the run deleted one.
TEST(FinishLines, NoDataFolderIsCalledDeleted) {
    const fs::path data = "/srv2/Orvane Data";
    const Answers remove = Answers({.action = "uninstall"}).with_remove_data(true);
    const std::string where = t("installer.finish.in_folder", {{"folder", data}});
    // Unset means that the run did not report on the deletion, and it gets the same wording as
    // true.
    for (const std::optional<bool> removed :
         {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
        const FinishPage page =
            finish_lines(remove, 0, LOG, {.platform = "linux", .data_dir = data, .data_removed = removed});
        // Comparing an empty optional with false gives false, so just the explicit false selects
        // the "no data" text. The wording is literal here, and the check at the end ties it to the
        // catalogue keys.
        const std::string want = removed == false ? "There was no data of Orvane in /srv2/Orvane Data to delete."
                                                  : "Orvane's data in /srv2/Orvane Data was deleted.";
        EXPECT_EQ(page, (FinishPage{t("installer.finish.removed"), {want}}));
        EXPECT_EQ(
            t(removed == false ? "installer.finish.data_none" : "installer.finish.data_deleted", {{"where", where}}),
            want);
    }
}

TEST(FinishLines, NoteAndLogOnlyAfterAFailure) {
    // The exit code is 0, so the error and the note must be dropped although both are set.
    const FinishPage page =
        finish_lines(Answers(), 0, LOG, {.last_error = "earlier warning", .platform = "linux", .note = "rolled back"});
    for (const FinishLine& line : page.lines) {
        // The link line is skipped, because get_if gives null for it.
        if (const std::string* s = std::get_if<std::string>(&line)) {
            EXPECT_EQ(s->find("rolled back"), std::string::npos);
            EXPECT_EQ(s->find(LOG.string()), std::string::npos);
            // This is the form the error would take after as_sentence; the raw text would never
            // match.
            EXPECT_NE(*s, "Earlier warning.");
        }
    }
    // Status, link, sign-in and reopen: the count shows that no further line slipped in.
    EXPECT_EQ(page.lines.size(), 4u);
}

TEST(FinishLines, WithoutAKeptUninstallerTheLastLineSaysHowToUninstall) {
    // The argument is the complete option text with its leading space, so an empty one leaves the
    // command without an option.
    const auto how = [](const std::string& folder) {
        return FinishLine(t("installer.routine.uninstall_by_hand", {{"folder", folder}}));
    };
    const Answers a = Answers().with_tray(false);
    // An explicit false means that keeping a copy was tried and failed, which is different from
    // leaving the field unset.
    const FinishFacts none{.platform = "win32", .kept_uninstaller = false};
    // Started or not, for the default folder and another one.
    for (const Answers& run : {a, a.with_start(false)}) {
        EXPECT_EQ(finish_lines(run, 0, LOG, none).lines.back(), how(""));
        // The folder is named only when it is not the default, since the uninstall command then
        // has to be told where to look.
        const Answers elsewhere = run.with_install_dir(fs::path("D:\\Apps\\Orvane"));
        EXPECT_EQ(finish_lines(elsewhere, 0, LOG, none).lines.back(), how(" --install-dir D:\\Apps\\Orvane"));
    }
    // A kept copy, or no step that tried to keep one, adds nothing; nor does it after a failure or a removal.
    for (const std::optional<bool> kept : {std::optional<bool>(true), std::optional<bool>()}) {
        FinishFacts facts = none;
        // With true or unset, the page must end in its ordinary last line.
        facts.kept_uninstaller = kept;
        EXPECT_NE(finish_lines(a, 0, LOG, facts).lines.back(), how(""));
    }
    // The facts still say that no copy was kept, but after a failure or a removal there is no
    // finished installation for the hint to apply to.
    EXPECT_NE(finish_lines(a, 1, LOG, none).lines.back(), how(""));
    EXPECT_NE(finish_lines(a.with_action("uninstall"), 0, LOG, none).lines.back(), how(""));
}

}  // namespace
