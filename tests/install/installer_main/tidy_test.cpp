/*
 * Checks what tidy_leftovers passes on to the cleanup of old unpack folders: which folders to
 * protect, and which names a current unpack folder holds as a reference. The fixture replaces the
 * lookups and the cleanup with callables, and the fake cleanup records its arguments in handed for
 * the test to inspect. Nothing is deleted by that fake.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "orvane/install/installer_main/main.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::installer_main {
namespace {

using orvane::testing::FakeBackend;
using orvane::testing::write_file;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// What the tidy-up handed to the cleanup.
struct Handed {
    int calls = 0;
    std::vector<fs::path> protect;
    // Stays empty when the run has no unpack folder or its content cannot be listed, which differs
    // from a list without entries.
    std::optional<std::vector<std::string>> reference;
};

class Tidy : public orvane::testing::TempDirTest {
protected:
    // The arguments are copied into the callables, but the fake cleanup captures the fixture, so
    // the result must not outlive the test.
    TidyDeps deps(std::optional<fs::path> own, std::optional<fs::path> prog) {
        TidyDeps d;
        d.own_onefile_dir = [own] { return own; };
        d.installer_program = [prog] { return prog; };
        d.executable = [r = root] { return r / "exe" / "orvane-installer.bin"; };
        d.clean_system = [this](routine::Log&, routine::Backend&, const std::vector<fs::path>& protect,
                                const std::optional<std::vector<std::string>>& reference) {
            ++handed.calls;
            handed.protect = protect;
            handed.reference = reference;
        };
        return d;
    }

    void SetUp() override {
        TempDirTest::SetUp();
        log_ = std::make_unique<routine::Log>(root / "installer.log", routine::Log::Echo{});
    }

    std::unique_ptr<routine::Log> log_;
    FakeBackend backend;
    Handed handed;
};

TEST_F(Tidy, SourceRunProtectsTheProgramFolders) {
    tidy_leftovers(*log_, backend, deps(std::nullopt, std::nullopt));
    EXPECT_EQ(handed.calls, 1);
    EXPECT_THAT(handed.protect, ElementsAre(root / "exe"));
    EXPECT_EQ(handed.reference, std::nullopt);

    // The second call overwrites the recorded folders, so the check below sees only this run. The
    // program's folder comes before the executable's.
    tidy_leftovers(*log_, backend, deps(std::nullopt, root / "bin" / "orvane-installer"));
    EXPECT_THAT(handed.protect, ElementsAre(root / "bin", root / "exe"));
}

TEST_F(Tidy, SingleFileRunProtectsItsUnpackFolderAndListsIt) {
    const fs::path own = root / "orvane-installer-7-1-abc";
    write_file(own / "orvane-installer.bin", "");
    write_file(own / "payload.tar.xz", "");
    fs::create_directories(own / "text");
    tidy_leftovers(*log_, backend, deps(own, root / "orvane-installer"));
    EXPECT_THAT(handed.protect, ElementsAre(own, root, root / "exe"));
    ASSERT_TRUE(handed.reference);
    // The reference holds bare names, folders included, and is compared without order because a
    // directory listing has none.
    EXPECT_THAT(*handed.reference, UnorderedElementsAre("orvane-installer.bin", "payload.tar.xz", "text"));
}

TEST_F(Tidy, AnUnlistableUnpackFolderGivesNoReference) {
    // This folder is never created, so listing it fails. It must still be protected, and the
    // cleanup must still run.
    const fs::path own = root / "gone";
    tidy_leftovers(*log_, backend, deps(own, std::nullopt));
    EXPECT_EQ(handed.calls, 1);
    EXPECT_THAT(handed.protect, ElementsAre(own, root / "exe"));
    EXPECT_EQ(handed.reference, std::nullopt);
}

TEST_F(Tidy, TheRealCleanupOnMacosTouchesNothing) {
    backend.is_macos = true;
    TidyDeps d = deps(std::nullopt, std::nullopt);
    // An empty callable selects the real cleanup in place of the fake, so the backend's own record
    // is what shows that nothing was done.
    d.clean_system = {};
    tidy_leftovers(*log_, backend, d);
    EXPECT_FALSE(backend.called("staging"));
}

// With no answer where the program runs from, the folder of this very run could not be protected: the
// cleanup is left out with a warning, and the run goes on.
TEST_F(Tidy, NoAnswerWhereTheProgramRunsFromLeavesTheCleanupOut) {
    TidyDeps d = deps(root / "orvane-installer-7-1-abc", root / "orvane-installer");
    d.executable = [] { return std::optional<fs::path>(); };
    EXPECT_NO_THROW(tidy_leftovers(*log_, backend, d));
    EXPECT_EQ(handed.calls, 0);
    // The log is closed before its file is read, so the warning is sure to be in it.
    log_->close();
    EXPECT_NE(orvane::testing::read_file(root / "installer.log").find("cannot tell where this program runs from"),
              std::string::npos);
}

}  // namespace
}  // namespace orvane::install::installer_main
