// Whether the service account reaches its program and data folders, over a made-up file system and user
// database.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

#include "orvane/install/routine/linux/reach.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine {
namespace {

namespace fs = std::filesystem;

// Runs the folder-reach check against permission bits held in memory, so no real account, group or
// folder is needed. A test fills a World with folders and ids, turns it into the ReachDeps
// callbacks, and passes those both to the step that works out the account and to the step that
// looks for a blocking folder. The callbacks read the World through a pointer, so it has to
// outlive them. A table covers the permission rules, and two further tests cover the refusal text
// and links.
constexpr uid_t ROOT = 0, SERVICE = 990, PERSON = 1000;
constexpr gid_t ROOT_G = 0, SERVICE_G = 990, PERSON_G = 1000, STAFF_G = 50, AUDIO_G = 29;

// Starts with only a root folder everyone may search, so a blocker can only come from what a test
// adds.
struct World {
    std::map<fs::path, FolderStat> folders{{"/", {ROOT, ROOT_G, S_IFDIR | 0755}}};
    std::optional<AccountIds> account;  // the service account, none while it does not exist
    std::optional<gid_t> group;         // its own group, none while it does not exist
    std::optional<gid_t> audio;         // the group the unit adds, none where the system has none
    // Paths whose status lookup throws, unlike a path missing from folders, which counts as not
    // existing.
    std::set<fs::path> unreadable;

    // Takes only the permission bits and adds the directory type itself, as st_mode carries both;
    // a second call for the same path replaces the first.
    void folder(const fs::path& p, uid_t uid, gid_t gid, mode_t mode) { folders[p] = {uid, gid, S_IFDIR | mode}; }

