// Pages of a run, the folder check, the quit question and the answers built from the wizard's form.
#include "orvane/install/wizard_logic/pages.hpp"

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "orvane/text/text.hpp"
#include "shipped_texts.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane::install;
using namespace orvane::install::wizard_logic;
using orvane::t;

using Pages = std::vector<std::string>;

// "welcome" is put in front whenever an installation was found, whatever the action. "folders"
// belongs to "install" alone, and "uninstall" skips the licence, options and sharing pages.
TEST(PageList, FollowsTheActionAndWhetherAnInstallationWasFound) {
    const Pages tail = {"options", "sharing", "summary", "progress", "finish"};
    // The head is taken by value, so the insert changes the lambda's own copy and the shared tail
    // stays as it is for the next row.
    auto with = [](Pages head, const Pages& rest) {
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    };
    struct Row {
        const char* action;
        bool found;
        Pages want;
    };
    const Row rows[] = {
        {"install", false, with({"licence", "folders"}, tail)},
        {"install", true, with({"welcome", "licence", "folders"}, tail)},
        {"upgrade", false, with({"licence"}, tail)},
        {"upgrade", true, with({"welcome", "licence"}, tail)},
        {"repair", false, with({"licence"}, tail)},
        {"repair", true, with({"welcome", "licence"}, tail)},
        {"uninstall", false, {"summary", "progress", "finish"}},
        {"uninstall", true, {"welcome", "summary", "progress", "finish"}},
    };
    // Each action has two rows, so the message needs the found flag as well to tell them apart.
    for (const Row& r : rows) EXPECT_EQ(page_list(r.action, r.found), r.want) << r.action << " found=" << r.found;
}

TEST(Heading, NamesTheActionAndRefusesOthers) {
    EXPECT_EQ(heading("install"), t("installer.wizard.heading_install"));
    EXPECT_EQ(heading("upgrade"), t("installer.wizard.heading_upgrade"));
    EXPECT_EQ(heading("repair"), t("installer.wizard.heading_repair"));
    EXPECT_EQ(heading("uninstall"), t("installer.wizard.heading_remove"));
    // The text key says "remove", but the action is called "uninstall". The word from the key is
    // not accepted as an action and throws.
    EXPECT_THROW(heading("remove"), orvane::KeyError);
}

// Homes of the fake password database: the invoking person is alice.
std::optional<fs::path> fake_home(const std::string& user) {
    // An empty name stands for a bare "~", the home of the invoking person.
    if (user.empty()) return fs::path("/home/alice");
    // The trailing slash is there for the expansion tests: "~bob/x" must not become
    // "/home/bob//x".
    if (user == "bob") return fs::path("/home/bob/");
    return std::nullopt;
}

using Fault = std::optional<std::pair<std::string, std::string>>;

// A fault pairs the key of the form field with the message for it. An empty optional means that
// both folders are accepted.
Fault fault(const char* key, const std::string& message) { return std::pair{std::string(key), message}; }

std::string what(const char* key) {
    // The key is turned into a std::string because comparing two char pointers with == would
    // compare addresses. Any key other than "install_dir" gets the data folder's wording.
    return t(key == std::string("install_dir") ? "installer.folders.what_program" : "installer.folders.what_data");
}
// The field's wording is looked up first and then put into the message, so the expected text
// follows the text table and not a fixed wording.
Fault enter_path(const char* key) { return fault(key, t("installer.folders.enter_path", {{"what", what(key)}})); }
Fault bad_character(const char* key) { return fault(key, t("installer.folders.bad_character", {{"what", what(key)}})); }
Fault control_character(const char* key) {
    return fault(key, t("installer.folders.control_character", {{"what", what(key)}}));
}
Fault whole_path(const char* key, bool windows) {
    // The hint on what a whole path looks like depends on the platform rules being checked, not on
    // the machine that runs the test.
    const std::string where = t(windows ? "installer.folders.where_windows" : "installer.folders.where_unix");
    return fault(key, t("installer.folders.whole_path", {{"what", what(key)}, {"where", where}}));
}
// The fault is put on the data folder even though it concerns both fields.
Fault inside() { return fault("data_dir", t("installer.folders.data_inside_program")); }

