// Members are written with only the fields a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "orvane/install/installer_main/payload.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <lzma.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include "orvane/install/routine/log.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::installer_main {
namespace {
using orvane::testing::file_mode;
using orvane::testing::read_file;
using orvane::testing::TempDir;

// The temporary stream closes at the end of its own statement, so the bytes are flushed before the
// mode is changed. Setting the mode explicitly also makes it independent of the umask, and lets a
// case ask for a file nobody may read, such as mode 0.
void write_file(const fs::path& p, const std::string& data, fs::perms mode = fs::perms(0644)) {
    std::ofstream(p, std::ios::binary) << data;
    fs::permissions(p, mode);
}

// One archive member as the test builds it.
struct Member {
    std::string name;
    mode_t type = AE_IFREG;
    mode_t mode = 0644;
    std::string data;
    std::string link;      // symbolic link target
    std::string hardlink;  // hard link target
};

enum class Compression { none, gzip, xz };

// The function returns void because the ASSERT macros need that. A failed ASSERT leaves only this
// helper, so the calling test goes on with whatever was written to the path by then.
void write_archive(const fs::path& path, const std::vector<Member>& members, Compression c = Compression::none) {
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (c == Compression::gzip) archive_write_add_filter_gzip(a);
    if (c == Compression::xz) archive_write_add_filter_xz(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& m : members) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, m.type);
        archive_entry_set_perm(e, m.mode);
        // A foreign owner is stored on purpose: the extraction test compares the unpacked file's
        // owner with the current user, which would prove little if the archive already named that
        // user.
        archive_entry_set_uid(e, 4242);
        archive_entry_set_gid(e, 4242);
        if (!m.link.empty()) archive_entry_set_symlink(e, m.link.c_str());
        if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
        if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
        // Only a regular file with its own content announces a size. A hard link is also AE_IFREG
        // here but carries no body, so its size must be 0, matching the data write below that
        // skips it.
        archive_entry_set_size(e, m.type == AE_IFREG && m.hardlink.empty() ? m.data.size() : 0);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name;
        if (m.type == AE_IFREG && !m.data.empty() && m.hardlink.empty())
            archive_write_data(a, m.data.data(), m.data.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// The bytes of `tar`, compressed as xz in blocks of `block` bytes (block sizes in the headers, as a
// multi-threaded encoder writes them).
std::string xz_in_blocks(const std::string& tar, std::uint64_t block) {
    // An encoder that cannot be set up gives an empty string, which the caller has to check for,
    // as the many-blocks test does with its minimum size.
    lzma_mt mt{};
    mt.threads = 2;
    mt.block_size = block;
    mt.preset = 1;
    mt.check = LZMA_CHECK_CRC64;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&strm, &mt) != LZMA_OK) return {};
    // The output has to fit in one buffer, since the loop below never supplies more room. The
    // extra 65536 bytes leave space for headers, block records and the index when the data hardly
    // shrinks.
    std::string out(tar.size() + 65536, '\0');
    strm.next_in = reinterpret_cast<const std::uint8_t*>(tar.data());
    strm.avail_in = tar.size();
    strm.next_out = reinterpret_cast<std::uint8_t*>(out.data());
    strm.avail_out = out.size();
    // All input is handed over up front, so LZMA_FINISH is right from the first call. The loop
    // runs until the first result other than LZMA_OK, which is LZMA_STREAM_END for a completed
    // stream.
    while (lzma_code(&strm, LZMA_FINISH) == LZMA_OK) {}
    // avail_out counts the unused tail of the buffer, so subtracting it leaves exactly the bytes
    // written.
    out.resize(out.size() - strm.avail_out);
    lzma_end(&strm);
    return out;
}

// Looks only at the direct children of parent, which must exist because directory_iterator throws
// otherwise. rfind with position 0 is a prefix test, so the random ending of a folder name does
// not matter.
std::vector<fs::path> staging_folders(const fs::path& parent) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(parent))
        if (e.path().filename().string().rfind("orvane-payload-", 0) == 0) out.push_back(e.path());
    return out;
}

// The order of the members matters: dir is built before log, so the folder is there when the log
// opens its file, and it is destroyed after log. The tests close the log before they call text().
struct LogFile {
    TempDir dir;
    routine::Log log{dir.path() / "installer.log", routine::Log::Echo{}};
    std::string text() { return read_file(dir.path() / "installer.log"); }
};