    // The lambdas capture this, not a copy: later changes to the World show through, and the World
    // must not be moved or destroyed while the result is in use.
    ReachDeps deps() const {
        ReachDeps d;
        d.stat = [this](const fs::path& p) -> std::optional<FolderStat> {
            // Comes before the map lookup, so an unreadable path needs no entry in folders.
            if (unreadable.count(p)) throw std::system_error(EACCES, std::generic_category(), p.string());
            auto it = folders.find(p);
            if (it == folders.end()) return std::nullopt;
            return it->second;
        };
        d.account = [this](const std::string& name) {
            EXPECT_EQ(name, "orvane");
            return account;
        };
        d.group = [this](const std::string& name) {
            // Answered before the name check below, since audio is the one group other than the
            // account's own that may be asked for.
            if (name == "audio") return audio;
            EXPECT_EQ(name, "orvane");
            return group;
        };
        // Stands for a system without links; a test that needs one replaces this callback.
        d.resolve = [](const fs::path& p) { return p; };
        return d;
    }
};

struct Case {
    const char* name;
    std::function<void(World&)> setup;
    fs::path path;
    // When false, path itself is not judged, only the folders above it.
    bool with_self;
    // The folder expected to stop the account, or nullopt when the path is reached.
    std::optional<fs::path> blocker;
};

TEST(Reach, Table) {
    const AccountIds existing{SERVICE, {SERVICE_G}};
    const Case cases[] = {
        {"a parent of mode 0700 blocks (/root)", [](World& w) { w.folder("/root", ROOT, ROOT_G, 0700); }, "/root/orv",
         true, fs::path("/root")},
        {"ordinary folders reach", [](World& w) { w.folder("/opt", ROOT, ROOT_G, 0755); }, "/opt/orvane", true,
         std::nullopt},
        {"a parent only its group may search blocks an account outside that group",
         [&](World& w) {
             // The account has group 990 only and the folder belongs to group 50, so the last
             // digit of 0750 counts: 0, no search.
             w.account = existing;
             w.folder("/srv", ROOT, ROOT_G, 0755);
             w.folder("/srv/team", PERSON, STAFF_G, 0750);
         },
         "/srv/team/orvane", true, fs::path("/srv/team")},
        {"a parent only its group may search is reached by a member of that group",
         [&](World& w) {
             // Group 50 is now among the account's groups, so the middle digit of 0750 counts: 5
             // includes the search bit.
             w.account = AccountIds{SERVICE, {SERVICE_G, STAFF_G}};
             w.folder("/srv", ROOT, ROOT_G, 0755);
             w.folder("/srv/team", PERSON, STAFF_G, 0750);
         },
         "/srv/team/orvane", true, std::nullopt},
        {"an account not made yet reaches a folder of its own group, which exists",
         [](World& w) {
             w.group = SERVICE_G;
             w.folder("/srv", ROOT, ROOT_G, 0755);
             // Mode 0710 gives the group search without read, which is enough to pass through.
             w.folder("/srv/ov", ROOT, SERVICE_G, 0710);
         },
         "/srv/ov/app", true, std::nullopt},
        {"an account not made yet is in no other group",
         [](World& w) {
             w.group = SERVICE_G;
             w.folder("/srv", ROOT, ROOT_G, 0755);
             w.folder("/srv/team", PERSON, STAFF_G, 0750);
         },
         "/srv/team/orvane", true, fs::path("/srv/team")},
        {"the owner's bits hold for the owner, even when its group's would let it in",
         [&](World& w) {
             w.account = existing;
             // Uid 990 owns the folder, so the first digit of 0070 decides: 0 refuses, although
             // the group digit is 7.
             w.folder("/srv", SERVICE, SERVICE_G, 0070);
         },
         "/srv/orvane", true, fs::path("/srv")},
        {"the others' bits do not help a member of the folder's group",
         [&](World& w) {
             w.account = existing;
             // Group 990 matches, so the middle digit of 0705 decides: 0 refuses, although others
             // have 5.
             w.folder("/srv", ROOT, SERVICE_G, 0705);
         },
         "/srv/orvane", true, fs::path("/srv")},
        {"a person's home folder of mode 0750 blocks",
         [](World& w) {
             w.folder("/home", ROOT, ROOT_G, 0755);
             w.folder("/home/ann", PERSON, PERSON_G, 0750);
         },
         "/home/ann/orvane", true, fs::path("/home/ann")},
        {"the folder itself blocks when it is checked", [](World& w) { w.folder("/opt", ROOT, ROOT_G, 0700); }, "/opt",
         true, fs::path("/opt")},
        {"the folder itself is left out when the install makes it the account's",
         [](World& w) {
             w.folder("/srv", ROOT, ROOT_G, 0755);
             // Mode 0700 would block if this folder were judged; with_self is false, so only the
             // folders above it count.
             w.folder("/srv/data", ROOT, ROOT_G, 0700);
         },
         "/srv/data", false, std::nullopt},
        {"folders that do not exist yet are made searchable", [](World& w) { w.folder("/srv", ROOT, ROOT_G, 0755); },
         "/srv/new/deeper/orvane", true, std::nullopt},
        {"an account not made yet runs with the unit's audio group",
         [](World& w) {
             w.audio = AUDIO_G;
             w.folder("/srv", ROOT, ROOT_G, 0755);
             w.folder("/srv/sound", ROOT, AUDIO_G, 0750);
         },
         "/srv/sound/orvane", true, std::nullopt},
        {"an existing account outside the audio group runs with it too",
         [&](World& w) {
             // The account's own list holds just 990; group 29 has to come from the audio lookup.
             w.account = existing;
             w.audio = AUDIO_G;
             w.folder("/srv", ROOT, ROOT_G, 0755);
             w.folder("/srv/sound", ROOT, AUDIO_G, 0750);
         },
         "/srv/sound/orvane", true, std::nullopt},
        {"without an audio group on the system a root:audio-like folder still blocks",
         [](World& w) {
             // w.audio stays empty, so group 29 is not added and the last digit of 0750 refuses.
             w.folder("/srv", ROOT, ROOT_G, 0755);
             w.folder("/srv/sound", ROOT, AUDIO_G, 0750);
         },
         "/srv/sound/orvane", true, fs::path("/srv/sound")},
        {"a status that cannot be read claims nothing",
         [](World& w) {
             w.folder("/srv", ROOT, ROOT_G, 0755);
             // The lookup throws EACCES here, and the expected result is no blocker rather than an
             // exception or a guess.
             w.unreadable.insert("/srv/hidden");
         },
         "/srv/hidden/orvane", true, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new World for each row, so no folder or account carries over to the next.
        World w;
        c.setup(w);
        const ReachDeps deps = w.deps();
        EXPECT_EQ(blocking_folder(c.path, service_account(deps), c.with_self, deps), c.blocker) << c.name;
    }
}

TEST(Reach, TheRefusalNamesTheFolderThatBlocksAndWhich) {
    World w;
    w.folder("/root", ROOT, ROOT_G, 0700);
    w.folder("/srv", ROOT, ROOT_G, 0755);
    const ReachDeps deps = w.deps();
    const auto program = reach_problem("/root/orv", "/srv/data", deps);
    ASSERT_TRUE(program);
    EXPECT_EQ(*program, t("installer.routine.folder_unreachable", {{"what", t("installer.folders.what_program")},
                                                                   {"path", "/root/orv"},
                                                                   {"blocker", "/root"},
                                                                   {"user", "orvane"}}));
    // /opt is not in this World and so counts as not existing yet, which leaves the data folder as
    // the only one that can be refused.
    const auto data = reach_problem("/opt/orvane", "/root/data", deps);
    ASSERT_TRUE(data);
    EXPECT_NE(data->find(t("installer.folders.what_data") + " /root/data"), std::string::npos) << *data;
    EXPECT_FALSE(reach_problem("/opt/orvane", "/srv/data", deps));
}

TEST(Reach, TheFoldersAreCheckedWhereTheirLinksLead) {
    World w;
    w.folder("/root", ROOT, ROOT_G, 0700);
    // Searchable itself, so the refusal can only come from its parent.
    w.folder("/root/orv", ROOT, ROOT_G, 0755);
    ReachDeps deps = w.deps();
    // Without this link nothing would block, as /opt does not exist here; the expected /root shows
    // that the target's parents are judged, not those of the path as given.
    deps.resolve = [](const fs::path& p) { return p == "/opt/orvane" ? fs::path("/root/orv") : p; };
    EXPECT_EQ(blocking_folder("/opt/orvane", service_account(deps), true, deps), fs::path("/root"));
}

}  // namespace
}  // namespace orvane::install::routine
