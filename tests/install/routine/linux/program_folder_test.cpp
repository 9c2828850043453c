// The program folder root installs into: only root may change it or any folder on the way to it, and
// systemd must accept its path. Over made-up file statuses, then through the plan and the folders page.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "install/routine/linux/scene.hpp"
#include "orvane/install/routine/executor.hpp"
#include "orvane/install/routine/linux/program_folder.hpp"
#include "orvane/install/routine/rollback.hpp"
#include "orvane/text/text.hpp"
#include "support/refusal.hpp"

namespace orvane::install::routine::testing {
namespace {

using orvane::testing::refusal;

// Ids for the made-up tree. DAVE is the one id that the tree's user_name gives a name to; root and
// other ids have none there.
constexpr uid_t ROOT = 0, DAVE = 1000;

// A made-up tree of folders and links, each with its own owner and mode.
struct Tree {
    // Starts with the root folder, owned by root with mode 0755, as the walk judges that one too.
    // A path without an entry counts as missing, and adding an entry does not add the folders
    // above it.
    std::map<fs::path, FolderStat> entries{{"/", {ROOT, 0, S_IFDIR | 0755}}};
    // Where each link leads. A link needs an entry in both maps: lstat reports it from entries,
    // while read_link takes its target from here and throws for a path without one.
    std::map<fs::path, fs::path> links;
    // Paths whose status fails with an error. This is looked up before the entries, so a path
    // listed here fails even if it also has an entry.
    std::set<fs::path> unreadable;

    // Assigning replaces an earlier entry, so a row can change a folder of the standard tree, such
    // as "/" with mode 0777. Returning the tree lets calls be chained.
    Tree& dir(const fs::path& p, uid_t uid = ROOT, mode_t mode = 0755, gid_t gid = 0) {
        entries[p] = {uid, gid, static_cast<mode_t>(S_IFDIR | mode)};
        return *this;
    }
    Tree& link(const fs::path& p, const fs::path& target, uid_t uid = ROOT) {
        // Links carry mode 0777 here, as Linux reports them. Those bits give nobody a right to
        // change the link, so the walk must not take them for a folder others may write to; root's
        // own link to root's folder shows this below.
        entries[p] = {uid, 0, static_cast<mode_t>(S_IFLNK | 0777)};
        links[p] = target;
        return *this;
    }
    Tree& file(const fs::path& p) {
        entries[p] = {ROOT, 0, static_cast<mode_t>(S_IFREG | 0644)};
        return *this;
    }