TEST(PayloadDiscovery, BuiltProgramLooksOnlyInItsBaseFolder) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "base" / "payload");
    fs::create_directories(tmp.path() / "elsewhere" / "payload");
    // A complete payload lies beside the program itself, so a search that also looked there would
    // find it and fail the checks below.
    write_file(tmp.path() / "elsewhere" / "payload" / "orvane-core", "x", fs::perms(0755));
    auto c = payload_candidates(tmp.path() / "elsewhere" / "prog", true, tmp.path() / "base");
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0], tmp.path() / "base" / "payload");
    // base/payload exists at this point but is empty, so the folder alone is not enough.
    EXPECT_EQ(find_payload(c, "linux"), std::nullopt);

    // The archive is looked for beside the candidate folder, not inside it: the candidate is
    // base/payload and the match is base/payload.tar.xz.
    write_file(tmp.path() / "base" / "payload.tar.xz", "x");
    EXPECT_EQ(find_payload_archive(c), tmp.path() / "base" / "payload.tar.xz");
    write_file(tmp.path() / "base" / "payload" / "orvane-core", "x", fs::perms(0755));
    EXPECT_EQ(find_payload(c, "linux"), tmp.path() / "base" / "payload");
}

TEST(PayloadDiscovery, SourceRunOrderAndTheLinkedStartFolder) {
    TempDir tmp;
    fs::path start = tmp.path() / "start", base = tmp.path() / "base";
    fs::create_directories(start);
    fs::create_directories(base);
    write_file(start / "prog", "");
    // The program is started through a link in another folder. The first candidate must come from
    // the link's target in start, not from the folder that holds the link.
    fs::create_symlink(start / "prog", tmp.path() / "link");
    auto c = payload_candidates(tmp.path() / "link", false, base);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], fs::canonical(start) / "payload");
    EXPECT_EQ(c[1], base / "payload");
    EXPECT_EQ(c[2], fs::current_path() / "payload");

    // An archive beside an earlier candidate wins; within one folder the plain tar wins.
    write_file(base / "payload.tar", "x");
    // start comes before base in the list, so its .tar.xz beats the plain tar beside the later
    // candidate. When a .tar.gz then joins it in start, the .tar.gz is taken.
    write_file(start / "payload.tar.xz", "x");
    EXPECT_EQ(find_payload_archive(c), fs::canonical(start) / "payload.tar.xz");
    write_file(start / "payload.tar.gz", "x");
    EXPECT_EQ(find_payload_archive(c), fs::canonical(start) / "payload.tar.gz");

    // A payload folder without the launcher, or with a folder in its place, is no payload.
    fs::create_directories(start / "payload" / "orvane-core");
    EXPECT_EQ(find_payload(c, "linux"), std::nullopt);
    fs::create_directories(base / "payload");
    // The launcher's name depends on the platform argument: linux wants orvane-core and win32
    // wants orvane-core.exe. The same folder is therefore a payload for one and not for the other.
    write_file(base / "payload" / "orvane-core.exe", "x");
    EXPECT_EQ(find_payload(c, "linux"), std::nullopt);
    EXPECT_EQ(find_payload(c, "win32"), base / "payload");
    fs::create_symlink(base / "payload" / "orvane-core.exe", base / "payload" / "orvane-core");
    EXPECT_EQ(find_payload(c, "linux"), base / "payload");  // a link to a regular file counts
}

// Staging folders get a parent of their own, apart from the archives in tmp, so an empty listing
// of that parent means that the unpack left nothing behind.
class Unpack : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path parent() { return tmp.path() / "staging-parent"; }
    void SetUp() override { fs::create_directories(parent()); }
    // A second call with the same name overwrites the earlier archive, so a test that loops over
    // cases has to finish with one archive before it builds the next.
    fs::path archive(const std::vector<Member>& members, const char* name = "payload.tar",
                     Compression c = Compression::none) {
        fs::path p = tmp.path() / name;
        write_archive(p, members, c);
        return p;
    }
};

