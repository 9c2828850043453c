// The files the status report and the endpoint helper read lie in the data folder, which the whole
// operators group can write (or, for the commit, in the program's checkout): whatever someone plants
// under a file's name is refused or reads as empty, without blocking and without a crash.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvane/endpoint/status_file.hpp"
#include "orvane/status/capture.hpp"
#include "orvane/status/notices.hpp"
#include "orvane/status/supervisor.hpp"
#include "orvane/status/version.hpp"
#include "support/hostile_plants.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace st = orvane::status;
using orvane::testing::TempDir;
using orvane::testing::write_file;

namespace {

// Forty hexadecimal digits, the length of a full SHA-1 object name, so a file holding it has the
// form that git itself writes.
const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";

// One file under test, with what is needed to tell a read from a refusal. reads_something reduces
// each reader's own result to one answer: true when anything of the file came through.
struct Reader {
    const char* name;
    fs::path file;  // relative to the root
    std::string valid;
    std::string bad_utf8;  // the valid file spoiled only by bytes that are not UTF-8
    std::function<bool(const fs::path& root)> reads_something;
    // Does nothing by default, so a row leaves it out unless its reader needs a second file to
    // reach the one under test.
    std::function<void(const fs::path& root)> prepare = [](const fs::path&) {};
};

// Each check compares with that reader's empty answer: installed is false, no notices, pid 0, no
// capture pids or no commit.
std::vector<Reader> readers() {
    // Names the branch that leads git_commit on to the loose reference or to packed-refs. Without
    // it those two rows would find no commit even with a valid file.
    const auto head_ref = [](const fs::path& r) { write_file(r / ".git/HEAD", "ref: refs/heads/main\n"); };
    return {
        {"endpoint_helper.json", "endpoint_helper.json", R"({"last_run_unix": 5.0, "actions": []})",
         "{\"last_run_unix\": 5.0, \"last_error\": \"\xff\"}",
         [](const fs::path& r) { return orvane::endpoint::status_summary(r)["installed"].get<bool>(); }},
        {"environment-state.json", "environment-state.json", R"({"staged": true})", "{\"staged\": \"\xfe\"}",
         [](const fs::path& r) { return !st::detail::update_notices(r).empty(); }},
        {"supervisor pid file", "run/supervisor.pid", "4242\n", "4242\xff\n",
         [](const fs::path& r) { return st::read_pid(r / "run/supervisor.pid") != 0; }},
        {"capture pid file", "run/capture.pid", "1 4242\n", "1 4242\xff\n",
         [](const fs::path& r) { return !st::read_capture_pids(r / "run/capture.pid").empty(); }},
        {".git/HEAD", ".git/HEAD", COMMIT + "\n", COMMIT + "\xff\n",
         [](const fs::path& r) { return st::detail::git_commit(r).has_value(); }},
        {"loose reference", ".git/refs/heads/main", COMMIT + "\n", COMMIT + "\xff\n",
         [](const fs::path& r) { return st::detail::git_commit(r).has_value(); }, head_ref},
        {"packed-refs", ".git/packed-refs", COMMIT + " refs/heads/main\n", COMMIT + " refs/heads/main\xff\n",
         [](const fs::path& r) { return st::detail::git_commit(r).has_value(); }, head_ref},
    };
}

// One way to spoil a file's name. make puts the plant at `at`, where nothing may stand yet;
// `elsewhere` is a second folder outside the root, for a link to point into.
struct Plant {
    const char* name;
    std::function<void(const fs::path& at, const Reader& reader, const fs::path& elsewhere)> make;
};

std::vector<Plant> plants() {
    return {
        {"fifo", [](const fs::path& at, const Reader&, const fs::path&) { orvane::testing::plant_fifo(at); }},
        {"link to a root-only file",
         [](const fs::path& at, const Reader& r, const fs::path& elsewhere) {
             const fs::path target = elsewhere / at.filename();
             // The target holds the reader's valid content, so a reader that followed the link
             // would report something and fail the test. With junk in it, a refusal would prove
             // nothing about links.
             write_file(target, r.valid);
             // Mode 0600 does not keep the test's own user out, as that user owns the target. The
             // refusal therefore has to come from the reader and not from a failed open.
             fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
             fs::create_symlink(target, at);
         }},
        {"link to /dev/zero",
         [](const fs::path& at, const Reader&, const fs::path&) { orvane::testing::plant_dev_zero_link(at); }},
        {"huge sparse file",
         [](const fs::path& at, const Reader&, const fs::path&) { orvane::testing::plant_sparse_file(at); }},
        {"JSON nested 100,000 deep", [](const fs::path& at, const Reader&,
                                        const fs::path&) { write_file(at, orvane::testing::nested_json(100000)); }},
        {"bad UTF-8", [](const fs::path& at, const Reader& r, const fs::path&) { write_file(at, r.bad_utf8); }},
        {"folder", [](const fs::path& at, const Reader&, const fs::path&) { fs::create_directories(at); }},
    };
}

// Crosses seven readers with seven plants, 49 pairs in all. A reader that waits on a plant shows
// as a hanging test, not as a failed expectation.
TEST(HostileStatusFiles, EveryPlantIsRefusedByEveryReader) {
    for (const Reader& reader : readers()) {
        // The valid file itself is read, so a refusal below is the plant's doing.
        {
            TempDir dir;
            reader.prepare(dir.path());
            write_file(dir / reader.file, reader.valid);
            EXPECT_TRUE(reader.reads_something(dir.path())) << reader.name << " does not read its own file";
        }
        for (const Plant& plant : plants()) {
            SCOPED_TRACE(std::string(reader.name) + " / " + plant.name);
            // Fresh folders for each pair, so no plant or prepared file is left over for the next
            // one.
            TempDir dir;
            TempDir elsewhere;
            reader.prepare(dir.path());
            const fs::path at = dir / reader.file;
            // A link cannot be made in a folder that does not exist, so run or .git/refs/heads has
            // to be there before the plant.
            fs::create_directories(at.parent_path());
            plant.make(at, reader, elsewhere.path());
            EXPECT_FALSE(reader.reads_something(dir.path()));
        }
    }
}

// The endpoint helper's next run replaces whatever stood at the file's name with its own document.
TEST(HostileStatusFiles, TheEndpointHelperWritesOverAPlantedFifo) {
    TempDir dir;
    const fs::path at = dir / std::string(orvane::endpoint::STATUS_FILE);
    // An assertion that ends the test, since without the fifo the rest would only show an ordinary
    // first write.
    ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0);
    // Opening a fifo for writing normally waits for a reader, so a writer that opened this name in
    // place would hang here. The function passed last supplies the 7.0 expected back as
    // last_run_unix.
    orvane::endpoint::write_status(dir.path(), {}, "boom", {[] { return 7.0; }});
    // symlink_status does not follow links, so a link to a regular file would not pass for the
    // document itself.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
    const auto summary = orvane::endpoint::status_summary(dir.path());
    EXPECT_EQ(summary["last_error"], "boom");
    EXPECT_EQ(summary["last_run_unix"], 7.0);
}

}  // namespace
