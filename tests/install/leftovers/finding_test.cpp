#include "orvane/install/leftovers/finding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "support/deep_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::leftovers {
namespace {

using orvane::testing::TempDirTest;
using orvane::testing::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Find : public TempDirTest {};

TEST_F(Find, NamesInCodePointOrderUnderTheirOwnKind) {
    const fs::path a = root / "a", b = root / "b";
    fs::create_directories(a);
    fs::create_directories(b);
    for (const char* n : {"orvane-payload-zzzzzzzz", "orvane-payload-aaaaaaaa.removing", "orvane-installer-7-1-b",
                          "orvane-installer-7-1-B", "orvane-update-aaaaaaaa", "unrelated"})
        fs::create_directories(a / n);
    write_file(a / "orvane-payload-mmmmmmmm", "a plain file is reported too");
    fs::create_directories(b / "orvane-payload-bbbbbbbb");

    // Folder a is scanned for two kinds, b (listed twice) once, and a missing folder is skipped.
    const Roots roots{{a, root / "missing"}, {root / "missing", a, b, b}, {}, {}, {}};
    EXPECT_THAT(find(roots), ElementsAre(Leftover{a / "orvane-installer-7-1-B", "onefile", 7},
                                         Leftover{a / "orvane-installer-7-1-b", "onefile", 7},
                                         Leftover{a / "orvane-payload-aaaaaaaa.removing", "payload", std::nullopt},
                                         Leftover{a / "orvane-payload-mmmmmmmm", "payload", std::nullopt},
                                         Leftover{a / "orvane-payload-zzzzzzzz", "payload", std::nullopt},
                                         Leftover{b / "orvane-payload-bbbbbbbb", "payload", std::nullopt}));
}

TEST_F(Find, UnlistableRootsAreSkipped) {
    write_file(root / "file", "");
    EXPECT_THAT(find(Roots{{root / "file"}, {root / "nowhere"}, {root / "file"}, {root / "file"}, {root / "file"}}),
                IsEmpty());
    if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
    const fs::path locked = root / "locked";
    fs::create_directories(locked / "orvane-payload-aaaaaaaa");
    fs::create_directories(root / "open" / "orvane-payload-bbbbbbbb");
    ::chmod(locked.c_str(), 0);
    EXPECT_THAT(find(Roots{{}, {locked, root / "open"}, {}, {}, {}}),
                ElementsAre(Leftover{root / "open" / "orvane-payload-bbbbbbbb", "payload", std::nullopt}));
}

// Every folder is read once, however many kinds it is scanned for, and each of its leftovers handed
// over once, under its own kind; the scan ends when asked to.
TEST_F(Find, EachReadsAFolderOnceAndStopsWhenAsked) {
    for (const char* n : {"orvane-payload-aaaaaaaa", "orvane-installer-7-1-b", "orvane-update-aaaaaaaa",
                          "orvane-rollback-7-1-a", "unrelated", "orvane-consent-7-1-a.removing"})
        fs::create_directories(root / n);
    const Roots roots{{root, root}, {root}, {root}, {}, {root}};
    std::vector<Leftover> got;
    detail::find_each(roots, [&](Leftover&& lo) {
        got.push_back(std::move(lo));
        return true;
    });
    EXPECT_THAT(got,
                ::testing::UnorderedElementsAre(Leftover{root / "orvane-payload-aaaaaaaa", "payload", std::nullopt},
                                                Leftover{root / "orvane-installer-7-1-b", "onefile", 7},
                                                Leftover{root / "orvane-update-aaaaaaaa", "update", std::nullopt},
                                                Leftover{root / "orvane-consent-7-1-a.removing", "consent", 7}));
    int calls = 0;
    detail::find_each(roots, [&](Leftover&&) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);
}

class SizeOf : public TempDirTest {};

TEST_F(SizeOf, LinksCountAsThemselves) {
    EXPECT_EQ(size_of(root / "missing"), 0u);
    write_file(root / "file", "12345");
    EXPECT_EQ(size_of(root / "file"), 0u);  // not a folder
    const fs::path top = root / "top";
    fs::create_directories(top / "sub" / "empty");
    EXPECT_EQ(size_of(top), 0u);

    write_file(top / "sub" / "ten", "0123456789");
    write_file(root / "big", std::string(100000, 'x'));
    fs::create_directories(root / "elsewhere");
    write_file(root / "elsewhere" / "big", std::string(50000, 'y'));
    fs::create_symlink(root / "big", top / "to-file");
    fs::create_directory_symlink(root / "elsewhere", top / "to-folder");
    fs::create_symlink(root / "nowhere", top / "dangling");
    const auto link_size = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return static_cast<std::uintmax_t>(st.st_size);
    };
    EXPECT_EQ(size_of(top),
              10 + link_size(top / "to-file") + link_size(top / "to-folder") + link_size(top / "dangling"));
    // A link as the folder itself is not followed.
    fs::create_directory_symlink(top, root / "top-link");
    EXPECT_EQ(size_of(root / "top-link"), 0u);
}