// Covers the mode rules by example: 04755 becomes 0755, 0 becomes 0600, 0666 becomes 0644, and
// 0655 becomes 0644 because the owner has no execute bit. It also covers a leading slash, which is
// dropped, and parent folders that have no member of their own.
TEST_F(Unpack, ExtractsFilesFoldersAndLinksWithMendedModes) {
    auto a = archive({
        {"/orvane-core", AE_IFREG, 04755, "core"},
        {"lib", AE_IFDIR, 0777},
        {"lib/data.bin", AE_IFREG, 0, "data"},
        {"lib/shared", AE_IFREG, 0666, "w"},
        {"lib/noexec", AE_IFREG, 0655, "n"},
        {"implied/deep/file", AE_IFREG, 0644, "deep"},
        {"lib/up", AE_IFLNK, 0777, "", "../orvane-core"},
        {"hard", AE_IFREG, 0644, "", "", "lib/data.bin"},
    });
    UnpackedPayload scope(a, {parent()});
    fs::path payload = scope.enter();
    EXPECT_TRUE(payload.is_absolute());
    EXPECT_EQ(payload.filename(), "payload");
    fs::path staging = payload.parent_path();
    EXPECT_EQ(staging.parent_path(), parent());
    // The name is the 15-character prefix plus 8 more characters, 23 in all.
    EXPECT_EQ(staging.filename().string().size(), std::string("orvane-payload-").size() + 8);
    EXPECT_EQ(file_mode(staging), 0700u);
    EXPECT_EQ(file_mode(payload), 0755u);
    EXPECT_EQ(read_file(payload / "orvane-core"), "core");
    EXPECT_EQ(file_mode(payload / "orvane-core"), 0755u);       // set-id bit cleared
    EXPECT_EQ(file_mode(payload / "lib" / "data.bin"), 0600u);  // mode 0 gets owner read and write
    EXPECT_EQ(file_mode(payload / "lib" / "shared"), 0644u);    // group and other write cleared
    EXPECT_EQ(file_mode(payload / "lib" / "noexec"), 0644u);    // no execute without the owner's
    EXPECT_EQ(read_file(payload / "implied" / "deep" / "file"), "deep");
    EXPECT_EQ(fs::read_symlink(payload / "lib" / "up"), "../orvane-core");
    EXPECT_EQ(read_file(payload / "hard"), "data");
    struct stat st {};
    ASSERT_EQ(::stat((payload / "lib" / "data.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());  // owners are never restored
    // Two links are expected because the member "hard" has to share the inode of lib/data.bin
    // instead of being a copy of it.
    EXPECT_EQ(st.st_nlink, 2u);
    scope.leave();
    EXPECT_FALSE(fs::exists(staging));
}

// Each name promises something other than what the file holds, for instance gzip data called
// .tar.xz, so choosing the decoder by extension would fail.
TEST_F(Unpack, CompressionIsTakenFromTheContentNotTheName) {
    for (auto [name, c] : {std::pair{"payload.tar.xz", Compression::gzip}, std::pair{"payload.tar.gz", Compression::xz},
                           std::pair{"payload.tar", Compression::xz}}) {
        auto a = archive({{"orvane-core", AE_IFREG, 0755, "core"}}, name, c);
        UnpackedPayload scope(a, {parent()});
        EXPECT_EQ(read_file(scope.enter() / "orvane-core"), "core") << name;
    }
    // leave() is not called in the loop, so the empty parent shows that destroying the scope
    // removes its staging folder too.
    EXPECT_TRUE(staging_folders(parent()).empty());
}

// Paths are judged from the member's own folder: a link d/l to ../../x goes from d to the payload
// folder and then out of it. The target e/../../x would by plain counting end at x inside the
// payload, yet it is refused as well, so a ".." that follows a name is not accepted in a link
// target.
TEST_F(Unpack, RefusedMembersFailTheWholeUnpackAndLeaveNothing) {
    struct Case {
        const char* what;
        std::vector<Member> members;
    } cases[] = {
        {"dot-dot", {{"../x", AE_IFREG, 0644, "x"}}},
        {"climb in the middle", {{"a/../../x", AE_IFREG, 0644, "x"}}},
        {"absolute symlink", {{"l", AE_IFLNK, 0777, "", "/etc/passwd"}}},
        {"relative symlink out", {{"d/l", AE_IFLNK, 0777, "", "../../x"}}},
        {"symlink climbing after a name", {{"d/l", AE_IFLNK, 0777, "", "e/../../x"}}},
        {"write through an earlier link",
         {{"sub", AE_IFDIR, 0755}, {"l", AE_IFLNK, 0777, "", "sub"}, {"l/x", AE_IFREG, 0644, "x"}}},
        {"hard link out", {{"h", AE_IFREG, 0644, "", "", "../outside"}}},
        {"hard link absolute", {{"h", AE_IFREG, 0644, "", "", "/etc/passwd"}}},
        {"character device", {{"dev", AE_IFCHR, 0644}}},
        {"fifo", {{"fifo", AE_IFIFO, 0644}}},
    };
    for (const auto& c : cases) {
        auto a = archive(c.members);
        UnpackedPayload scope(a, {parent()});
        EXPECT_THROW(scope.enter(), std::exception) << c.what;
        // The scope is still alive here, so enter() itself must have cleaned up before it threw;
        // the destructor has not run yet.
        EXPECT_TRUE(staging_folders(parent()).empty()) << c.what;
        EXPECT_FALSE(fs::exists(tmp.path() / "x")) << c.what;
        EXPECT_FALSE(fs::exists(tmp.path() / "outside")) << c.what;
    }
}

TEST_F(Unpack, ADamagedArchiveFailsAndLeavesNothing) {
    // The length is given because the literal holds a zero byte that would end a C string early.
    // The 12 bytes are four of a gzip header, the seven letters and the closing zero, so the
    // content is recognised as gzip but cannot be decoded.
    write_file(tmp.path() / "payload.tar.gz", std::string("\x1f\x8b\x08\x00garbage", 12));
    UnpackedPayload scope(tmp.path() / "payload.tar.gz", {parent()});
    EXPECT_THROW(scope.enter(), std::exception);
    EXPECT_TRUE(staging_folders(parent()).empty());
}

TEST_F(Unpack, AnXzArchiveInManyBlocksUnpacksWholeAndADamagedOneFails) {
    std::vector<Member> members;
    // Sizes run from 3000 to 6783 bytes and the letters repeat after 26 files, so files 0 and 26
    // differ in length only. With blocks of 4096 bytes the tar spans more than forty blocks and
    // files cross block borders, where a lost or swapped block would show in the content.
    for (int i = 0; i < 40; ++i)
        members.push_back(
            {"lib/f" + std::to_string(i), AE_IFREG, 0644, std::string(3000 + i * 97, static_cast<char>('a' + i % 26))});
    const std::string xz = xz_in_blocks(read_file(archive(members)), 4096);
    ASSERT_GT(xz.size(), 100u);
    write_file(tmp.path() / "payload.tar.xz", xz);
    {
        // The inner block ends this scope before the damaged cases reuse the same archive path, so
        // its staging folder is gone by the final check.
        UnpackedPayload scope(tmp.path() / "payload.tar.xz", {parent()});
        const fs::path out = scope.enter();
        for (const auto& m : members) EXPECT_EQ(read_file(out / m.name), m.data) << m.name;
    }
    struct Case {
        const char* what;
        std::string bytes;
    } damaged[] = {
        {"cut in the middle", xz.substr(0, xz.size() / 2)},
        {"a flipped byte",
         [&] {
             std::string b = xz;
             // XOR with a value other than zero always changes the byte, and the length stays the
             // same, so this case differs from the cut one in that only the content is wrong.
             b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x55);
             return b;
         }()},
    };
    for (const auto& c : damaged) {
        write_file(tmp.path() / "payload.tar.xz", c.bytes);
        UnpackedPayload scope(tmp.path() / "payload.tar.xz", {parent()});
        EXPECT_ANY_THROW(scope.enter()) << c.what;
    }
    EXPECT_TRUE(staging_folders(parent()).empty());
}

TEST_F(Unpack, ATruncatedArchiveSaysToFetchItAgainWithTheLibrarysText) {
    const fs::path whole = tmp.path() / "whole.tar.xz";
    write_archive(whole, {{"orvane-core", AE_IFREG, 0755, std::string(300000, 'x')}, {"b", AE_IFREG, 0644, "b"}},
                  Compression::xz);
    const std::string bytes = read_file(whole);
    const fs::path cut = tmp.path() / "payload.tar.xz";
    write_file(cut, bytes.substr(0, bytes.size() / 2));
    UnpackedPayload scope(cut, {parent()});
    try {
        scope.enter();
        // ADD_FAILURE lets the test go on, so the check for leftovers at the end still runs; FAIL
        // would return here.
        ADD_FAILURE() << "a truncated archive unpacked";
    } catch (const std::exception& e) {
        const std::string m = e.what();
        // The expected opening is the message rendered with an empty error text. Its last
        // character is dropped from the comparison because it need not stand in the same place
        // once the library's text is filled in.
        const std::string lead = orvane::t("installer.errors.payload_damaged", {{"archive", cut}, {"error", ""}});
        EXPECT_EQ(m.rfind(lead.substr(0, lead.size() - 1), 0), 0u) << m;  // the library's text follows
        // A message longer than the one with an empty error proves that the library's text was
        // really added.
        EXPECT_GT(m.size(), lead.size()) << m;
    }
    EXPECT_TRUE(staging_folders(parent()).empty());
}

TEST_F(Unpack, RefusalsQuoteMemberNamesWithoutRawLineBreaks) {
    auto a = archive({{"../bad\nname", AE_IFREG, 0644, "x"}});
    UnpackedPayload scope(a, {parent()});
    try {
        scope.enter();
        ADD_FAILURE();
    } catch (const FilterError& e) {
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
        // The expected text holds a backslash followed by the letter n, two characters, where the
        // member's name has one real line break.
        EXPECT_NE(std::string(e.what()).find("'../bad\\nname'"), std::string::npos) << e.what();
    }
}

TEST_F(Unpack, SecuringCallbackThatLeavesAFileFailsAsNotEmpty) {
    auto a = archive({{"orvane-core", AE_IFREG, 0755, "core"}});
    fs::path seen;
    // The second option is called with the new staging folder before anything is unpacked into it.
    // The path is kept in seen because the folder's name is not known beforehand, and both checks
    // below need it.
    UnpackedPayload scope(a, {parent(), [&](const fs::path& s) {
                                  seen = s;
                                  write_file(s / "intruder", "x");
                              }});
    try {
        scope.enter();
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), t("installer.errors.staging_not_empty", {{"folder", seen}}));
    }
    EXPECT_FALSE(fs::exists(seen));
}