// Gives folder_error pairs of folders with either set of rules. Windows paths are checked on any
// platform because the rules are chosen by an argument.
TEST(FolderError, Table) {
    struct Row {
        const char* name;
        std::string install;
        std::string data;
        bool windows;
        Fault want;
    };
    // Fields are stripped before anything else, so the line feed ending "/var/lib/orvane\n" is no
    // control character fault, while one in the middle is. On Windows the refused characters come
    // first: a tab gives bad_character, and "C::\Orvane" fails for its second colon, not as an
    // incomplete path. A tilde is expanded before the path is judged, so "~/orvane" passes, but
    // "~nobody-here/orvane" stays as typed and is not a whole path. Expansion also comes before
    // the nesting check, where "/opt/orvane2" is a sibling of "/opt/orvane", not a child.
    const Row rows[] = {
        // Order of the checks: the program folder's fault hides the data folder's.
        {"blank_program_first", "   ", "relative", false, enter_path("install_dir")},
        {"blank_data", "/opt/orvane", " \t ", false, enter_path("data_dir")},
        {"fields_are_stripped", "  /opt/orvane ", "\u00a0/var/lib/orvane\n", false, std::nullopt},
        // POSIX rules.
        {"posix_defaults", "/opt/orvane", "/var/lib/orvane", false, std::nullopt},
        {"posix_relative", "opt/orvane", "/var/lib/orvane", false, whole_path("install_dir", false)},
        {"posix_relative_data", "/opt/orvane", "data", false, whole_path("data_dir", false)},
        {"posix_tilde_alone", "~", "/var/lib/orvane", false, std::nullopt},
        {"posix_tilde_folder", "~/orvane", "/var/lib/orvane", false, std::nullopt},
        {"posix_tilde_named_account", "/opt/orvane", "~bob/orvane-data", false, std::nullopt},
        {"posix_tilde_unknown_account", "~nobody-here/orvane", "/var/lib/orvane", false,
         whole_path("install_dir", false)},
        {"posix_question_mark_passes", "/opt/or?vane", "/var/lib/or*vane", false, std::nullopt},
        {"posix_colon_passes", "/opt/or:vane", "/var/lib/orvane", false, std::nullopt},
        {"posix_tab_refused", "/opt/or\tvane", "/var/lib/orvane", false, control_character("install_dir")},
        {"posix_line_break_in_data", "/opt/orvane", "/var/lib/orvane\nx", false, control_character("data_dir")},
        {"posix_delete_character", "/opt/or\x7fvane", "/var/lib/orvane", false, control_character("install_dir")},
        // Windows rules.
        {"win_defaults", "C:\\Program Files\\Orvane", "C:\\ProgramData\\Orvane", true, std::nullopt},
        {"win_forward_slashes", "c:/Orvane", "D:/Orvane data", true, std::nullopt},
        {"win_unc_share", "\\\\server\\share\\Orvane", "C:\\ProgramData\\Orvane", true, std::nullopt},
        {"win_colon_after_drive", "C:\\Or:vane", "C:\\ProgramData\\Orvane", true, bad_character("install_dir")},
        {"win_colon_third_character", "C::\\Orvane", "C:\\ProgramData\\Orvane", true, bad_character("install_dir")},
        {"win_tab", "C:\\Or\tvane", "C:\\ProgramData\\Orvane", true, bad_character("install_dir")},
        {"win_question_mark", "C:\\Orvane?", "C:\\ProgramData\\Orvane", true, bad_character("install_dir")},
        {"win_less_than_in_data", "C:\\Orvane", "C:\\Data<1>", true, bad_character("data_dir")},
        {"win_quote", "C:\\\"Orvane\"", "C:\\ProgramData\\Orvane", true, bad_character("install_dir")},
        {"win_pipe_and_star", "C:\\Or|vane", "C:\\Data*", true, bad_character("install_dir")},
        // U+007F is no character Windows refuses, but the run refuses every control character.
        {"win_delete_character", "C:\\Or\x7fvane", "C:\\ProgramData\\Orvane", true, control_character("install_dir")},
        {"win_drive_relative", "D:folder", "C:\\ProgramData\\Orvane", true, whole_path("install_dir", true)},
        {"win_bare_name", "Orvane", "C:\\ProgramData\\Orvane", true, whole_path("install_dir", true)},
        {"win_posix_root", "C:\\Orvane", "/var/lib/orvane", true, whole_path("data_dir", true)},
        {"win_no_tilde", "~", "C:\\ProgramData\\Orvane", true, whole_path("install_dir", true)},
        // Data folder inside the program folder, compared by whole components.
        {"same_folder", "/opt/orvane", "/opt/orvane", false, inside()},
        {"child_folder", "/opt/orvane", "/opt/orvane/data", false, inside()},
        {"sibling_with_shared_prefix", "/opt/orvane", "/opt/orvane2", false, std::nullopt},
        {"parent_of_program", "/opt/orvane", "/opt", false, std::nullopt},
        {"repeated_separators_and_dots", "/opt/orvane/", "/opt//orvane/./data", false, inside()},
        {"posix_case_counts", "/opt/orvane", "/opt/Orvane/data", false, std::nullopt},
        {"tilde_compared_expanded", "~/orvane", "/home/alice/orvane/data", false, inside()},
        {"win_case_ignored", "C:\\Orvane", "c:\\ORVANE\\Data", true, inside()},
        {"win_mixed_separators", "C:\\Program Files\\Orvane", "C:/program files/orvane", true, inside()},
        {"win_sibling_with_shared_prefix", "C:\\Orvane", "C:\\Orvane2", true, std::nullopt},
        {"win_other_drive", "C:\\Orvane", "D:\\Orvane\\data", true, std::nullopt},
    };
    // fake_home is passed in, so the tilde rows do not depend on the accounts of the machine.
    for (const Row& r : rows) EXPECT_EQ(folder_error(r.install, r.data, r.windows, fake_home), r.want) << r.name;
}