    // The lambdas hold a pointer to this tree and read it at each call. The tree must outlive
    // them, and entries changed later are seen.
    TrustDeps deps() const {
        TrustDeps d;
        d.lstat = [this](const fs::path& p) -> std::optional<FolderStat> {
            // A failed status is thrown, while a missing path gives an empty result. The walk has
            // to keep these apart, as the first ends in Doubt::unreadable and the second is a
            // doubt just for a program about to start.
            if (unreadable.count(p)) throw std::system_error(EIO, std::generic_category(), p.string());
            auto it = entries.find(p);
            if (it == entries.end()) return std::nullopt;
            return it->second;
        };
        d.read_link = [this](const fs::path& p) { return links.at(p); };
        // An id without a name has to be possible, since the refusal then falls back to the
        // number, as for id 1234 below.
        d.user_name = [](uid_t uid) -> std::optional<std::string> {
            if (uid == DAVE) return "dave";
            return std::nullopt;
        };
        return d;
    }
};

// The base most tests start from: root's folders, a shared /tmp with the sticky bit, and one home
// that belongs to another user. A test adds just what its own case needs.
Tree standard() {
    Tree t;
    t.dir("/opt").dir("/home").dir("/srv").dir("/tmp", ROOT, 01777).dir("/home/dave", DAVE, 0755);
    return t;
}

// The walk found `folder` for doubting `why`, or nothing when no folder is given.
void expect_found(const std::optional<Untrusted>& found, const char* name, const std::optional<fs::path>& folder,
                  Doubt why) {
    // With no folder expected the reason is ignored, so rows without a finding may leave it at its
    // default. The text after EXPECT_FALSE is evaluated on failure alone, so an empty result is
    // not read.
    if (!folder) {
        EXPECT_FALSE(found) << name << ": " << found->folder;
        return;
    }
    // Must stop here on failure, as the lines below read the finding. It leaves this helper and
    // not the calling test, so the remaining rows still run.
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->folder, *folder) << name;
    EXPECT_EQ(found->why, why) << name;
}

TEST(ProgramFolderTrust, Table) {
    struct Case {
        const char* name;
        std::function<void(Tree&)> setup;
        fs::path path;
        std::optional<fs::path> folder;
        // Used by the rows that name no doubt: ownership is the usual reason in this table.
        Doubt why = Doubt::owner;
    } cases[] = {
        {"a new folder under /opt", [](Tree&) {}, "/opt/orvane", std::nullopt},
        {"a blank in the name", [](Tree& t) { t.dir("/opt/My Orvane"); }, "/opt/My Orvane", std::nullopt},
        {"a folder root made in a home area", [](Tree& t) { t.dir("/home/orvane"); }, "/home/orvane/app", std::nullopt},
        {"under a user's home", [](Tree&) {}, "/home/dave/orv", fs::path("/home/dave")},
        {"a user's folder is refused wherever it lies", [](Tree& t) { t.dir("/opt/orv", DAVE); }, "/opt/orv",
         fs::path("/opt/orv")},
        {"deeper below a folder another user owns", [](Tree& t) { t.dir("/srv/team", DAVE).dir("/srv/team/apps"); },
         "/srv/team/apps/orv", fs::path("/srv/team")},
        {"under a 0777 folder without the sticky bit", [](Tree& t) { t.dir("/srv/drop", ROOT, 0777); }, "/srv/drop/orv",
         fs::path("/srv/drop"), Doubt::writable},
        {"under a group-writable folder", [](Tree& t) { t.dir("/srv/staff", ROOT, 02775, 50); }, "/srv/staff/orv",
         fs::path("/srv/staff"), Doubt::writable},
        {"a sticky folder everyone may write to (/tmp)", [](Tree&) {}, "/tmp/orv", std::nullopt},
        {"the root folder itself", [](Tree& t) { t.dir("/", ROOT, 0777); }, "/opt/orvane", fs::path("/"),
         Doubt::writable},
        {"a link another user owns, even to a safe folder",
         [](Tree& t) { t.dir("/tmp/x").link("/tmp/x/orv", "/opt/orvane", DAVE); }, "/tmp/x/orv",
         fs::path("/tmp/x/orv")},
        {"root's link into a user's home: the folder it leads to",
         [](Tree& t) { t.link("/opt/orv", "/home/dave/real"); }, "/opt/orv", fs::path("/home/dave")},
        {"a relative link with .. is followed from where it stands",
         [](Tree& t) { t.dir("/srv/a").link("/srv/a/b", "../../home/dave/x"); }, "/srv/a/b/orv",
         fs::path("/home/dave")},
        {"a chain through a user's link is refused at that link",
         [](Tree& t) {
             // The walk goes from root's link /opt/orv to /var/tmp/hop, which belongs to Dave and
             // leads on to /opt/real. The sticky /var/tmp passes under the default rule, so the
             // link is the first thing found: its owner may point it elsewhere at any time.
             t.dir("/var").dir("/var/tmp", ROOT, 01777);
             t.link("/opt/orv", "/var/tmp/hop").link("/var/tmp/hop", "/opt/real", DAVE);
         },
         "/opt/orv/app", fs::path("/var/tmp/hop")},
        {"root's links to root's folders", [](Tree& t) { t.dir("/srv/real").link("/opt/orv", "/srv/real"); },
         "/opt/orv", std::nullopt},
        {".. in the path goes up from the real folder",
         [](Tree& t) { t.dir("/srv/real").link("/opt/l", "/home/dave"); }, "/opt/l/../orv", fs::path("/home/dave")},
        {"a file in the way is left to the folder check", [](Tree& t) { t.file("/opt/orv"); }, "/opt/orv/app",
         std::nullopt},
        {"a link loop claims nothing", [](Tree& t) { t.link("/opt/a", "/opt/b").link("/opt/b", "/opt/a"); },
         "/opt/a/orv", std::nullopt},
        {"a status that cannot be read promises nothing", [](Tree& t) { t.unreadable.insert("/srv/nfs"); },
         "/srv/nfs/orv", fs::path("/srv/nfs"), Doubt::unreadable},
        {"a program others may write to, sticky bit or not",
         [](Tree& t) {
             // Mode 01757 has the sticky bit and lets others write. On a folder that bit stops
             // people removing each other's files, but on a program it does not stop anyone
             // writing to it, so it must not excuse the mode here.
             t.dir("/opt/orv").entries["/opt/orv/inst"] = {ROOT, 0, S_IFREG | 01757};
         },
         "/opt/orv/inst", fs::path("/opt/orv/inst"), Doubt::writable},
        {"a program another user owns",
         [](Tree& t) {
             // Mode 0755 lets nobody but the owner write, so ownership is the one thing wrong. The
             // owner can change the file, or its mode, whenever he likes.
             t.dir("/opt/orv").entries["/opt/orv/inst"] = {DAVE, 0, S_IFREG | 0755};
         },
         "/opt/orv/inst", fs::path("/opt/orv/inst")},
    };
    for (const auto& c : cases) {
        // Built anew for each row, since setups replace entries and one row's open folder would
        // otherwise be found by the next.
        Tree t = standard();
        c.setup(t);
        expect_found(untrusted_folder(c.path, t.deps()), c.name, c.folder, c.why);
    }
}

// A folder to install into is refused below any folder others may write to, sticky or not: the sticky bit
// keeps them from removing root's folder, not the system's clean-ups, after which anyone may make it again.
// A program about to start is refused when a part of its path is not there. Each rule on its own.
TEST(ProgramFolderTrust, TheRules) {
    struct Case {
        const char* name;
        std::function<void(Tree&)> setup;
        fs::path path;
        // INSTALL_RULE refuses sticky folders that others may write to but accepts missing parts,
        // as the install will make them. START_RULE refuses missing parts, because a path that is
        // not there can be filled by somebody else.
        TrustRule rule;
        std::optional<fs::path> folder;
        // Differs from the table above, where owner is the default: the install rows here are
        // about folders others may write to, and the start rows name Doubt::missing themselves.
        Doubt why = Doubt::writable;
    } cases[] = {
        {"to install into below /tmp", [](Tree&) {}, "/tmp/inst", INSTALL_RULE, fs::path("/tmp")},
        {"below /var/tmp", [](Tree& t) { t.dir("/var").dir("/var/tmp", ROOT, 01777); }, "/var/tmp/inst", INSTALL_RULE,
         fs::path("/var/tmp")},
        {"below /dev/shm, deeper", [](Tree& t) { t.dir("/dev").dir("/dev/shm", ROOT, 01777); }, "/dev/shm/a/inst",
         INSTALL_RULE, fs::path("/dev/shm")},
        {"below a sticky folder its group may write to", [](Tree& t) { t.dir("/srv/team", ROOT, 01770, 50); },
         "/srv/team/inst", INSTALL_RULE, fs::path("/srv/team")},
        {"root's link into /tmp", [](Tree& t) { t.dir("/tmp/real").link("/opt/orv", "/tmp/real"); }, "/opt/orv",
         INSTALL_RULE, fs::path("/tmp")},
        {"a missing program folder to install into", [](Tree&) {}, "/opt/new/inst", INSTALL_RULE, std::nullopt},
        {"a sticky folder root alone may write to", [](Tree& t) { t.dir("/srv/s", ROOT, 01755); }, "/srv/s/inst",
         INSTALL_RULE, std::nullopt},
        {"to start: the program folder is gone", [](Tree&) {}, "/opt/inst/orvane-installer", START_RULE,
         fs::path("/opt/inst"), Doubt::missing},
        {"to start: the program is gone", [](Tree& t) { t.dir("/opt/inst"); }, "/opt/inst/orvane-installer", START_RULE,
         fs::path("/opt/inst/orvane-installer"), Doubt::missing},
        {"to start: a link to nothing", [](Tree& t) { t.link("/opt/inst", "/srv/gone"); }, "/opt/inst/orvane-installer",
         START_RULE, fs::path("/srv/gone"), Doubt::missing},
        {"to start: gone from /tmp", [](Tree&) {}, "/tmp/inst/app/orvane-core", START_RULE, fs::path("/tmp/inst"),
         Doubt::missing},
        {"to start: all there", [](Tree& t) { t.dir("/opt/inst").file("/opt/inst/orvane-installer"); },
         "/opt/inst/orvane-installer", START_RULE, std::nullopt},
    };
    for (const auto& c : cases) {
        Tree t = standard();
        c.setup(t);
        // The rule is passed on here, while the first table leaves it to the default. In the row
        // with the link to nothing, the finding is the place the link leads to and not the link.
        expect_found(untrusted_folder(c.path, t.deps(), c.rule), c.name, c.folder, c.why);
    }
    // The walk judges only what is there unless told otherwise: a data folder's or a record's readers.
    EXPECT_FALSE(untrusted_folder("/tmp/inst/orvane-installer", standard().deps()));
}

// Below a shared sticky folder the refusal does not tell root to take it from everyone.
TEST(ProgramFolderTrust, ASharedStickyFolderIsLeftForAnotherFolder) {
    Tree t = standard();
    // The manifest marks /tmp/inst as holding an install, while /tmp/new is not there at all. The
    // two therefore get different messages about the same shared folder.
    t.dir("/tmp/inst").file("/tmp/inst/install.json");
    const std::string reason = orvane::t("installer.routine.folder_doubt.shared", {{"folder", "/tmp"}});
    // Nothing is installed in /tmp/new, so the message gives just the reason and no command to
    // mend it.
    EXPECT_EQ(
        program_trust_problem("/tmp/new", t.deps()),
        orvane::t("installer.routine.folder_others_change",
                  {{"what", orvane::t("installer.folders.what_program")}, {"path", "/tmp/new"}, {"reason", reason}}));
    const auto installed = program_trust_problem("/tmp/inst", t.deps());
    ASSERT_TRUE(installed);
    // An installed folder normally gets a chown or chmod command. Closing /tmp to others would
    // break it for everyone, so the advice here must be the one about another folder.
    EXPECT_NE(installed->find(orvane::t("installer.routine.folder_mend.elsewhere")), std::string::npos) << *installed;
    EXPECT_EQ(installed->find("chmod"), std::string::npos) << *installed;
}

TEST(ProgramFolderTrust, TheRefusalNamesTheFolderAndItsOwner) {
    Tree t = standard();
    // One folder for each of two more wordings: a root folder open to everyone, and one whose
    // owner has an id without a name.
    t.dir("/srv/drop", ROOT, 0777).dir("/srv/other", 1234);
    const auto home = program_trust_problem("/home/dave/orv", t.deps());
    ASSERT_TRUE(home);
    // Compares the whole text, so the folder asked about and the folder at fault have to stand in
    // their own places: /home/dave/orv is what was asked for, /home/dave is why it is refused.
    EXPECT_EQ(*home, orvane::t("installer.routine.folder_others_change",
                               {{"what", orvane::t("installer.folders.what_program")},
                                {"path", "/home/dave/orv"},
                                {"reason", orvane::t("installer.routine.folder_doubt.owner",
                                                     {{"folder", "/home/dave"}, {"owner", "dave (1000)"}})}}));
    EXPECT_EQ(home->rfind("the program folder /home/dave/orv ", 0), 0u) << "the folders page reads the field from it";
    const auto other = program_trust_problem("/srv/other/orv", t.deps());
    // The number replaces the name when the lookup finds none, so the reader can still tell whose
    // folder it is.
    EXPECT_NE(other->find("/srv/other belongs to the user with id 1234"), std::string::npos) << *other;
    const auto drop = program_trust_problem("/srv/drop/orv", t.deps());
    EXPECT_NE(drop->find("/srv/drop may be written to by its group or by every user"), std::string::npos) << *drop;
    EXPECT_FALSE(program_trust_problem("/opt/My Orvane", t.deps()));
}

// A folder that holds an install is not chosen again: the refusal says what makes it root's alone.
TEST(ProgramFolderTrust, AnInstalledFolderIsMendedNotChosenAgain) {
    Tree t = standard();
    // Mode 0755 with a foreign owner: giving the folder back to root is enough, and no chmod is
    // wanted.
    t.dir("/opt/orvane", DAVE).file("/opt/orvane/install.json");
    // Two faults in one folder, as mode 0775 also lets the group write. The reason names the owner
    // alone, but the command has to mend both, or the next check would refuse the folder again.
    t.dir("/srv/orvane", DAVE, 0775).file("/srv/orvane/install.json");
    // The install folder itself is fine and the one above it is open. Reason and command must name
    // /opt/shared, since changing /opt/shared/orvane would not help.
    t.dir("/opt/shared", ROOT, 0777).dir("/opt/shared/orvane").file("/opt/shared/orvane/install.json");
    struct Case {
        fs::path install;
        std::string reason, command;
    } cases[] = {
        {"/opt/orvane",
         orvane::t("installer.routine.folder_doubt.owner", {{"folder", "/opt/orvane"}, {"owner", "dave (1000)"}}),
         "chown root:root /opt/orvane"},
        {"/srv/orvane",
         orvane::t("installer.routine.folder_doubt.owner", {{"folder", "/srv/orvane"}, {"owner", "dave (1000)"}}),
         "chown root:root /srv/orvane && chmod go-w /srv/orvane"},
        {"/opt/shared/orvane", orvane::t("installer.routine.folder_doubt.writable", {{"folder", "/opt/shared"}}),
         "chmod go-w /opt/shared"},
    };
    for (const auto& c : cases) {
        const auto problem = program_trust_problem(c.install, t.deps());
        ASSERT_TRUE(problem) << c.install;
        EXPECT_EQ(*problem,
                  orvane::t("installer.routine.folder_others_change_installed",
                            {{"what", orvane::t("installer.folders.what_program")},
                             {"path", c.install.string()},
                             {"reason", c.reason},
                             {"mend", orvane::t("installer.routine.folder_mend.command", {{"command", c.command}})}}));
        // The message for a new folder may suggest choosing another one. For an existing install
        // that would leave the old one behind, so the word must not appear.
        EXPECT_EQ(problem->find("Choose"), std::string::npos) << *problem;
    }
}

TEST(ProgramFolderTrust, TheMendOfEachDoubt) {
    struct Case {
        const char* name;
        // Built by hand as folder, doubt, owner and mode, so the advice is tested without a walk
        // through a tree.
        Untrusted found;
        // The command follows from type, owner and mode. A link gets chown -h, which changes the
        // link and not its target. Mode 0757 has a write bit for others (0757 & 022 = 02), so
        // chmod is added; 0755 has none. Mode 01777 has both, but the sticky bit keeps chmod out.
        // Paths with a blank or quote are quoted for the shell, a single quote becoming '"'"'.
        std::string want;
    } cases[] = {
        {"a folder given away", {"/opt/orvane", Doubt::owner, DAVE, S_IFDIR | 0755}, "chown root:root /opt/orvane"},
        {"a link given away", {"/opt/orvane", Doubt::owner, DAVE, S_IFLNK | 0777}, "chown -h root:root /opt/orvane"},
        {"given away and others may write",
         {"/opt/o v", Doubt::owner, DAVE, S_IFDIR | 0757},
         "chown root:root '/opt/o v' && chmod go-w '/opt/o v'"},
        {"given away, sticky", {"/srv/drop", Doubt::owner, DAVE, S_IFDIR | 01777}, "chown root:root /srv/drop"},
        {"others may write", {"/srv/it's", Doubt::writable, ROOT, S_IFDIR | 0777}, "chmod go-w '/srv/it'\"'\"'s'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mend_text(c.found), orvane::t("installer.routine.folder_mend.command", {{"command", c.want}}))
            << c.name;
    // A status that could not be read has no owner or mode to work from, so the two zeros carry no
    // meaning and the advice is a sentence naming the folder instead of a command.
    EXPECT_EQ(mend_text({"/srv/nfs", Doubt::unreadable, 0, 0}),
              orvane::t("installer.routine.folder_mend.unreadable", {{"folder", "/srv/nfs"}}));
}

// The kept installer's start: the program, its folder and every folder above.
TEST(ProgramFolderTrust, AKeptInstallerOthersCouldChangeIsNotStarted) {
    Tree t = standard();
    t.dir("/opt/orvane", DAVE);
    // The program itself is root's and closed to others. What is wrong is the folder around it,
    // whose owner could replace the file with another of the same name.
    t.entries["/opt/orvane/orvane-installer"] = {ROOT, 0, S_IFREG | 0755};
    const auto problem = untrusted_program_problem("/opt/orvane/orvane-installer", t.deps());
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, orvane::t("installer.routine.untrusted_program",
                                  {{"program", "/opt/orvane/orvane-installer"},
                                   {"reason", orvane::t("installer.routine.folder_doubt.owner",
                                                        {{"folder", "/opt/orvane"}, {"owner", "dave (1000)"}})},
                                   {"mend", orvane::t("installer.routine.folder_mend.command",
                                                      {{"command", "chown root:root /opt/orvane"}})}}));
    // Only the copy an install keeps is judged at its start: a download folder of the person is theirs.
    EXPECT_FALSE(kept_installer_problem("/opt/orvane/orvane-installer", t.deps()));
    // The manifest beside the program is what makes it a kept copy. The same call that found
    // nothing a moment ago must now give the same refusal as the direct check.
    t.file("/opt/orvane/install.json");
    EXPECT_EQ(kept_installer_problem("/opt/orvane/orvane-installer", t.deps()), problem);
    // Replaces Dave's entry with root's and mode 0755, which is what the advised command would do.
    // Both checks have to clear then, so following the advice really helps.
    t.dir("/opt/orvane");
    EXPECT_FALSE(untrusted_program_problem("/opt/orvane/orvane-installer", t.deps()));
    EXPECT_FALSE(kept_installer_problem("/opt/orvane/orvane-installer", t.deps()));
}

// A kept installer whose folder is gone by its start (moved away, or removed by a clean-up and made again):
// no manifest shows it was a kept copy, and the refusal names the part that is not there.
TEST(ProgramFolderTrust, AProgramWhosePathLeadsNowhereIsNotStarted) {
    const std::string missing =
        orvane::t("installer.routine.missing_program",
                  {{"program", "/opt/orvane/orvane-installer"},
                   {"reason", orvane::t("installer.routine.folder_doubt.missing", {{"folder", "/opt/orvane"}})},
                   {"mend", orvane::t("installer.routine.folder_mend.missing")}});
    // The standard tree has /opt but not /opt/orvane. The folder is the first part that is absent,
    // so the message names it and not the program below it.
    Tree t = standard();
    EXPECT_EQ(kept_installer_problem("/opt/orvane/orvane-installer", t.deps()), missing);
    EXPECT_EQ(untrusted_program_problem("/opt/orvane/orvane-installer", t.deps()), missing);
    // A download folder of the person's own is not judged, even when the file has gone from it.
    EXPECT_FALSE(kept_installer_problem("/home/dave/Downloads/orvane-installer", t.deps()));
}

TEST(UnitCharacters, WhatSystemdRefusesInTheProgramPathIsNamed) {
    struct Case {
        std::string path;
        // How the refusal names the character, or empty when the path is accepted. Printable ones
        // are shown as they are, control characters by code point, and broken UTF-8 by its byte.
        std::optional<std::string> named;
    } cases[] = {
        {"/opt/it's", "a single quote (')"},
        {"/opt/say \"hi\"", "a double quote (\")"},
        {"/opt/back\\slash", "a backslash (\\)"},
        {"/opt/a\tb", "a tab (U+0009)"},
        {"/opt/bell\x07", "a control character (U+0007)"},
        {"/opt/esc\x1b[0m", "a control character (U+001B)"},
        {"/opt/del\x7f", "a delete character (U+007F)"},
        {"/opt/bad\xff", "the byte 0xFF, which is not UTF-8"},
        {"/opt/half\xc3", "the byte 0xC3, which is not UTF-8"},
        {"/opt/My Orvane", std::nullopt},
        {"/opt/100% Orvane", std::nullopt},
        {"/opt/Orvane \xc3\xa9t\xc3\xa9", std::nullopt},
    };
    // True applies the stricter rule for the program path. The byte 0xFF cannot occur in UTF-8,
    // and 0xC3 opens a two-byte sequence that ends too early in "half"; followed by 0xA9 it is a
    // whole letter and passes.
    for (const auto& c : cases) EXPECT_EQ(refused_character(c.path, true), c.named) << c.path;
    // The data folder is a quoted value of the unit: only what systemd refuses on any line counts.
    EXPECT_FALSE(refused_character("/srv/it's \"a\\b\"\t", false));
    // Quoting does not help here: text that is not UTF-8 is refused on any line, so the looser
    // rule for the data folder keeps this check.
    EXPECT_EQ(refused_character("/srv/bad\xff", false), "the byte 0xFF, which is not UTF-8");
}

TEST(UnitCharacters, TheRefusalShowsThePathReadably) {
    // The message shows the path in single quotes with the tab written as a backslash and a t, so
    // an invisible character can be seen on a terminal.
    const auto tab = unit_character_problem("/opt/a\tb", "/var/lib/orvane");
    ASSERT_TRUE(tab);
    EXPECT_EQ(*tab, orvane::t("installer.routine.folder_unit_character",
                              {{"what", orvane::t("installer.folders.what_program")},
                               {"path", "'/opt/a\\tb'"},
                               {"character", "a tab (U+0009)"}}));
    // The program folder is fine here, so the message has to start with the words for the data
    // folder. Just the start is compared, with the bad byte written as \xff.
    const auto data = unit_character_problem("/opt/orvane", "/srv/bad\xff");
    ASSERT_TRUE(data);
    EXPECT_EQ(data->rfind(orvane::t("installer.folders.what_data") + " '/srv/bad\\xff' holds the byte 0xFF", 0), 0u)
        << *data;
    // The single quote stands in the data folder, where it is allowed. The same character in the
    // program folder is refused, so swapping the two arguments would fail this line.
    EXPECT_FALSE(unit_character_problem("/opt/My Orvane", "/srv/it's data"));
}

// A scene whose file statuses show chosen folders as another user's or as writable by everyone.
struct Refusals : Scene {
    // Statuses that replace the real ones for exact paths; folders below a planted one are not
    // affected. It can be filled at any time, even between two steps of a run, because the lookup
    // reads it at each call.
    std::map<fs::path, FolderStat> planted;
    Refusals() {
        options.trust.lstat = [this](const fs::path& p) -> std::optional<FolderStat> {
            if (auto it = planted.find(p); it != planted.end()) return it->second;
            return stand_in_lstat(p);
        };
        // Each id gets the same name, so the expected texts do not depend on the id of the user
        // running the tests.
        options.trust.user_name = [](uid_t) { return std::optional<std::string>("dave"); };
    }
    // A snapshot of the places where a run could make something. Taken before and after, two equal
    // maps show that a refused run left no trace there.
    std::map<fs::path, std::string> system_tree() {
        return tree_of({sys, tmp / "opt", tmp / "var", tmp / "home", tmp / "srv", tmp / "drop"});
    }
};

TEST(ProgramFolderRefusal, RefusedBeforeAnyStepWithTheFolderOrCharacterNamed) {
    // An id that differs from that of the user running the tests. Giving a real folder away would
    // need root, so the foreign owner exists in the planted statuses only.
    const uid_t other = ::geteuid() + 1000;
    struct Case {
        const char* name;
        std::function<fs::path(Refusals&)> setup;  // gives the program folder
        std::string named;
    } cases[] = {
        {"under a user's home",
         [&](Refusals& s) {
             fs::create_directories(s.tmp / "home" / "dave");
             s.planted[s.tmp / "home" / "dave"] = {other, other, S_IFDIR | 0755};
             return s.tmp / "home" / "dave" / "orv";
         },
         "home/dave belongs to dave"},
        {"under a 0777 folder without the sticky bit",
         [&](Refusals& s) {
             fs::create_directories(s.tmp / "drop");
             // This mode is set on the real folder and not planted. Setting it afterwards also
             // avoids the umask, which could have taken bits away when the folder was made.
             fs::permissions(s.tmp / "drop", fs::perms::all);
             return s.tmp / "drop" / "orv";
         },
         "drop may be written to by its group or by every user"},
        {"under a folder another user owns",
         [&](Refusals& s) {
             fs::create_directories(s.tmp / "srv" / "team" / "apps");
             // The planted folder lies two levels above the program folder, so the walk has to go
             // on past the ordinary "apps" to find it.
             s.planted[s.tmp / "srv" / "team"] = {other, other, S_IFDIR | 0755};
             return s.tmp / "srv" / "team" / "apps" / "orv";
         },
         "srv/team belongs to dave"},
        {"under a sticky folder everyone may write to, as /tmp or /var/tmp",
         [&](Refusals& s) {
             fs::create_directories(s.tmp / "drop");
             // The one difference from the earlier "drop" row is the sticky bit, and it changes
             // the wording: "by other users" in place of "by its group or by every user".
             fs::permissions(s.tmp / "drop", fs::perms::all | fs::perms::sticky_bit);
             return s.tmp / "drop" / "inst";
         },
         "drop may be written to by other users"},
        {"a single quote", [](Refusals& s) { return s.tmp / "opt" / "it's"; }, "holds a single quote (')"},
        {"a tab", [](Refusals& s) { return s.tmp / "opt" / "a\tb"; }, "holds a tab (U+0009)"},
        {"a backslash", [](Refusals& s) { return s.tmp / "opt" / "back\\slash"; }, "holds a backslash (\\)"},
    };
    for (const auto& c : cases) {
        Refusals s;
        const fs::path install = c.setup(s);
        // Taken after the setup, so the folders the row made itself are part of both snapshots.
        const auto before = s.system_tree();
        AnswersFields f;
        f.accept_licence = true;
        f.install_dir = install;
        const Answers a = s.answers(f);
        const std::string got = refusal([&] { plan_of(s.b(), a); });
        EXPECT_NE(got.find(c.named), std::string::npos) << c.name << ": " << got;
        EXPECT_EQ(got.rfind(orvane::t("installer.folders.what_program"), 0), 0u) << c.name << ": " << got;
        // The page and the plan must give the same text, or a person could pass the page and be
        // stopped later with a different explanation.
        EXPECT_EQ(s.b().folder_refusal(Folders{install, s.data}), got) << c.name << ": the folders page says the same";
        // A whole run with the same answers has to end as bad answers and not as a failed run,
        // which shows that it stopped before the steps.
        EXPECT_EQ(routine::run(a, s.b(), *s.log, RunOptions{}).code, EXIT_BAD_ANSWERS) << c.name;
        EXPECT_TRUE(s.commands().empty()) << c.name;
        EXPECT_EQ(s.system_tree(), before) << c.name << ": nothing made";
    }
}

TEST(ProgramFolderRefusal, AFolderWithABlankStillInstalls) {
    Refusals s;
    AnswersFields f;
    f.accept_licence = true;
    f.install_dir = s.tmp / "opt" / "My Orvane";
    // A blank is accepted by the folders page as well as by the plan, so the two agree on good
    // folders too.
    EXPECT_FALSE(s.b().folder_refusal(Folders{*f.install_dir, s.data}));
    EXPECT_FALSE(plan_of(s.b(), s.answers(f)).empty());
}

// A folder above the program folder opened to everyone (sticky, as /tmp) after the plan's check, and what a
// user may then do there before the copy: make the program folder (or one above it) first, or put a link
// at its name. The copy step then refuses as the plan now would, copies nothing into it and its rollback
// leaves it as the user made it.
TEST(ProgramFolderRace, AFolderMadeAfterThePlanCheckFailsTheCopyStep) {
    const uid_t other = ::geteuid() + 1000;
    struct Case {
        const char* name;
        fs::path install;  // below the shared folder
        // Relative to the shared folder. For "mid/orv" it is the missing parent, so the copy step
        // has to look at each part it was going to make and not just at the last one.
        fs::path planted;  // what the user makes, below the shared folder; empty: nothing
        bool link = false;
        std::string named;
    } cases[] = {
        {"the program folder", "orv", "orv", false, "shared may be written to by other users"},
        {"a missing folder above it", "mid/orv", "mid", false, "shared may be written to by other users"},
        {"a link at the program folder's name", "orv", "orv", true, "shared may be written to by other users"},
        {"a link at a missing folder above it", "mid/orv", "mid", true, "shared may be written to by other users"},
        {"nothing planted", "mid/orv", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Refusals s;
        // The target is where a planted link leads. It is part of the snapshots, so anything
        // copied through the link would show.
        const fs::path shared = s.tmp / "shared", target = s.tmp / "srv" / "elsewhere";
        fs::create_directories(shared);
        fs::create_directories(target);
        AnswersFields f;
        f.accept_licence = true;
        f.install_dir = shared / c.install;
        const Answers a = s.answers(f);
        // The plan has to be made while the shared folder is still closed to others. Opening it
        // earlier would have the plan refuse, and the copy step's own check would not be reached.
        auto run = planned_run(s.b(), a);
        ASSERT_TRUE(run.undo);

        const fs::path planted = shared / c.planted;
        if (!c.planted.empty()) {
            fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
            if (c.link)
                fs::create_directory_symlink(target, planted);
            else
                fs::create_directory(planted);
            // The test's own user made the entry on disk, so its status is planted to show the
            // other owner. The type has to match what was really made, link or folder.
            s.planted[planted] = {other, other, static_cast<mode_t>((c.link ? S_IFLNK : S_IFDIR) | 0755)};
        }
        // Taken after the planting, so equal snapshots later mean that what the user made is still
        // there and unchanged.
        const auto before = tree_of({shared, target});

        std::vector<rollback::RanStep> ran;
        std::optional<std::string> failed;
        for (auto& step : run.steps) {
            // Recorded before it is performed, so a step that throws is in the list too. The
            // rollback is then told about the copy step although it failed.
            ran.push_back({step.key, step.title});
            try {
                step.perform();
            } catch (const std::exception& e) {
                failed = e.what();
                break;
            }
            // The steps after the copy are not needed: the rows are about whether the copy itself
            // goes through.
            if (step.key == "copy_files") break;
        }
        // Shows that it was the copy step that stopped the loop. A failure in an earlier step
        // would otherwise look like the refusal wanted here.
        ASSERT_EQ(ran.back().key, "copy_files");
        if (c.planted.empty()) {
            EXPECT_FALSE(failed) << *failed;
            EXPECT_TRUE(fs::exists(*f.install_dir / "app" / std::string(APP_EXE)));
            // 022 covers the write bits of group and others, so 0755 & 022 is 0 while 0775 would
            // leave 020. The parent the step made itself has to pass the same check as the folders
            // above it.
            EXPECT_EQ(file_mode(shared / "mid") & 022, 0u) << "made writable by root alone";
            // Nothing failed in this row, so there is no refusal to compare and nothing to roll
            // back.
            continue;
        }
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->find(c.named), std::string::npos) << *failed;
        // Asked again now that the folder is open, the page's check must give the very text the
        // step failed with.
        EXPECT_EQ(*failed, s.b().folder_refusal(Folders{*f.install_dir, s.data})) << "the plan's own refusal";
        EXPECT_EQ(tree_of({shared, target}), before) << "nothing copied into the user's folder";

        // An empty result means nothing was left undone. The step refused before copying, so its
        // undo has nothing to take back and must not remove the folder just because it carries the
        // install's name.
        EXPECT_TRUE(rollback::rollback(*run.undo, ran, *s.log).empty());
        run.undo->finish(false);
        EXPECT_EQ(tree_of({shared, target}), before) << "the rollback leaves the user's folder alone";
        // Neither check follows a link, so a planted link that had been replaced by a folder, or
        // the other way round, would be noticed.
        EXPECT_TRUE(c.link ? fs::is_symlink(planted) : fs::is_directory(fs::symlink_status(planted)));
    }
}

// The program folder becomes another user's while the run goes on (an administrator's chown, here at the
// failing restart). The copy's undo then leaves the folder alone, so what the run put there stays: the
// roll-back warns naming it and says the run was not undone, for a fresh install and for an upgrade.
TEST(ProgramFolderRace, AnUndoSkippedForAFolderThatBecameAnotherUsersIsNotUndone) {
    const uid_t other = ::geteuid() + 1000;
    for (const bool upgrade : {false, true}) {
        SCOPED_TRACE(upgrade ? "upgrade" : "install");
        Refusals s;
        s.options.installer_src = s.tmp / "dist" / "orvane-installer";
        put(*s.options.installer_src, "installer", 0755);
        AnswersFields f{.accept_licence = true, .tray = false};
        f.install_dir = s.tmp / "srv" / "p" / "orvane";
        if (upgrade) {
            // systemctl is-active gives 3 for a unit that is not running, so the install that
            // prepares the upgrade finds no running service.
            s.exec.on({"systemctl", "is-active", "--quiet", "orvane.service"}).returns(3);
            // The upgrade needs a finished install to start from. It has to run before the failing
            // restart below is set up, or it would fail as well.
            ASSERT_EQ(routine::run(s.answers(f), s.b(), *s.log, RunOptions{}).code, EXIT_OK);
            f.action = "upgrade";
        }
        const fs::path install = *f.install_dir, app = install / "app";
        // The restart comes after the copy, so the new program is already in place when the owner
        // changes. Exit code 1 then fails the run and starts the rollback, which meets a folder
        // that is no longer root's.
        s.exec.on({"systemctl", "restart", "orvane.service"}).respond([&](const orvane::testing::Call&, FakeExec&) {
            s.planted[install] = {other, other, S_IFDIR | 0755};
            return orvane::platform::CommandResult{1, "", "refused"};
        });
        // Drops the lines of the preparing install, so the checks on the log below see this run
        // alone.
        s.echoed.clear();
        ASSERT_EQ(routine::run(s.answers(f), s.b(), *s.log, RunOptions{}).code, EXIT_FAILED);

        // What the skipped undo leaves behind. A fresh install has just the new app folder; an
        // upgrade also has the previous one set aside as app.old, and both must be named so that
        // an administrator can find them.
        const std::string left = upgrade ? app.string() + ", " + (install / "app.old").string() : app.string();
        const std::string reason =
            orvane::t("installer.routine.folder_doubt.owner",
                      {{"folder", install.string()}, {"owner", "dave (" + std::to_string(other) + ")"}});
        // The warning has to name the step, the folders left and the reason with the new owner,
        // since the rollback will not touch them itself.
        EXPECT_TRUE(s.logged("warn: could not undo '" + orvane::t("installer.steps.copy_files") + "': " +
                             orvane::t("installer.rollback.left_untrusted", {{"left", left}, {"reason", reason}})))
            << ::testing::PrintToString(s.echoed);
        EXPECT_TRUE(s.logged_part("warn: The rollback did not finish: " + orvane::t("installer.steps.copy_files")));
        // The message of a completed rollback must not appear beside the warning, or the run would
        // claim to have undone what is still there.
        EXPECT_FALSE(s.logged_part("Rolled back: the "));
        // The note kept by the log has to agree with the warning. The folder goes in as an option
        // with its leading blank, so it can follow directly on a command in the text.
        EXPECT_EQ(s.log->rollback_note(),
                  orvane::t("installer.rollback.not_undone", {{"folder", " --install-dir " + install.string()}}));
        EXPECT_TRUE(fs::exists(app / std::string(APP_EXE))) << "left as the run put it";
    }
}

}  // namespace
}  // namespace orvane::install::routine::testing