TEST_F(SizeOf, AChainThirtyThousandLevelsDeepWithFewDescriptors) {
    const orvane::testing::ScratchDir scratch;
    const fs::path top = scratch / "deep";
    orvane::testing::make_deep_chain(top, 30000, [](int bottom) {
        const int f = ::openat(bottom, "ten", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(f, 0);
        ASSERT_EQ(::write(f, "0123456789", 10), 10);
        ::close(f);
    });
    const int before = orvane::testing::open_descriptors();
    {
        orvane::testing::DescriptorLimit limit(48);
        EXPECT_EQ(size_of(top), 10u);
    }
    EXPECT_EQ(orvane::testing::open_descriptors(), before);
    orvane::testing::remove_deep_chain(top);
}

TEST(Mb, RoundsHalfToEven) {
    const std::pair<std::uintmax_t, const char*> rows[] = {
        {0, "0 MB"},       {500000, "0 MB"},  {500001, "1 MB"},       {1500000, "2 MB"},
        {2500000, "2 MB"}, {3500000, "4 MB"}, {999999999, "1000 MB"}, {12345678901, "12346 MB"},
    };
    for (const auto& [n, want] : rows) {
        SCOPED_TRACE(n);
        EXPECT_EQ(detail::mb(n), want);
    }
}

TEST(Grouped, ThousandsApart) {
    const std::pair<std::uintmax_t, const char*> rows[] = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {999990, "999,990"}, {1234567890, "1,234,567,890"}};
    for (const auto& [n, want] : rows) EXPECT_EQ(detail::grouped(n), want);
}

class LinuxOpenPaths : public TempDirTest {};

TEST_F(LinuxOpenPaths, FakeProcTree) {
    const fs::path proc = root / "proc";
    // Process 12: every link, two descriptors (one unreadable), and maps with and without paths.
    fs::create_directories(proc / "12" / "fd");
    fs::create_symlink("/usr/bin/prog", proc / "12" / "exe");
    fs::create_symlink("/home/u/work", proc / "12" / "cwd");
    fs::create_symlink("/", proc / "12" / "root");
    fs::create_symlink("/tmp/orvane-payload-abcdefgh/payload/x (deleted)", proc / "12" / "fd" / "3");
    fs::create_symlink("socket:[1234]", proc / "12" / "fd" / "4");
    fs::create_directories(proc / "12" / "fd" / "5");  // not a link: skipped
    write_file(proc / "12" / "maps",
               "55d0-55d1 r-xp 00000000 08:01 131 /usr/lib/libc.so.6\n"
               "7ffd-7ffe rw-p 00000000 00:00 0 [stack]\n"
               "7f00-7f01 r--p 00000000 00:00 0\n"
               "7f02-7f03 r--p 00000000 08:01 99 /opt/with space/lib\xff.so\r\n"
               "7f04-7f05 r--p 00000000 08:01 98 /last/line");
    // Process 7: nothing readable at all, still running.
    fs::create_directories(proc / "7");
    // Entries that are not processes.
    fs::create_directories(proc / "self" / "fd");
    fs::create_symlink("/should/not/appear", proc / "self" / "cwd");
    fs::create_directories(proc / "12a");
    fs::create_symlink("/nor/this", proc / "12a" / "cwd");

    const ProcessSnapshot snap = linux_open_paths(proc);
    EXPECT_EQ(snap.pids, (std::set<long long>{7, 12}));
    EXPECT_THAT(snap.texts,
                ElementsAre("/usr/bin/prog", "/home/u/work", "/", "/tmp/orvane-payload-abcdefgh/payload/x (deleted)",
                            "socket:[1234]", "/usr/lib/libc.so.6", "/opt/with space/lib\xEF\xBF\xBD.so", "/last/line"));
}