TEST(ExpandedFolder, ReplacesALeadingTildeOnPosixOnly) {
    const FolderRules posix{false, fake_home};
    EXPECT_EQ(expanded_folder("~", posix), "/home/alice");
    // Surrounding blanks go first, otherwise the tilde would not be the leading character.
    EXPECT_EQ(expanded_folder(" ~/orvane ", posix), "/home/alice/orvane");
    EXPECT_EQ(expanded_folder("~bob/x", posix), "/home/bob/x");
    // The slash at the end of bob's home is dropped, although the lookup returned "/home/bob/".
    EXPECT_EQ(expanded_folder("~bob", posix), "/home/bob");
    // An unknown account leaves the text as it was. folder_error then refuses it, because it does
    // not start at the root.
    EXPECT_EQ(expanded_folder("~carol/x", posix), "~carol/x");
    EXPECT_EQ(expanded_folder("/opt/~x", posix), "/opt/~x");
    // Under Windows rules the tilde is an ordinary character, and the lookup is not applied even
    // though one is given.
    EXPECT_EQ(expanded_folder("~\\x", FolderRules{true, fake_home}), "~\\x");
    // A home of "/" is the edge case for dropping a trailing slash: "~" must stay "/" and not
    // become empty, and "~/x" must not become "//x".
    const FolderRules root_home{false, [](const std::string&) { return std::optional<fs::path>("/"); }};
    EXPECT_EQ(expanded_folder("~/x", root_home), "/x");
    EXPECT_EQ(expanded_folder("~", root_home), "/");
}