TEST_F(Unpack, ASwappedStagingPathGetsNoFilesAndFailsTheUnpack) {
    // Right after the folder is made its name is moved away and a folder of someone else's put there.
    auto a = archive({{"orvane-core", AE_IFREG, 0755, "core"}, {"app/main.py", AE_IFREG, 0644, "print()"}});
    const fs::path moved = tmp / "moved";
    fs::path seen;
    UnpackedPayload scope(a, {parent(), [&](const fs::path& s) {
                                  seen = s;
                                  fs::rename(s, moved);
                                  fs::create_directory(s);
                                  write_file(s / "planted", "x");
                              }});
    try {
        scope.enter();
        FAIL() << "the unpack went on after its folder was swapped";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("was moved or replaced"), std::string::npos) << e.what();
    }
    // Nothing reached the planted folder, which is left as it was; the real one was emptied.
    std::vector<std::string> planted;
    // After the swap, seen names the planted folder and moved names the one that the unpack made.
    for (const auto& e : fs::directory_iterator(seen)) planted.push_back(e.path().filename().string());
    EXPECT_EQ(planted, std::vector<std::string>{"planted"});
    EXPECT_TRUE(fs::is_empty(moved));
    // With no staging folder remembered, the scope has nothing left to remove at that path when it
    // is destroyed, so the planted folder stays out of its reach.
    EXPECT_FALSE(scope.staging().has_value());
}

