// What the Linux plan refuses before any step runs: deleting a data folder that is not provably the
// install's own, folders that a unit file cannot hold, and account names that are not real accounts.
#include <gtest/gtest.h>

#include <algorithm>

#include "install/routine/linux/scene.hpp"
#include "orvane/errors.hpp"
#include "orvane/install/routine/linux/texts.hpp"
#include "orvane/install/routine/linux/update_units.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/port.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine::testing {
namespace {

// The message the uninstall plan refuses with, or "(planned)".
std::string removal_verdict(Scene& s, const fs::path& data) {
    // A fresh set of uninstall answers that asks for the data to go too. The plan has to judge the
    // folder exactly as the row gives it, so the path is passed on without being made absolute or
    // tidied first.
    AnswersFields f;
    f.action = "uninstall";
    f.remove_data = true;
    f.install_dir = s.install;
    f.data_dir = data;
    // An install to uninstall, that records no data folder of its own.
    fs::create_directories(s.install / "app");
    // AnswersError alone counts as a verdict. Another exception escapes and fails the test, so a
    // crash while planning cannot pass for a refusal. The returned steps are dropped, so this
    // helper performs none of them.
    try {
        plan_of(s.b(), Answers(f));
    } catch (const AnswersError& e) {
        return e.what();
    }
    return "(planned)";
}

TEST(LinuxPlanChecks, RemoveDataOnlyForTheInstallsOwnFolder) {
    // One outcome where the uninstall may go on and four refusals. Each refusal has its own
    // wording in the switch below, so a folder that is refused for the wrong reason still fails
    // its row.
    enum Verdict { planned, unsafe, unproven, dotted, linked };
    struct Row {
        const char* name;
        // Prepares the row's files and gives back the data folder to ask about. It takes the Scene
        // because paths below the temporary folder are not known until the row's own Scene exists.
        std::function<fs::path(Scene&)> setup;
        Verdict expected;
    };
    // Relative on purpose: joining an absolute path with the / operator of fs::path drops the left
    // side, so "/home/ann" would name a real folder of the machine instead of one below s.tmp.
    const fs::path home_of_ann = "home/ann";
    const Row rows[] = {
        {"root_folder", [](Scene&) { return fs::path("/"); }, unsafe},
        {"home", [](Scene&) { return fs::path("/home"); }, unsafe},
        {"home_with_slash", [](Scene&) { return fs::path("/home/"); }, unsafe},
        {"root_home", [](Scene&) { return fs::path("/root"); }, unsafe},
        {"usr", [](Scene&) { return fs::path("/usr"); }, unsafe},
        {"var", [](Scene&) { return fs::path("/var"); }, unsafe},
        {"etc_dotted", [](Scene&) { return fs::path("/etc/../etc"); }, dotted},
        {"a_users_home",
         [&](Scene& s) {
             // The same kind of configuration file gets "carries_our_header" planned further down,
             // so here the proof is present and the refusal comes from the folder being a home.
             put(s.tmp / home_of_ann / "config.toml", config_toml("127.0.0.1", 8000, s.tmp / home_of_ann));
             return s.tmp / home_of_ann;
         },
         unsafe},
        {"folder_holding_a_users_home", [&](Scene& s) { return s.tmp / "home"; }, unsafe},
        {"recorded_in_manifest_but_a_home",
         [&](Scene& s) {
             // A record in the manifest does not outweigh the home rule either. Were ownership
             // checked alone, this row would be planned and a person's home would be removed.
             write_manifest(s.install, s.tmp / home_of_ann, Answers());
             return s.tmp / home_of_ann;
         },
         unsafe},
        {"someone_elses_folder",
         [](Scene& s) {
             // A file called config.toml is no proof by its name: this one lacks the installer's
             // header line, and no manifest records the folder.
             put(s.tmp / "srv" / "photos" / "config.toml", "[server]\nport = 1\n");
             return s.tmp / "srv" / "photos";
         },
         unproven},
        {"empty_unrecorded_folder",
         [](Scene& s) {
             // Being empty does not make a folder the install's own. Nothing would be lost here,
             // but nothing ties the folder to the install.
             fs::create_directories(s.tmp / "srv" / "empty");
             return s.tmp / "srv" / "empty";
         },
         unproven},
        {"carries_our_header",
         [](Scene& s) {
             // The configuration file is the sole proof in this row, as no manifest is written.
             put(s.data / "config.toml", config_toml("127.0.0.1", 8000, s.data));
             return s.data;
         },
         planned},
        {"recorded_in_manifest",
         [](Scene& s) {
             // The opposite case to the one above: there is no config.toml, just a subfolder, so
             // the manifest has to be enough by itself.
             fs::create_directories(s.data / "logs");
             write_manifest(s.install, s.data, Answers());
             return s.data;
         },
         planned},
        {"recorded_through_a_link",
         [](Scene& s) {
             fs::create_directories(s.data);
             // The link leads to the very folder the manifest records. The path is refused all the
             // same, since the answer names the link and not the recorded folder.
             fs::create_directory_symlink(s.data, s.tmp / "data-link");
             write_manifest(s.install, s.data, Answers());
             return s.tmp / "data-link";
         },
         linked},
        {"missing_folder", [](Scene& s) { return s.tmp / "gone"; }, planned},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s;
        // Replaces the list of home folders, so the verdicts do not depend on the accounts of the
        // machine running the test. The Scene is captured by reference because its temporary
        // folder is part of the answer; both live until the end of the row.
        s.options.home_folders = [&s, home_of_ann] { return std::vector<fs::path>{"/root", s.tmp / home_of_ann}; };
        const fs::path data = row.setup(s);
        const std::string got = removal_verdict(s, data);
        switch (row.expected) {
            case planned:
                EXPECT_EQ(got, "(planned)");
                break;
            case unsafe:
                // rfind with position 0 gives 0 just when the text starts with the wanted words,
                // and npos otherwise. The rest of the message stays free to change.
                EXPECT_EQ(got.rfind("Not removing " + data.string() + ": it is a system or home folder", 0), 0u) << got;
                break;
            case unproven:
                EXPECT_EQ(got.rfind("Not removing " + data.string() + ": nothing shows it is this install's", 0), 0u)
                    << got;
                break;
            case dotted:
                // The path has to be quoted as it was given. For "/etc/../etc" a message about
                // "/etc" would fail here, so the check must look at the path before any tidying.
                EXPECT_EQ(got.rfind("the data folder " + data.string() + " holds the part \"..\"", 0), 0u) << got;
                break;
            case linked:
                // The link's path may stand anywhere in this message, so this is a search and not
                // a comparison of its start.
                EXPECT_NE(got.find(data.string() + " is a symbolic link"), std::string::npos) << got;
                break;
        }
        // Holds for planned rows as well as refused ones: making a plan must not run a command.
        EXPECT_TRUE(s.commands().empty());
    }
}

TEST(LinuxPlanChecks, KeepingTheDataNeedsNoProof) {
    Scene s;
    AnswersFields f;
    f.action = "uninstall";
    f.install_dir = s.install;
    // The same folder that is refused as a system folder when its removal is asked for. With
    // remove_data left unset the plan has to accept it, or an install with such a data folder
    // could not be uninstalled.
    f.data_dir = fs::path("/home");
    fs::create_directories(s.install / "app");
    EXPECT_NO_THROW(plan_of(s.b(), Answers(f)));
}

// An uninstall removes only what belongs to the folder it was pointed at; with nothing there it says so
// rather than taking away the system files of an install elsewhere and reporting success.
TEST(LinuxPlanChecks, AnUninstallNeedsAnInstallInItsFolder) {
    const std::string nothing = "There is no Orvane installation in ";
    struct Row {
        const char* name;
        std::function<void(Scene&)> setup;
        // Whether the files of the row count as a trace of this install. The field after it
        // defaults to false, so rows that say nothing about the data keep it.
        bool planned;
        bool remove_data = false;
    };
    // These two helpers take the install folder as a parameter, so a row can aim the same texts at
    // this install, at one elsewhere or at one nested inside it.
    auto exe = [](const fs::path& install) { return install / "app" / "orvane-core"; };
    auto copy = [](const fs::path& install) { return install / "orvane-installer"; };
    // Gives back a setup function for a later call. It captures by value because the install
    // parameter is gone by the time the row runs.
    auto wrapper_of = [=](const fs::path& install) {
        return [=](Scene& s) { put(s.b().bin_dir / "orvane", wrapper_script(exe(install), copy(install), install)); };
    };
    // The header line by itself, without any setting, has to be enough to prove the data folder is
    // the install's.
    const char* config = "# Written by the Orvane installer; every key is documented in config/example.toml.\n";
    const Row rows[] = {
        {"nothing_there", [](Scene&) {}, false},
        {"only_a_foreign_file", [](Scene& s) { put(s.install / "notes.txt"); }, false},
        {"unit_of_an_install_elsewhere",
         [](Scene& s) { put(s.b().unit_dir / "orvane.service", unit_text("/srv/other/app", "/srv/data")); }, false},
        {"manifest", [](Scene& s) { write_manifest(s.install, s.data, Answers()); }, true},
        {"half_copied_app", [](Scene& s) { put(s.install / "app" / "lib" / "x"); }, true},
        {"folder_gone_but_its_unit_stays",
         [](Scene& s) { put(s.b().unit_dir / "orvane.service", unit_text(s.install / "app", s.data)); }, true},
        // What a failed uninstall leaves once the program step has taken the manifest and the app folder.
        {"its_wrapper_stays", [&](Scene& s) { wrapper_of(s.install)(s); }, true},
        {"its_menu_entry_stays",
         [&](Scene& s) {
             put(s.b().applications_dir / "orvane.desktop",
                 desktop_entry(exe(s.install), false, copy(s.install), s.install));
         },
         true},
        {"its_tray_entry_stays",
         [&](Scene& s) { put(s.b().autostart_dir / "orvane-tray.desktop", desktop_entry(exe(s.install), true)); },
         true},
        {"its_uninstall_entry_stays",
         [&](Scene& s) {
             put(s.b().applications_dir / "orvane-uninstall.desktop",
                 uninstall_desktop_entry(copy(s.install), s.install));
         },
         true},
        {"its_updater_unit_stays",
         [&](Scene& s) {
             put(s.b().unit_dir / "orvane-update.service", update_helper::unit_text(exe(s.install), s.data));
         },
         true},
        {"its_path_unit_stays",
         [](Scene& s) { put(s.b().unit_dir / "orvane-update.path", update_helper::path_unit_text(s.install)); }, true},
        // A menu step that stopped before the icons keeps the record of their folders.
        {"its_icon_record_stays", [](Scene& s) { put(s.install / "icon-folders.json", "[]\n"); }, true},
        {"wrapper_of_an_install_elsewhere", [&](Scene& s) { wrapper_of("/srv/other")(s); }, false},
        {"wrapper_of_an_install_inside_it", [&](Scene& s) { wrapper_of(s.install / "inner")(s); }, false},
        {"unit_of_an_install_inside_it",
         [](Scene& s) { put(s.b().unit_dir / "orvane.service", unit_text(s.install / "inner" / "app", s.data)); },
         false},
        {"units_of_an_install_in_its_app_folder",
         [&](Scene& s) {
             // Here the app folder is treated as an install of its own, so the program named is
             // install/app/app/orvane-core. That path starts with this install's folder, and even
             // with its app folder, so a comparison by prefix would wrongly claim the units.
             put(s.b().unit_dir / "orvane-update.service", update_helper::unit_text(exe(s.install / "app"), s.data));
             put(s.b().unit_dir / "orvane-update.path", update_helper::path_unit_text(s.install / "app"));
         },
         false},
        {"a_link_to_a_wrapper_that_names_it",
         [&](Scene& s) {
             // The text is the one that "its_wrapper_stays" accepts as a regular file. Reached
             // through a link in the bin folder it must not count, so the check has to look at the
             // entry itself and not at what it leads to.
             put(s.tmp / "elsewhere", wrapper_script(exe(s.install), copy(s.install), s.install));
             fs::create_directories(s.b().bin_dir);
             fs::create_symlink(s.tmp / "elsewhere", s.b().bin_dir / "orvane");
         },
         false},
        // The data an uninstall kept, proven this install's by its configuration file.
        {"kept_data_removed", [=](Scene& s) { put(s.data / "config.toml", config); }, true, true},
        {"kept_data_without_remove_data", [=](Scene& s) { put(s.data / "config.toml", config); }, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new Scene for each row, as a unit or wrapper left by an earlier row would count as a
        // trace in a later one.
        Scene s;
        row.setup(s);
        AnswersFields f;
        f.action = "uninstall";
        f.install_dir = s.install;
        f.data_dir = s.data;
        // Decides the two kept-data rows, which have the same file on disk: with true there is
        // something left to remove and the plan is made, with false there is nothing to do and it
        // is refused.
        f.remove_data = row.remove_data;
        std::string got = "(planned)";
        try {
            plan_of(s.b(), Answers(f));
        } catch (const AnswersError& e) {
            got = e.what();
        }
        // The refusal must name the folder that was asked about and say that nothing was removed,
        // so a mistyped install folder shows at once.
        if (row.planned)
            EXPECT_EQ(got, "(planned)");
        else
            EXPECT_EQ(got.rfind(nothing + s.install.string() + ", so nothing was removed.", 0), 0u) << got;
        EXPECT_TRUE(s.commands().empty());
    }
}

TEST(LinuxPlanChecks, FoldersAUnitCannotHoldAreRefusedAtPlanTime) {
    struct Row {
        const char* name;
        // Written relative to the Scene's temporary folder. Each row spoils one of the two and
        // leaves the other ordinary, so the refusal can be put down to that one character.
        std::string install, data;
    };
    const Row rows[] = {
        {"line_break_in_install", "opt/or\nvane", "var/orvane"}, {"quote_in_install", "opt/or\"vane", "var/orvane"},
        {"backslash_in_install", "opt/or\\vane", "var/orvane"},  {"control_in_data", "opt/orvane", "var/or\x01vane"},
        {"line_break_in_data", "opt/orvane", "var/or\rvane"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scene s;
        AnswersFields f;
        f.install_dir = s.tmp / row.install;
        f.data_dir = s.tmp / row.data;
        f.payload = s.payload;
        EXPECT_THROW(plan_of(s.b(), Answers(f)), AnswersError);
        EXPECT_TRUE(s.commands().empty());
        // The refusal has to come before any folder is made, otherwise a bad answer would leave an
        // oddly named folder behind.
        EXPECT_FALSE(fs::exists(*f.install_dir));
    }
    Scene s;
    AnswersFields f;
    // The counterpart to the rows above: blanks and a percent sign can be held by a unit file, so
    // a check that refused them would be too strict.
    f.install_dir = s.tmp / "opt" / "or vane 100%";
    f.data_dir = s.tmp / "var" / "or vane";
    f.payload = s.payload;
    EXPECT_NO_THROW(plan_of(s.b(), Answers(f)));
}

TEST(LinuxPlanChecks, OnlyRealAccountsReachUsermod) {
    // Two ways of not being an account: "-G" would be read by usermod as an option, and "ghost" is
    // not known to the account lookup set below.
    for (const std::string name : {"-G", "ghost"}) {
        SCOPED_TRACE(name);
        Scene s;
        // "-G" is in the database here, so only its leading dash keeps it away.
        s.options.account_exists = [](const std::string& n) { return n == "ann" || n == "-G"; };
        AnswersFields f = {};
        f.user = name;
        // The names are filtered while the context is made, and the plan then works from that
        // context. The list is therefore empty before any step could put a name on a command line.
        const RunContext ctx = s.b().context(s.answers(f));
        auto steps = s.b().plan(ctx);
        EXPECT_TRUE(ctx.users.empty());
        // A dropped name must be reported, or the person would believe the account had been added
        // to the group.
        EXPECT_TRUE(s.logged_part("skipped the account name '" + name + "'"));
        // This step alone is performed, because it is the one that would call usermod, as the
        // second half of the test shows.
        for (auto& step : steps)
            if (step.key == "service_account") step.perform();
        // Word by word: the temporary folder's random name may hold "-G" as part of a path.
        for (const auto& call : s.exec.calls()) {
            EXPECT_NE(call.argv.front(), "usermod") << call.line();
            // Looks through whole arguments of each call, not just those of usermod, so the name
            // cannot slip in by way of another command.
            EXPECT_EQ(std::count(call.argv.begin(), call.argv.end(), name), 0) << call.line();
        }
    }

    // The accepted case. Without it the checks above would also pass if the step ignored every
    // name it was given.
    Scene ok;
    ok.options.account_exists = [](const std::string& name) { return name == "ann"; };
    AnswersFields g = {};
    g.user = "ann";
    const RunContext ctx = ok.b().context(ok.answers(g));
    auto planned = ok.b().plan(ctx);
    EXPECT_EQ(ctx.users, std::vector<std::string>{"ann"});
    for (auto& step : planned)
        if (step.key == "service_account") step.perform();
    const auto cmds = ok.commands();
    EXPECT_NE(std::find(cmds.begin(), cmds.end(), "usermod -aG orvane ann"), cmds.end());
}

}  // namespace
}  // namespace orvane::install::routine::testing
