// The platform layer's file calls on real files: on Linux here, and in the Windows build under Wine.
#include "orvane/platform/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using namespace orvane::platform;

namespace {

// A fresh folder for one test, removed afterwards.
struct Folder {
    fs::path path;
    // Each Folder gets its own path, so tests that run side by side, or two Folders in one test,
    // do not meet.
    Folder() { path = make_private_temp_dir("orvane-files-test-"); }
    ~Folder() {
        // The error_code form of remove_all does not report a failed removal by throwing. A file
        // system error thrown out of a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Reads through the standard library, not through the calls under test, so it can serve as an
// independent check of them. A file that cannot be opened gives an empty string, the same as an
// empty file.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Opening for output empties an existing file first. Binary mode keeps "\n" from becoming "\r\n"
// on Windows.
void put(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// A link at `link` to `target`, or the reason it cannot be made here.
std::optional<std::string> make_link(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec) return "CreateSymbolicLinkW / symlink: " + ec.message();
    return std::nullopt;
}

// Counts direct children only. Tests use it to notice a temporary file left beside the real one.
std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

TEST(PlatformFiles, NewFileIsWrittenFlushedAndReadBack) {
    Folder d;
    const fs::path p = d.path / "new.bin";
    // The bytes are picked to show damage: "\r\n" would change in text mode, and the final NUL
    // would be lost wherever the data is handled as a C string. The total is 18 + 200000 + 1 =
    // 200019 bytes.
    std::string bytes = "first line\r\nsecond";
    bytes += std::string(200000, 'x');  // more than one read's buffer
    bytes += '\0';
    NewFile f = create_new_file(p);
    f.write(bytes);
    f.flush();
    f.close();
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(slurp(p), bytes);
    EXPECT_EQ(read_file_no_follow(p), bytes);
    // The second argument caps the bytes returned: 5 of the 200019 give "first", with no error for
    // the rest.
    EXPECT_EQ(read_file_no_follow(p, 5), std::string("first"));
}

TEST(PlatformFiles, NewFileNeverReplacesOrFollowsWhatIsThere) {
    Folder d;
    const fs::path existing = d.path / "existing.txt";
    put(existing, "kept");
    EXPECT_THROW(create_new_file(existing), std::system_error);
    // The exception alone is not enough, since an open that empties the file before failing would
    // throw as well.
    EXPECT_EQ(slurp(existing), "kept");

    const fs::path link = d.path / "link.txt";
    // GTEST_SKIP leaves the test function here, so the checks above have already counted even
    // where links cannot be made.
    if (auto why = make_link(existing, link)) GTEST_SKIP() << *why;
    EXPECT_THROW(create_new_file(link), std::system_error);
    EXPECT_EQ(slurp(existing), "kept");
    // Read through the link's name: nothing, the file it points at is not taken.
    EXPECT_EQ(read_file_no_follow(link), std::nullopt);
}

TEST(PlatformFiles, ReadGivesNothingForMissingAndFolders) {
    Folder d;
    EXPECT_EQ(read_file_no_follow(d.path / "missing"), std::nullopt);
    EXPECT_EQ(read_file_no_follow(d.path), std::nullopt);
    put(d.path / "empty", "");
    // An empty file gives an empty string, not nullopt, so a caller can tell "nothing to read"
    // from "read, and it was empty".
    EXPECT_EQ(read_file_no_follow(d.path / "empty"), std::string());
}

TEST(PlatformFiles, RenameOverReplacesTheTarget) {
    Folder d;
    put(d.path / "a", "new");
    put(d.path / "b", "old");
    rename_over(d.path / "a", d.path / "b");
    EXPECT_FALSE(fs::exists(d.path / "a"));
    EXPECT_EQ(slurp(d.path / "b"), "new");
    // The first rename used up "a", so this one has no source. It has to fail without touching
    // "b".
    EXPECT_THROW(rename_over(d.path / "a", d.path / "b"), std::system_error);
    EXPECT_EQ(slurp(d.path / "b"), "new");
}

TEST(PlatformFiles, WriteReplaceLeavesTheWholeFileAndNothingBeside) {
    Folder d;
    const fs::path dest = d.path / "config.toml";
    write_replace(dest, "one");
    // The old text is longer than "two" on purpose: writing over it in place without cutting it
    // would leave its tail behind.
    put(dest, "old text that is longer");
    write_replace(dest, "two");
    EXPECT_EQ(slurp(dest), "two");
    EXPECT_EQ(entries(d.path), 1u);
    // A folder that does not exist: an error, and nothing made.
    EXPECT_THROW(write_replace(d.path / "no" / "x", "y"), std::system_error);
    EXPECT_EQ(entries(d.path), 1u);
}

TEST(PlatformFiles, PrivateTempFolderIsNewAndOnlyOurs) {
    Folder a, b;
    EXPECT_NE(a.path, b.path);
    EXPECT_TRUE(fs::is_directory(a.path));
    // Both sides go through canonical because the temporary folder may itself be reached through a
    // link, and then the two spellings would differ.
    EXPECT_EQ(fs::canonical(a.path.parent_path()), fs::canonical(fs::temp_directory_path()));
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(a.path.filename().string().rfind("orvane-files-test-", 0), 0u);
#if defined(_WIN32)
    // The list returned in dacl lies inside the descriptor sd, so only sd is freed below.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(a.path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                       &text, nullptr));
    // Copied before LocalFree, as text belongs to the system's allocation.
    const std::wstring w(text);
    ::LocalFree(text);
    ::LocalFree(sd);
    const std::string sddl(w.begin(), w.end());
    // "D:" opens the access list and "P" marks it as protected from inheritance.
    if (sddl.rfind("D:P", 0) != 0)
        GTEST_SKIP() << "Wine does not keep the access list given to CreateDirectoryW (got " << sddl << ")";
    // Protected from what the temporary folder passes down, and nobody but the owner, the system and the
    // administrators named.
    EXPECT_NE(sddl.find(";;;SY)"), std::string::npos) << sddl;
    EXPECT_NE(sddl.find(";;;BA)"), std::string::npos) << sddl;
    // Everyone, the built-in users and the authenticated users must have no entry.
    for (const char* other : {";;;WD)", ";;;BU)", ";;;AU)"}) EXPECT_EQ(sddl.find(other), std::string::npos) << sddl;
#else
    struct stat st {};
    ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode has
    // to be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
#endif
}

TEST(PlatformFiles, RewriteEmptiesAFileInPlaceOrMakesIt) {
    Folder d;
    const fs::path p = d.path / "state.json";
    put(p, "a much longer old text");
    NewFile f = rewrite_file(p);
    f.write("new");
    // Closed before the file is read back through a separate stream.
    f.close();
    EXPECT_EQ(slurp(p), "new");
    NewFile g = rewrite_file(d.path / "made");
    g.write("x");
    g.close();
    EXPECT_EQ(slurp(d.path / "made"), "x");
    // A folder is no file to rewrite.
    EXPECT_THROW(rewrite_file(d.path), std::system_error);
}

TEST(PlatformFiles, RewriteNeverWritesThroughALink) {
    Folder d;
    const fs::path target = d.path / "target";
    put(target, "kept");
    if (auto why = make_link(target, d.path / "link")) GTEST_SKIP() << *why;
    EXPECT_THROW(rewrite_file(d.path / "link"), std::system_error);
    EXPECT_EQ(slurp(target), "kept");
}

TEST(PlatformFiles, EntryKindTellsTheNameItself) {
    Folder d;
    put(d.path / "f", "x");
    fs::create_directory(d.path / "dir");
    EXPECT_EQ(entry_kind(d.path / "f"), EntryKind::file);
    EXPECT_EQ(entry_kind(d.path / "dir"), EntryKind::folder);
    EXPECT_EQ(entry_kind(d.path / "missing"), EntryKind::missing);
    // A missing parent counts as missing too, not as an error.
    EXPECT_EQ(entry_kind(d.path / "missing" / "below"), EntryKind::missing);
    if (auto why = make_link(d.path / "dir", d.path / "link")) GTEST_SKIP() << *why;
    // The link points at an existing folder, so a call that followed it would answer folder.
    EXPECT_EQ(entry_kind(d.path / "link"), EntryKind::link);
}

TEST(PlatformFiles, RemoveTreeTakesReadOnlyEntriesAndStopsAtLinks) {
    Folder d;
    const fs::path tree = d.path / "tree", outside = d.path / "outside";
    fs::create_directories(tree / "a" / "b");
    fs::create_directory(outside);
    put(outside / "keep.txt", "kept");
    put(tree / "a" / "b" / "deep.txt", "x");
    put(tree / "top.txt", "y");
    // This replaces all the permissions, leaving the owner's read bit. Windows refuses to delete a
    // read-only file until that attribute is cleared.
    fs::permissions(tree / "top.txt", fs::perms::owner_read);
    // Nothing to remove counts as success.
    EXPECT_TRUE(remove_tree(d.path / "missing"));
    // The result is kept instead of skipping at once, so the removal of the plain tree is checked
    // even where no link can be made.
    const bool linked = !make_link(outside, tree / "a" / "out").has_value();
    EXPECT_TRUE(remove_tree(tree));
    EXPECT_EQ(entry_kind(tree), EntryKind::missing);
    // Had the removal gone through the link "out", this file would be gone.
    EXPECT_EQ(slurp(outside / "keep.txt"), "kept");
    if (!linked) GTEST_SKIP() << "no link could be made here";
    // A link given itself goes as the link.
    ASSERT_FALSE(make_link(outside, d.path / "alone").has_value());
    EXPECT_TRUE(remove_tree(d.path / "alone"));
    EXPECT_EQ(slurp(outside / "keep.txt"), "kept");
}

TEST(PlatformFiles, ResolveExistingFollowsLinksAndKnowsNothingOfMissingPaths) {
    Folder d;
    fs::create_directory(d.path / "real");
    EXPECT_EQ(resolve_existing(d.path / "missing"), std::nullopt);
    const auto real = resolve_existing(d.path / "real");
    ASSERT_TRUE(real);
    EXPECT_TRUE(real->is_absolute());
    EXPECT_EQ(fs::canonical(*real), fs::canonical(d.path / "real"));
    if (auto why = make_link(d.path / "real", d.path / "link")) GTEST_SKIP() << *why;
    // Compares the paths as spelled, so the folder and the link to it must resolve to one
    // identical path.
    EXPECT_EQ(resolve_existing(d.path / "link"), real);
}

TEST(PlatformFiles, ResolveMissingTailResolvesTheHeadAndKeepsTheRest) {
    Folder d;
    fs::create_directory(d.path / "real");
    const fs::path real = *resolve_existing(d.path / "real");
    // "missing" does not exist, so the ".." after it can only be worked out on the text:
    // real/missing/../x/y becomes real/x/y.
    EXPECT_EQ(resolve_missing_tail(d.path / "real" / "missing" / ".." / "x" / "y"), real / "x" / "y");
    EXPECT_EQ(resolve_missing_tail(d.path / "real" / "."), real);
    // The full result depends on the current folder, so only its being absolute is checked.
    const fs::path relative = resolve_missing_tail(fs::path("some") / "file.txt");
    EXPECT_TRUE(relative.is_absolute()) << relative.string();
    if (auto why = make_link(d.path / "real", d.path / "link")) GTEST_SKIP() << *why;
    // The link in the existing head is resolved, while "new/file", which does not exist, is
    // appended as given.
    EXPECT_EQ(resolve_missing_tail(d.path / "link" / "new" / "file"), real / "new" / "file");
}

TEST(PlatformFiles, VolumeIdIsTheSameWithinOneFileSystem) {
    Folder d;
    fs::create_directory(d.path / "sub");
    put(d.path / "sub" / "f", "x");
    // The ids are only compared with each other; their values differ between machines.
    EXPECT_EQ(volume_id(d.path), volume_id(d.path / "sub"));
    EXPECT_EQ(volume_id(d.path), volume_id(d.path / "sub" / "f"));
    EXPECT_THROW(volume_id(d.path / "missing"), std::system_error);
}