// A fake process file system: process 12 uses the candidate folder, process 40 only things beside it.
class LinuxOpenPathsForFolders : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        proc = root / "proc";
        fs::create_directories(proc / "12" / "fd");
        fs::create_symlink(folder + "/payload/orvane-core", proc / "12" / "exe");
        fs::create_symlink("/home/u", proc / "12" / "cwd");
        fs::create_symlink(folder, proc / "12" / "fd" / "3");
        fs::create_symlink(folder + "2/x", proc / "12" / "fd" / "4");
        write_file(proc / "12" / "maps", "7f00-7f01 r--p 00000000 08:01 99 " + folder + "/payload/lib.so\n" +
                                             "7f02-7f03 r--p 00000000 08:01 98 /usr/lib/libc.so.6\n");
        fs::create_directories(proc / "40" / "fd");
        for (int i = 0; i < 3; ++i) fs::create_symlink("/dev/null", proc / "40" / "fd" / std::to_string(i));
        std::string maps;
        for (int i = 0; i < 200; ++i) maps += "7f00-7f01 r--p 00000000 08:01 97 " + beside + "\n";
        write_file(proc / "40" / "maps", maps);
        fs::create_directories(proc / "41");  // nothing to read
    }

    const std::string folder = "/tmp/orvane-payload-abcdefgh";
    const std::string beside = folder + "2/" + std::string(200, 'x');  // a sibling, not inside
    fs::path proc;
};

TEST_F(LinuxOpenPathsForFolders, KeepsOnlyWhatIsInsideTheFolders) {
    const ProcessSnapshot snap = linux_open_paths(proc, {folder, "/elsewhere"});
    EXPECT_EQ(snap.pids, (std::set<long long>{12, 40, 41}));
    EXPECT_THAT(snap.texts, ElementsAre(folder + "/payload/orvane-core", folder, folder + "/payload/lib.so"));
    EXPECT_TRUE(mentions(snap.texts, folder, false));
    EXPECT_FALSE(mentions(snap.texts, folder + "2", false));
}

// Past any limit the listing is cut: every folder counts as used, once, and the process ids are all there.
TEST_F(LinuxOpenPathsForFolders, ACutListingNamesEveryFolder) {
    const std::vector<std::string> folders = {folder + "2", "/elsewhere"};
    const std::pair<const char*, std::function<void(OpenPathsLimits&)>> rows[] = {
        {"maps of one process", [](OpenPathsLimits& l) { l.process_map_bytes = 4096; }},
        {"maps of all processes", [](OpenPathsLimits& l) { l.total_map_bytes = 4096; }},
        {"a long maps line", [](OpenPathsLimits& l) { l.line_bytes = 100; }},
        {"descriptors of one process", [](OpenPathsLimits& l) { l.process_descriptors = 2; }},
        {"descriptors of all", [](OpenPathsLimits& l) { l.total_descriptors = 3; }},
        {"texts of one process", [](OpenPathsLimits& l) { l.process_texts = 100; }},
        {"texts of all", [](OpenPathsLimits& l) { l.total_texts = 150; }},
    };
    for (const auto& [name, limit] : rows) {
        SCOPED_TRACE(name);
        OpenPathsLimits limits;
        limit(limits);
        const ProcessSnapshot snap = linux_open_paths(proc, folders, limits);
        EXPECT_EQ(snap.pids, (std::set<long long>{12, 40, 41}));
        for (const auto& f : folders) EXPECT_EQ(std::count(snap.texts.begin(), snap.texts.end(), f), 1) << f;
        EXPECT_LE(snap.texts.size(), 152u);
    }
    // Within the limits, the same listing keeps each line beside the first folder and nothing is cut.
    const ProcessSnapshot whole = linux_open_paths(proc, folders);
    EXPECT_EQ(std::count(whole.texts.begin(), whole.texts.end(), beside), 200);
    EXPECT_EQ(std::count(whole.texts.begin(), whole.texts.end(), "/elsewhere"), 0);
}