TEST_F(Unpack, AStopSetBeforeTheFirstMemberCancels) {
    auto a = archive({{"orvane-core", AE_IFREG, 0755, "core"}});
    auto stop = std::make_shared<StopEvent>();
    stop->set();
    // The stop is already set when enter() is called, so the result does not depend on timing. The
    // empty second option means that no securing callback is given.
    UnpackedPayload scope(a, {parent(), {}, stop});
    EXPECT_THROW(scope.enter(), Cancelled);
    EXPECT_TRUE(staging_folders(parent()).empty());
}

TEST(RemoveTree, MissingPathAndZeroAttempts) {
    TempDir tmp;
    int sleeps = 0;
    auto sleep = [&](double) { ++sleeps; };
    // A missing path counts as removed: the result is true without a single pause, and a null log
    // is accepted.
    EXPECT_TRUE(remove_tree(tmp.path() / "missing", nullptr, 5, 0.5, sleep));
    EXPECT_EQ(sleeps, 0);

    LogFile log;
    fs::create_directory(tmp.path() / "kept");
    // With zero attempts nothing is tried, so the folder stays, the result is false and the log
    // names the path that was left.
    EXPECT_FALSE(remove_tree(tmp.path() / "kept", &log.log, 0, 0.5, sleep));
    EXPECT_TRUE(fs::exists(tmp.path() / "kept"));
    log.log.close();
    EXPECT_NE(log.text().find("could not remove " + (tmp.path() / "kept").string() +
                              "; the next run of the installer removes it"),
              std::string::npos);
}