TEST(QuitPrompt, BusyWhileRunningNothingAtTheEndElseTheQuestion) {
    // The page decides first: "progress" and "finish" give the same result for all four actions,
    // and the action matters just for the wording of the question on the other pages.
    for (const char* action : {"install", "upgrade", "repair", "uninstall"}) {
        EXPECT_EQ(quit_prompt("progress", action), std::string(BUSY)) << action;
        EXPECT_EQ(quit_prompt("finish", action), std::nullopt) << action;
    }
    // The loop compares with the constant itself and would pass whatever its value, so the value
    // is pinned here.
    EXPECT_EQ(BUSY, "busy");
    EXPECT_EQ(quit_prompt("welcome", "upgrade"),
              t("installer.wizard.quit_prompt", {{"what", t("installer.wizard.past_upgraded")}}));
    EXPECT_EQ(quit_prompt("summary", "uninstall"),
              t("installer.wizard.quit_prompt", {{"what", t("installer.wizard.past_removed")}}));
    EXPECT_EQ(quit_prompt("licence", "install"),
              t("installer.wizard.quit_prompt", {{"what", t("installer.wizard.past_installed")}}));
    EXPECT_EQ(quit_prompt("folders", "repair"),
              t("installer.wizard.quit_prompt", {{"what", t("installer.wizard.past_repaired")}}));
    // An unknown action has no wording for the question, so it throws KeyError, as heading does.
    EXPECT_THROW(quit_prompt("welcome", "remove"), orvane::KeyError);
}

// POSIX rules with the fake homes, shared by the tests below. The Windows case builds its own
// rules.
const FolderRules RULES{false, fake_home};

TEST(BuildAnswers, BlankFoldersKeepTheBaseAndGivenOnesAreUsedExpanded) {
    const Answers base({.install_dir = fs::path("/srv/base")});
    // A string of blanks and an empty FormValue both count as not given, so the program folder
    // comes from the base and the data folder, which the base lacks, stays unset. std::string is
    // written out because a bare literal is a pointer, which converts to bool, and the form takes
    // bool values too.
    const Answers blank = build_answers({{"install_dir", std::string("   ")}, {"data_dir", FormValue{}}}, base, RULES);
    EXPECT_EQ(blank.install_dir(), fs::path("/srv/base"));
    EXPECT_EQ(blank.data_dir(), std::nullopt);
    // A bool in a folder field is no folder either, and the base is kept.
    EXPECT_EQ(build_answers({{"install_dir", false}}, base, RULES).install_dir(), fs::path("/srv/base"));

    // The same stripping and tilde expansion as in expanded_folder are applied before the folders
    // are stored.
    const Answers given = build_answers(
        {{"install_dir", std::string("  /opt/orvane ")}, {"data_dir", std::string("~/orvane-data")}}, base, RULES);
    EXPECT_EQ(given.install_dir(), fs::path("/opt/orvane"));
    EXPECT_EQ(given.data_dir(), fs::path("/home/alice/orvane-data"));
    // The folder that was checked is the folder that is used.
    EXPECT_EQ(folder_error("~/orvane-data", "/var/lib/orvane", false, fake_home), std::nullopt);

    // The tilde is stored as typed. build_answers does not judge folders: folder_error refuses a
    // bare "~" under Windows rules, while here such a path goes through.
    const Answers windows =
        build_answers({{"install_dir", std::string("~\\Orvane")}}, base, FolderRules{true, fake_home});
    EXPECT_EQ(windows.install_dir(), fs::path("~\\Orvane"));
}

// The tray choice has three states, and unset must stay apart from a plain no.
TEST(BuildAnswers, TrayStaysUnsetUnlessTheFormHasIt) {
    const Answers base;
    EXPECT_EQ(build_answers({}, base, RULES).tray(), std::nullopt);
    EXPECT_EQ(build_answers({{"tray", false}}, base, RULES).tray(), false);
    // A key that is present with an empty value counts as false. This differs from a missing key,
    // which leaves the base's value alone.
    EXPECT_EQ(build_answers({{"tray", FormValue{}}}, base, RULES).tray(), false);
    EXPECT_EQ(build_answers({{"tray", true}}, base, RULES).tray(), true);
    // The base says false and the form says nothing, so false is carried over and not reset to
    // unset.
    EXPECT_EQ(build_answers({}, base.with_tray(false), RULES).tray(), false);
}

