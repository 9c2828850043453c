// Members of the test's dependency structs are given only where a case needs them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "orvane/install/installer_main/stages.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "orvane/install/elevate/base.hpp"
#include "orvane/install/routine/constants.hpp"

namespace orvane::install::installer_main::detail {
namespace {
using orvane::testing::TempDir;

Invocation invocation(std::vector<std::string> args) {
    std::ostringstream out, err;
    auto read = read_invocation(args, out, err);
    EXPECT_TRUE(std::holds_alternative<Invocation>(read)) << err.str();
    return std::get<Invocation>(read);
}

// The re-run sees the arguments as given, its marker included, while the answers are read without it.
TEST(Stages, TheInvocationKeepsTheRawArgumentsForTheReRun) {
    const std::vector<std::string> raw{"--headless", "--accept-licence", elevate::MARKER_ARG};
    const Invocation inv = invocation(raw);
    EXPECT_EQ(inv.raw, raw);
    EXPECT_TRUE(inv.headless);
    EXPECT_FALSE(inv.dry_run);
    EXPECT_FALSE(inv.log_file);
}

TEST(Stages, AnEmptyLogOptionMeansNoLogFile) {
    EXPECT_FALSE(invocation({"--log", ""}).log_file);
    EXPECT_FALSE(log_path_of(invocation({"--log", ""})));
}

// A dry run takes no lock and leaves nothing in the lock's folder, whatever lock a run would take.
TEST(Stages, ADryRunTakesNoLockAndMakesNoLockFile) {
    TempDir tmp;
    MainDeps deps;
    deps.lock_dir = tmp.path();
    bool named = false;
    routine::Log log(routine::Log::NoFile{}, {});
    auto locked = take_run_lock(invocation({"--dry-run"}), deps, log);
    ASSERT_TRUE(std::holds_alternative<std::optional<single_run::RunLock>>(locked));
    EXPECT_FALSE(std::get<1>(locked));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    deps.named_lock = [&] {
        named = true;
        return single_run::RunLock();
    };
    (void)take_run_lock(invocation({"--dry-run"}), deps, log);
    EXPECT_FALSE(named);
}

// Where the payload comes from: an uninstall and a payload folder named in the answers need no search; an
// archive named in the answers is unpacked as it is; otherwise the folder is looked for before the archive.
TEST(Stages, ThePayloadIsLookedForOnlyWhereARunNeedsOne) {
    TempDir tmp;
    const fs::path archive = tmp.path() / "payload.tar.xz";
    std::ofstream(archive) << "x";
    const fs::path folder = tmp.path() / "payload";
    fs::create_directory(folder);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool folder_found;
        bool needed;
        std::optional<fs::path> archive;
        int searches;
    };
    const Case cases[] = {
        {"uninstall", {"--action", "uninstall"}, true, false, std::nullopt, 0},
        {"a folder named", {"--payload", folder.string()}, true, false, std::nullopt, 0},
        {"an archive named", {"--payload", archive.string()}, true, true, archive, 0},
        {"a folder found", {}, true, true, std::nullopt, 1},
        {"only an archive found", {}, false, true, tmp.path() / "found.tar.xz", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int searches = 0;
        MainDeps deps;
        deps.find_payload = [&]() -> std::optional<fs::path> {
            ++searches;
            return c.folder_found ? std::optional(folder) : std::nullopt;
        };
        deps.find_payload_archive = [&]() -> std::optional<fs::path> {
            ++searches;
            return tmp.path() / "found.tar.xz";
        };
        routine::Log log(routine::Log::NoFile{}, {});
        auto found = find_payload_place(invocation(c.args), deps, log);
        ASSERT_TRUE(std::holds_alternative<PayloadPlace>(found));
        const PayloadPlace& place = std::get<PayloadPlace>(found);
        EXPECT_EQ(place.needed, c.needed);
        EXPECT_EQ(place.archive, c.archive);
        EXPECT_EQ(searches, c.searches);
    }
}

// Only the wizard of a real run unpacks beside its pages; a headless or dry run unpacks first.
TEST(Stages, OnlyTheWizardOfARealRunUnpacksBesideItsPages) {
    PayloadPlace place;
    place.archive = "/payload.tar.xz";
    MainDeps deps;
    EXPECT_TRUE(unpacks_beside_the_wizard(invocation({}), deps, place));
    EXPECT_FALSE(unpacks_beside_the_wizard(invocation({"--headless", "--accept-licence"}), deps, place));
    EXPECT_FALSE(unpacks_beside_the_wizard(invocation({"--dry-run"}), deps, place));
    deps.wizard = WizardEntry{
        [](const Answers&, routine::Backend&, routine::Log&, const wizard::PayloadSource&) { return 0; }, false};
    EXPECT_FALSE(unpacks_beside_the_wizard(invocation({}), deps, place));
    place.archive.reset();
    deps.wizard.reset();
    EXPECT_FALSE(unpacks_beside_the_wizard(invocation({}), deps, place));
}

// Neither an elevated run nor a dry run re-runs itself; an unelevated run ends with the re-run's code.
TEST(Stages, OnlyAnUnelevatedRealRunReRunsItself) {
    std::ostringstream err;
    MainDeps deps;
    int reruns = 0;
    deps.reexec = [&](const std::vector<std::string>&) {
        ++reruns;
        return 7;
    };
    EXPECT_FALSE(rerun_elevated(invocation({"--headless", "--accept-licence"}), deps, true, err));
    EXPECT_FALSE(rerun_elevated(invocation({"--dry-run"}), deps, false, err));
    EXPECT_EQ(reruns, 0);
    EXPECT_EQ(rerun_elevated(invocation({"--headless", "--accept-licence"}), deps, false, err), 7);
    EXPECT_EQ(reruns, 1);
}

}  // namespace
}  // namespace orvane::install::installer_main::detail