TEST(RemoveTree, LockedFoldersGoAndLinkedFilesKeepTheirMode) {
    TempDir tmp;
    fs::path outside = tmp.path() / "outside";
    write_file(outside, "keep", fs::perms(0444));
    fs::path root = tmp.path() / "root";
    fs::create_directories(root / "locked" / "inner");
    write_file(root / "locked" / "inner" / "f", "x", fs::perms(0));
    fs::create_symlink(outside, root / "locked" / "link");
    // This link leads to the parent of root. Following it during the removal would delete outside
    // and the rest of the temporary folder.
    fs::create_directory_symlink(tmp.path(), root / "dirlink");
    // The folders are locked last, since mode 0500 would stop an ordinary user from creating the
    // entries above. The removal has to make them writable again, but must not do so through the
    // link to outside, whose mode has to stay 0444.
    fs::permissions(root / "locked" / "inner", fs::perms(0500));
    fs::permissions(root / "locked", fs::perms(0500));
    int sleeps = 0;
    EXPECT_TRUE(remove_tree(root, nullptr, 5, 0.0, [&](double) { ++sleeps; }));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(read_file(outside), "keep");
    EXPECT_EQ(file_mode(outside), 0444u);
    EXPECT_TRUE(fs::exists(tmp.path()));
}

// Gives n files of 4096 bytes after the launcher. With n at 2000 that is about 8 MB of content,
// enough to keep a background unpack busy for a while.
std::vector<Member> many_members(int n) {
    std::vector<Member> members{{"orvane-core", AE_IFREG, 0755, "core"}};
    for (int i = 0; i < n; ++i)
        members.push_back({"files/f" + std::to_string(i), AE_IFREG, 0644, std::string(4096, 'x')});
    return members;
}

TEST(LazyPayloadTest, GetTwiceGivesOneFolderAndTheLogLinesInOrder) {
    TempDir tmp;
    write_archive(tmp.path() / "payload.tar", many_members(3));
    LogFile log;
    fs::path first, second;
    {
        LazyPayload lazy(tmp.path() / "payload.tar", log.log, tmp.path());
        lazy.start();
        first = lazy.get();
        second = lazy.get();
        EXPECT_EQ(first, second);
        EXPECT_EQ(read_file(first / "orvane-core"), "core");
        lazy.close();
        // get() returns the payload folder inside the staging folder, so its parent is what
        // close() has to remove.
        EXPECT_FALSE(fs::exists(first.parent_path()));
        lazy.close();  // a second close changes nothing
    }
    log.log.close();
    std::string text = log.text();
    auto a =
        text.find("Unpacking the app files from " + (tmp.path() / "payload.tar").string() + " in the background ...");
    auto b = text.find("Unpacked the app files in ");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_NE(text.find(" s.", b), std::string::npos);
}

TEST(LazyPayloadTest, AFailureIsRemembered) {
    TempDir tmp;
    LogFile log;
    LazyPayload lazy(tmp.path() / "missing.tar", log.log, tmp.path());
    // start() does not report the missing archive itself; the failure is kept and comes out of
    // get().
    lazy.start();
    std::string first;
    try {
        lazy.get();
        FAIL();
    } catch (const std::system_error& e) {
        first = e.what();
    }
    // Only the first ten characters are compared, so the check does not depend on the archive path
    // or on the system's wording of the error.
    EXPECT_EQ(
        first.rfind(
            t("installer.errors.cannot_unpack", {{"archive", tmp.path() / "missing.tar"}, {"error", ""}}).substr(0, 10),
            0),
        0u);
    try {
        lazy.get();
        FAIL();
    } catch (const std::system_error& e) {
        // The second call must repeat the very same message, so a failed unpack is remembered and
        // not reported differently.
        EXPECT_EQ(first, e.what());
    }
    EXPECT_TRUE(staging_folders(tmp.path()).empty());
}

TEST(LazyPayloadTest, CloseBeforeStartAndCloseDuringTheUnpack) {
    TempDir tmp;
    write_archive(tmp.path() / "payload.tar", many_members(2000));
    LogFile log;
    {
        LazyPayload idle(tmp.path() / "payload.tar", log.log, tmp.path());
        idle.close();
    }
    EXPECT_TRUE(staging_folders(tmp.path()).empty());

    LazyPayload lazy(tmp.path() / "payload.tar", log.log, tmp.path());
    lazy.start();
    // The pause only makes it likely that close() lands in the middle of the unpack. The checks
    // that follow are the same however far it got: no staging folder is left, and get() throws.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lazy.close();
    EXPECT_TRUE(staging_folders(tmp.path()).empty());
    EXPECT_THROW(lazy.get(), std::system_error);
}

}  // namespace
}  // namespace orvane::install::installer_main