// Each sharing choice is taken from the form, else from the base, else it becomes false. Unlike
// the tray, it does not come out unset.
TEST(BuildAnswers, SharingChoicesNeverStayUnset) {
    const Answers base = Answers().with_usage_statistics(true).with_clock_data(true);
    // The form's short keys differ from the names in Answers: "clock" sets clock_data and "photo"
    // sets gear_photos. Both base values are true, so the false for the clock can only come from
    // the form.
    const Answers a = build_answers({{"clock", false}, {"photo", true}}, base, RULES);
    EXPECT_EQ(a.crash_reports(), false);    // unset, not in the form
    EXPECT_EQ(a.usage_statistics(), true);  // the base's, not in the form
    EXPECT_EQ(a.clock_data(), false);       // the form wins
    EXPECT_EQ(a.gear_photos(), true);
}

TEST(BuildAnswers, SwitchesFollowTheFormElseTheBase) {
    const Answers base = Answers().with_w32time(true).with_install_chrony(true);
    // "choice" does not change the action: it stays "install", the value a default Answers has,
    // although the form says "uninstall".
    const Answers kept = build_answers({{"choice", std::string("uninstall")}}, base, RULES);
    EXPECT_EQ(kept.action(), "install");
    EXPECT_FALSE(kept.accept_licence());
    EXPECT_TRUE(kept.w32time());
    EXPECT_TRUE(kept.install_chrony());
    EXPECT_FALSE(kept.disable_timesyncd());
    EXPECT_FALSE(kept.remove_data());

    // Values are read as yes or no: the text "yes" counts as true and an empty FormValue as false.
    // The base has chrony and w32time switched on, so both must be switched off by the form.
    const Answers set = build_answers({{"accept", true},
                                       {"remove_data", std::string("yes")},
                                       {"chrony", false},
                                       {"timesyncd", true},
                                       {"w32time", FormValue{}}},
                                      base, RULES);
    EXPECT_TRUE(set.accept_licence());
    EXPECT_TRUE(set.remove_data());
    EXPECT_FALSE(set.install_chrony());
    EXPECT_TRUE(set.disable_timesyncd());
    EXPECT_FALSE(set.w32time());
}

TEST(BuildAnswers, LeavesTheBaseAloneAndMarksTheWizard) {
    // The base starts with another consent mark, so that the change to "installer-wizard" can be
    // seen. Designated initialisers have to keep the order in which the fields are declared.
    const Answers base = Answers({.action = "repair", .install_dir = fs::path("/opt/o"), .port = 8123})
                             .with_consent_by("installer-headless");
    const Answers copy = base;
    const Answers a =
        build_answers({{"install_dir", std::string("/srv/x")}, {"tray", true}, {"crash", true}}, base, RULES);
    // Compared after the call, so a change made to the base through the reference would show up
    // here.
    EXPECT_EQ(base, copy);
    EXPECT_EQ(a.consent_by(), "installer-wizard");
    // The mark is set even when the form is empty, so it does not depend on a sharing choice being
    // present.
    EXPECT_EQ(build_answers({}, base, RULES).consent_by(), "installer-wizard");
    EXPECT_EQ(a.action(), "repair");
    EXPECT_EQ(a.port(), 8123);
    // Apart from its fixed changes, an empty form changes nothing.
    EXPECT_EQ(build_answers({}, base, RULES), base.with_consent_by("installer-wizard")
                                                  .with_crash_reports(false)
                                                  .with_usage_statistics(false)
                                                  .with_clock_data(false)
                                                  .with_gear_photos(false));
}

// Unlike the tests above, this one asks the real lookup and so depends on the machine: root's home
// has to be "/root", as is usual on Linux.
TEST(InvokingHome, NamedAccountsComeFromThePasswordDatabase) {
    EXPECT_EQ(invoking_home("root"), fs::path("/root"));
    // An unknown name gives an empty optional and no error, which is the answer expanded_folder
    // needs to leave "~name" unexpanded.
    EXPECT_EQ(invoking_home("no-such-account-here"), std::nullopt);
}

}  // namespace