TEST_F(LinuxOpenPaths, MissingProcGivesNothing) {
    EXPECT_EQ(linux_open_paths(root / "nowhere"), ProcessSnapshot{});
    EXPECT_EQ(linux_open_paths(root / "nowhere", {"/tmp"}), ProcessSnapshot{});
}

TEST(LinuxOpenPathsReal, ListsThisProcessAndItsWorkingFolder) {
    const ProcessSnapshot snap = linux_open_paths();
    EXPECT_THAT(snap.pids, Contains(static_cast<long long>(::getpid())));
    EXPECT_THAT(snap.texts, Contains(fs::current_path().string()));
    const ProcessSnapshot mine = linux_open_paths("/proc", {fs::current_path().string()});
    EXPECT_THAT(mine.pids, Contains(static_cast<long long>(::getpid())));
    EXPECT_THAT(mine.texts, Contains(fs::current_path().string()));
}

TEST(ParseWindowsProcesses, Lines) {
    const std::string out =
        "ProcessId\tExecutablePath\tCommandLine\r\n"
        "\r\n"
        "0\t\t\r\n"
        "4\r\n"
        "  17 \tC:\\Windows\\a.exe\t\"C:\\Windows\\a.exe\" -x\r\n"
        "18\t \t  spaced\targ\ttabbed\n"
        "Get-CimInstance : Access denied\tat line 1\n"
        "x19\tC:\\nope.exe\n"
        "20\tC:\\b.exe\xE2\x80\xA8"
        "21\tC:\\c.exe";
    const ProcessSnapshot snap = parse_windows_processes(out);
    EXPECT_EQ(snap.pids, (std::set<long long>{0, 4, 17, 18, 20, 21}));
    EXPECT_THAT(snap.texts, ElementsAre("C:\\Windows\\a.exe", "\"C:\\Windows\\a.exe\" -x", "  spaced", "arg", "tabbed",
                                        "C:\\b.exe", "C:\\c.exe"));
    EXPECT_EQ(parse_windows_processes(""), ProcessSnapshot{});
}

TEST(WinProcessScript, IsTheListingCommand) {
    EXPECT_EQ(WIN_PROCESS_SCRIPT.size(), 109u);
    EXPECT_EQ(WIN_PROCESS_SCRIPT,
              "Get-CimInstance Win32_Process | ForEach-Object { \"$($_.ProcessId)`t$($_.ExecutablePath)`t$($_."
              "CommandLine)\" }");
}

struct MentionsRow {
    const char* name;
    std::vector<std::string> texts;
    const char* folder;
    bool want;
};

TEST(Mentions, Posix) {
    const char* f = "/tmp/orvane-payload-abcdefgh";
    const MentionsRow rows[] = {
        {"exact", {"/tmp/orvane-payload-abcdefgh"}, f, true},
        {"inside", {"/x", "/tmp/orvane-payload-abcdefgh/payload/orvane-core"}, f, true},
        {"sibling with the same start", {"/tmp/orvane-payload-abcdefgh2"}, f, false},
        {"other case", {"/TMP/orvane-payload-abcdefgh"}, f, false},
        {"deleted marker", {"/tmp/orvane-payload-abcdefgh (deleted)"}, f, false},
        {"mentioned later in a text", {"x /tmp/orvane-payload-abcdefgh"}, f, false},
        {"no texts", {}, f, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mentions(row.texts, row.folder, false), row.want);
    }
}

