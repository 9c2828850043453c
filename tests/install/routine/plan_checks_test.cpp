/*
 * Exercises the checks an installer run makes on its answers: which folders it uses, whether an
 * install is there, whether the payload holds the core program, and which accounts are served.
 * Folders are settled first from answers, then from the manifest, then from defaults. The checks
 * signal a refusal by throwing AnswersError, and the tests compare its translated message through
 * one small helper. Where the code under test would ask the system, callbacks stand in, so a test
 * can also prove that nothing was asked.
 */
#include "orvane/install/routine/plan_checks.hpp"

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "orvane/text/text.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using orvane::testing::put;
using orvane::testing::TempDir;

// Turns the outcome of a check into text, so one EXPECT_EQ covers both ways it can end. An
// exception of another type is not caught here and fails the test.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const AnswersError& e) {
        return e.what();
    }
    return "(passed)";
}

// A manifest of nullopt stands for a machine without an install; the other fields of the context
// keep their defaults.
RunContext context(AnswersFields f, std::optional<Json> manifest = std::nullopt) {
    RunContext ctx;
    ctx.answers = Answers(std::move(f));
    ctx.manifest = std::move(manifest);
    return ctx;
}

TEST(Resolve, AnswersThenTheManifestsDataFolderThenTheDefaults) {
    struct Row {
        const char* name;
        std::optional<fs::path> install, data;
        std::optional<Json> manifest;
        fs::path want_install, want_data;
        // Whether the manifest reader should be called at all for this row.
        bool reads;
    };
    const Json recorded = Json::parse(R"({"format": "orvane-install", "data_dir": "/srv/recorded"})");
    // An empty text and the number 7 both count as no recorded folder, so the default is taken and
    // no error is raised.
    const Json empty = Json::parse(R"({"format": "orvane-install", "data_dir": ""})");
    const Json not_text = Json::parse(R"({"format": "orvane-install", "data_dir": 7})");
    const Row rows[] = {
        {"both_answered", fs::path("/opt/x"), fs::path("/srv/d"), recorded, "/opt/x", "/srv/d", false},
        {"data_from_the_manifest", fs::path("/opt/x"), std::nullopt, recorded, "/opt/x", "/srv/recorded", true},
        {"defaults", std::nullopt, std::nullopt, std::nullopt, "/opt/default", "/var/default", true},
        {"empty_record", std::nullopt, std::nullopt, empty, "/opt/default", "/var/default", true},
        {"record_not_text", std::nullopt, std::nullopt, not_text, "/opt/default", "/var/default", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<fs::path> read;
        // The reader notes each folder it is asked about and hands back the row's manifest, so no
        // file is touched.
        const Folders f = resolve(row.install, row.data, "/opt/default", "/var/default", [&](const fs::path& p) {
            read.push_back(p);
            return row.manifest;
        });
        EXPECT_EQ(f.install_dir, row.want_install);
        EXPECT_EQ(f.data_dir, row.want_data);
        // The whole list is compared: one read in the settled program folder, or none. With both
        // folders answered the manifest cannot change the result and is not read; with nothing
        // answered the read goes to /opt/default.
        EXPECT_EQ(read, row.reads ? std::vector<fs::path>{row.want_install} : std::vector<fs::path>{});
    }
}

TEST(Resolve, ReadsTheProgramFoldersManifestByDefault) {
    TempDir tmp;
    put(tmp / "opt" / "install.json", R"({"format": "orvane-install", "data_dir": "/srv/there"})");
    // Without a reader argument the manifest comes from install.json in the program folder. The
    // recorded /srv/there has to beat the default /var/default.
    EXPECT_EQ(resolve(tmp / "opt", std::nullopt, "/nowhere", "/var/default").data_dir, "/srv/there");
}

TEST(PlanChecks, OnlyAnUpgradeOrRepairNeedsAnInstall) {
    const Json manifest = Json::parse(R"({"format": "orvane-install"})");
    for (const char* action : {"upgrade", "repair"}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(refusal([&] { refuse_unless_installed(context({.action = action}), "/opt/x"); }),
                  t("installer.routine.not_installed", {{"action", action}, {"where", "/opt/x"}}));
        // The same action passes once a manifest exists, so its absence alone caused the refusal
        // above.
        EXPECT_EQ(refusal([&] { refuse_unless_installed(context({.action = action}, manifest), "/opt/x"); }),
                  "(passed)");
    }
    EXPECT_EQ(refusal([&] { refuse_unless_installed(context({.action = "install"}), "/opt/x"); }), "(passed)");
}

TEST(PlanChecks, FolderProblemsAreRefusals) {
    TempDir tmp;
    put(tmp / "data", "a file where the data folder goes");
    // The message is searched for the path of the file in the way; its other words are left open.
    EXPECT_NE(refusal([&] { refuse_folder_problem(tmp / "opt", tmp / "data"); }).find((tmp / "data").string()),
              std::string::npos);
    // Neither folder exists yet, and that is no problem: a first install starts this way.
    EXPECT_EQ(refusal([&] { refuse_folder_problem(tmp / "opt", tmp / "var"); }), "(passed)");
}

TEST(PlanChecks, ThePayloadMustHoldTheCoreProgram) {
    TempDir tmp;
    put(tmp / "own" / "orvane-core", "x", 0755);
    put(tmp / "answered" / "orvane-core", "x", 0755);
    put(tmp / "win" / "orvane-core.exe", "MZ");
    fs::create_directories(tmp / "empty");
    const Answers with = Answers(AnswersFields{.payload = tmp / "answered"});
    const platform::Platform linux_os(platform::Os::linux_os), windows(platform::Os::windows_os);
    auto missing = [](const std::string& exe, const std::string& payload) {
        return t("installer.routine.payload_missing", {{"exe", exe}, {"payload", payload}});
    };

    // Order of choice: the backend's own folder, then the answered one, then a refusal. The folder
    // is returned as it was given.
    EXPECT_EQ(require_payload(tmp / "own", with, linux_os), tmp / "own") << "the backend's own wins";
    EXPECT_EQ(require_payload(std::nullopt, with, linux_os), tmp / "answered");
    EXPECT_EQ(require_payload(std::nullopt, Answers(AnswersFields{.payload = tmp / "win"}), windows), tmp / "win");
    EXPECT_EQ(refusal([&] { require_payload(std::nullopt, Answers(), linux_os); }), t("installer.routine.no_payload"));
    // With no payload at all, the last argument picks the wording: by default a message of its
    // own, otherwise the message for a missing program with "None" or an empty text as the
    // payload.
    EXPECT_EQ(refusal([&] { require_payload(std::nullopt, Answers(), linux_os, NoPayload::missing_none); }),
              missing("orvane-core", "None"));
    EXPECT_EQ(refusal([&] { require_payload(std::nullopt, Answers(), windows, NoPayload::missing_blank); }),
              missing("orvane-core.exe", ""));
    // An own folder without the program is refused although the answered folder has it, so there
    // is no falling back from one to the other.
    EXPECT_EQ(refusal([&] { require_payload(tmp / "empty", with, linux_os); }),
              missing("orvane-core", (tmp / "empty").string()));
    // The program name follows the platform passed in, not the one the test runs on: orvane-core
    // is there, but Windows needs orvane-core.exe.
    EXPECT_EQ(refusal([&] { require_payload(tmp / "own", with, windows); }),
              missing("orvane-core.exe", (tmp / "own").string()));
}

TEST(PlanChecks, TheAccountsOfARun) {
    const Json recorded = Json::parse(R"({"format": "orvane-install", "users": ["bob"]})");
    // Counts calls of both callbacks together, so zero proves that neither was used.
    int asked = 0;
    auto invoker = [&]() -> std::optional<std::string> {
        ++asked;
        return "ann";
    };
    auto members = [&] {
        ++asked;
        return std::vector<std::string>{"cy"};
    };
    using Words = std::vector<std::string>;

    // Nobody is served, and nobody asked, by an uninstall or by an upgrade of no install.
    for (RunContext ctx : {context({.action = "uninstall"}, recorded), context({.action = "upgrade"})}) {
        settle_users(ctx, invoker, members);
        EXPECT_TRUE(ctx.users.empty());
        EXPECT_TRUE(ctx.record_users.empty());
    }
    EXPECT_EQ(asked, 0);

    RunContext install = context({.action = "install"}, recorded);
    settle_users(install, invoker, members);
    // The run serves the invoker alone, while the record grows: the recorded bob comes first, then
    // ann is added.
    EXPECT_EQ(install.users, Words{"ann"});
    EXPECT_EQ(install.record_users, (Words{"bob", "ann"}));

    RunContext upgrade = context({.action = "upgrade"}, recorded);
    // With no invoker to ask, an upgrade takes the manifest's accounts. The group would have given
    // cy.
    settle_users(upgrade, {}, members);
    EXPECT_EQ(upgrade.users, Words{"bob"}) << "the recorded accounts, before the group";

    // A manifest without a users list still counts as an install, so the accounts come from the
    // group members.
    RunContext unrecorded = context({.action = "repair"}, Json::parse(R"({"format": "orvane-install"})"));
    settle_users(unrecorded, {}, members);
    EXPECT_EQ(unrecorded.users, Words{"cy"});
}

}  // namespace
}  // namespace orvane::install::routine