TEST(Mentions, Windows) {
    const char* f = R"(C:\ProgramData\orvane-payload-abcdefgh)";
    const MentionsRow rows[] = {
        {"exact", {R"(C:\ProgramData\orvane-payload-abcdefgh)"}, f, true},
        {"trailing backslash on the folder",
         {R"(c:\programdata\orvane-payload-abcdefgh\p\x.exe)"},
         R"(C:\ProgramData\orvane-payload-abcdefgh\\)",
         true},
        {"other case", {R"(c:\PROGRAMDATA\Orvane-Payload-ABCDEFGH\payload\orvane-core.exe)"}, f, true},
        {"forward slashes in the text", {"C:/ProgramData/orvane-payload-abcdefgh/payload"}, f, true},
        {"followed by a quote", {R"("C:\ProgramData\orvane-payload-abcdefgh" -x)"}, f, true},
        {"followed by a blank", {R"(run C:\ProgramData\orvane-payload-abcdefgh now)"}, f, true},
        {"in the middle of a command line", {R"(x.exe /d C:\ProgramData\orvane-payload-abcdefgh\p -y)"}, f, true},
        {"longer sibling", {R"(C:\ProgramData\orvane-payload-abcdefghij\x)"}, f, false},
        {"longer sibling then the folder",
         {R"(C:\ProgramData\orvane-payload-abcdefghij C:\ProgramData\orvane-payload-abcdefgh)"},
         f,
         true},
        {"unrelated", {R"(C:\Windows\explorer.exe)"}, f, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(mentions(row.texts, row.folder, true), row.want);
    }
}

}  // namespace
}  // namespace orvane::install::leftovers

namespace orvane::install::leftovers {
namespace {

// The set tells the folders a path is or lies inside by its folder prefixes, as `mentions` does.
TEST(FolderSet, FindsTheFoldersAPathIsOrLiesInside) {
    const FolderSet set({"/t/a", "/t/a/b", "/v/x", ""});
    struct Row {
        std::string text;
        std::vector<std::string_view> want;
    };
    const Row rows[] = {
        {"/t/a", {"/t/a"}},
        {"/t/a/f", {"/t/a"}},
        {"/t/a/b/c", {"/t/a", "/t/a/b"}},
        {"/t/a/", {"/t/a"}},
        {"/t/ab", {}},           // a sibling whose name begins alike
        {"/t/a (deleted)", {}},  // the kernel's marker of a deleted file
        {"/t", {}},
        {"x/t/a", {}},
        {"", {}},
        {"/v/x//y", {"/v/x"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(set.containing(row.text), row.want) << row.text;
        EXPECT_EQ(set.any(row.text), !row.want.empty()) << row.text;
    }
    EXPECT_FALSE(FolderSet().any("/t/a"));
}

// Against the linear `mentions` over many folders and paths made of few names, so that prefixes meet.
TEST(FolderSet, AgreesWithMentions) {
    const char* parts[] = {"a", "ab", "b", "a b", "\xff"};
    std::vector<std::string> folders;
    std::vector<std::string> texts;
    unsigned seed = 7;
    auto pick = [&](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    auto path = [&](unsigned depth) {
        std::string p;
        for (unsigned i = 0; i < depth; ++i) p += std::string("/") + parts[pick(5)];
        return p;
    };
    for (int i = 0; i < 60; ++i) folders.push_back(path(1 + pick(3)));
    for (int i = 0; i < 400; ++i) texts.push_back(path(1 + pick(5)) + (pick(4) == 0 ? "/" : ""));
    const FolderSet set(folders);
    // The views in `want` point into this set, which outlives every comparison.
    const std::set<std::string> distinct(folders.begin(), folders.end());
    for (const auto& t : texts) {
        std::vector<std::string_view> want;
        for (const auto& f : distinct)
            if (mentions({t}, f, false)) want.push_back(f);
        std::vector<std::string_view> got = set.containing(t);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << t;
    }
}

}  // namespace
}  // namespace orvane::install::leftovers
