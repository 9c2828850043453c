#include "orvane/install/routine/tree.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "orvane/errors.hpp"

#include "orvane/text/text.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine {
namespace {
using orvane::testing::file_mode;
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;
namespace fs = std::filesystem;

TEST(ResolveTolerant, FollowsLinksAndKeepsAMissingTail) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    fs::create_directories(root / "real" / "sub");
    fs::create_symlink("real", root / "rel");
    fs::create_symlink(root / "real" / "sub", root / "abs");
    fs::create_symlink("loop", root / "loop");
    EXPECT_EQ(resolve_tolerant(root / "rel" / "sub"), root / "real" / "sub");
    EXPECT_EQ(resolve_tolerant(root / "abs" / ".." / "x"), root / "real" / "x");
    EXPECT_EQ(resolve_tolerant(root / "rel" / "missing" / "deeper"), root / "real" / "missing" / "deeper");
    EXPECT_EQ(resolve_tolerant(root / "loop" / "x"), root / "loop" / "x");
    EXPECT_EQ(resolve_tolerant("/"), fs::path("/"));
    EXPECT_EQ(resolve_tolerant("/../.."), fs::path("/"));
}

TEST(PayloadExe, NamesTheCoreProgram) {
    EXPECT_EQ(payload_exe("/p", "linux"), fs::path("/p/orvane-core"));
    EXPECT_EQ(payload_exe("/p", "win32"), fs::path("/p/orvane-core.exe"));
}

TEST(CopyTree, KeepsLinksModesAndTimes) {
    TempDir tmp;
    fs::path src = tmp / "src";
    fs::create_directories(src / "sub");
    write_file(src / "sub" / "f", "data");
    ::chmod((src / "sub" / "f").c_str(), 0750);
    struct timespec times[2] = {{1000000, 0}, {2000000, 0}};
    ::utimensat(AT_FDCWD, (src / "sub" / "f").c_str(), times, 0);
    fs::create_symlink("sub/f", src / "rel");
    fs::create_symlink("/etc", src / "outside");
    ::chmod((src / "sub").c_str(), 0711);
    copy_tree(src, tmp / "a" / "b" / "dest");
    fs::path d = tmp / "a" / "b" / "dest";
    EXPECT_EQ(read_file(d / "sub" / "f"), "data");
    EXPECT_EQ(file_mode(d / "sub" / "f"), 0750u);
    EXPECT_EQ(file_mode(d / "sub"), 0711u);
    struct stat st {};
    ::stat((d / "sub" / "f").c_str(), &st);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000000);
    EXPECT_EQ(fs::read_symlink(d / "rel"), "sub/f");
    EXPECT_EQ(fs::read_symlink(d / "outside"), "/etc");  // kept as a link, never followed
    EXPECT_THROW(copy_tree(src, d), std::system_error);  // the destination must not exist
}

void make_socket(const fs::path& p) {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string name = p.string();
    ASSERT_LT(name.size(), sizeof addr.sun_path);
    std::copy(name.begin(), name.end(), addr.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
}

TEST(CopyTree, CollectsEveryFailure) {
    TempDir tmp;
    fs::create_directories(tmp / "src");
    make_socket(tmp / "src" / "a");  // a socket cannot be copied, even by root
    write_file(tmp / "src" / "b", "y");
    make_socket(tmp / "src" / "c");
    try {
        copy_tree(tmp / "src", tmp / "dest");
        FAIL();
    } catch (const std::system_error& e) {
        std::string msg = e.what();
        EXPECT_NE(msg.find((tmp / "src" / "a").string()), std::string::npos) << msg;
        EXPECT_NE(msg.find((tmp / "src" / "c").string()), std::string::npos) << msg;
    }
    EXPECT_EQ(read_file(tmp / "dest" / "b"), "y");  // the others were still copied
}

// Many entries failing for one cause: the message stays short, the error keeps the whole list.
TEST(CopyTree, AFailureOfManyEntriesIsBrief) {
    TempDir tmp;
    fs::create_directories(tmp / "src");
    for (int i = 0; i < 40; ++i) make_socket(tmp / "src" / ("s" + std::to_string(i)));
    make_socket(tmp / "src" / "a-socket-with-a-rather-long-name-to-show-the-message-does-not-grow-with-it");
    try {
        copy_tree(tmp / "src", tmp / "dest");
        FAIL();
    } catch (const CopyError& e) {
        const std::string msg = e.what();
        EXPECT_EQ(msg.rfind("could not copy 41 entries: not a file, folder, link or pipe - ", 0), 0u) << msg;
        EXPECT_NE(msg.find(" and 38 more (the installer log lists them all)"), std::string::npos) << msg;
        EXPECT_LT(msg.size(), 400u) << msg;
        ASSERT_EQ(e.entries().size(), 41u);
        for (const auto& entry : e.entries()) {
            EXPECT_NE(entry.find(" -> " + (tmp / "dest").string() + "/"), std::string::npos) << entry;
            EXPECT_NE(entry.find("(not a file, folder, link or pipe)"), std::string::npos) << entry;
        }
    }
}

TEST(CopyTree, MixedCausesAreCountedMostFrequentFirst) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser lists a locked folder anyway";
    TempDir tmp;
    fs::create_directories(tmp / "src" / "locked");
    ::chmod((tmp / "src" / "locked").c_str(), 0);
    make_socket(tmp / "src" / "s1");
    make_socket(tmp / "src" / "s2");
    try {
        copy_tree(tmp / "src", tmp / "dest");
        FAIL();
    } catch (const CopyError& e) {
        const std::string msg = e.what();
        EXPECT_EQ(
            msg.rfind("could not copy 3 entries: not a file, folder, link or pipe (2); Permission denied (1) - ", 0),
            0u)
            << msg;
        EXPECT_EQ(e.code().value(), EIO);  // the most frequent cause had no system error
    }
    ::chmod((tmp / "src" / "locked").c_str(), 0755);
}

TEST(Inside, ComponentWise) {
    EXPECT_TRUE(detail::_inside("/opt/orvane/app", "/opt/orvane/app"));
    EXPECT_TRUE(detail::_inside("/opt/orvane/app", "/opt/orvane/app/x/y"));
    EXPECT_FALSE(detail::_inside("/opt/orvane/app", "/opt/orvane/app2/x"));
    EXPECT_FALSE(detail::_inside("/opt/orvane/app", "/opt/orvane"));
}

TEST(SecureTree, LinksSpecialFilesAndModes) {
    TempDir tmp;
    fs::path root = tmp / "app";
    fs::create_directories(root / "lib");
    fs::create_directories(tmp / "app2");
    write_file(root / "lib" / "x", "x");
    write_file(root / "suid", "s");
    ::chmod((root / "suid").c_str(), 04775);
    write_file(root / "plain", "p");
    ::chmod((root / "plain").c_str(), 0644);
    fs::create_directories(root / "sticky");
    ::chmod((root / "sticky").c_str(), 01777);
    fs::create_directories(root / "sgid");
    ::chmod((root / "sgid").c_str(), 02755);
    fs::create_symlink("lib/x", root / "in_rel");
    fs::create_symlink(root / "lib" / "x", root / "in_abs");
    fs::create_symlink(root, root / "to_root");
    fs::create_symlink("/etc/passwd", root / "passwd");
    fs::create_symlink(tmp / "app2", root / "sibling");
    fs::create_symlink("lib/missing", root / "dangling_in");
    fs::create_symlink("/nonexistent/x", root / "dangling_out");
    fs::create_directory_symlink("lib", root / "libdir");
    ::mkfifo((root / "fifo").c_str(), 0644);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string sock = (root / "sock").string();
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::copy(sock.begin(), sock.end(), addr.sun_path);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    ::chmod(root.c_str(), 0755);

    std::vector<std::string> warnings;
    secure_tree(root, [&](const std::string& w) { warnings.push_back(w); });
    for (const char* kept : {"in_rel", "in_abs", "to_root", "dangling_in", "libdir"})
        EXPECT_TRUE(fs::is_symlink(root / kept)) << kept;
    for (const char* gone : {"passwd", "sibling", "dangling_out", "fifo", "sock"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(root / gone))) << gone;
    EXPECT_EQ(file_mode(root / "suid"), 0755u);
    EXPECT_EQ(file_mode(root / "sticky"), 01755u);
    EXPECT_EQ(file_mode(root / "sgid"), 0755u);
    EXPECT_EQ(file_mode(root / "plain"), 0644u);
    EXPECT_EQ(file_mode(root), 0755u);
    EXPECT_EQ(warnings.size(), 5u);
    auto has = [&](const std::string& w) { return std::find(warnings.begin(), warnings.end(), w) != warnings.end(); };
    EXPECT_TRUE(
        has(t("installer.routine.dropped_link", {{"path", (root / "passwd").string()}, {"target", "/etc/passwd"}})));
    EXPECT_TRUE(has(t("installer.routine.dropped_not_file", {{"path", (root / "fifo").string()}})));
}

TEST(SecureTree, WithoutChmodNoModeChanges) {
    TempDir tmp;
    fs::create_directories(tmp / "r");
    write_file(tmp / "r" / "f", "x");
    ::chmod((tmp / "r" / "f").c_str(), 04777);
    ::mkfifo((tmp / "r" / "p").c_str(), 0644);
    int warned = 0;
    secure_tree(
        tmp / "r", [&](const std::string&) { ++warned; }, false);
    EXPECT_EQ(file_mode(tmp / "r" / "f"), 04777u);
    EXPECT_EQ(warned, 1);
    EXPECT_NO_THROW(secure_tree(
        tmp / "missing", [](const std::string&) {}, false));
    EXPECT_THROW(secure_tree(
                     tmp / "missing", [](const std::string&) {}, true),
                 std::system_error);
}

TEST(SwapDir, States) {
    TempDir tmp;
    fs::create_directories(tmp / "src");
    write_file(tmp / "src" / "new", "n");
    fs::path dest = tmp / "opt" / "app", aside = tmp / "opt" / "app.old";

    swap_dir(tmp / "src", dest, copy_tree, true);  // nothing there before
    EXPECT_TRUE(fs::exists(dest / "new"));
    EXPECT_FALSE(fs::exists(aside));

    write_file(dest / "old-marker", "o");
    fs::remove(dest / "new");
    swap_dir(tmp / "src", dest, copy_tree, true);  // the old tree kept aside
    EXPECT_TRUE(fs::exists(dest / "new"));
    EXPECT_TRUE(fs::exists(aside / "old-marker"));

    swap_dir(tmp / "src", dest, copy_tree, false);  // the leftover goes first; nothing kept
    EXPECT_FALSE(fs::exists(aside));

    write_file(dest / "keep-me", "k");
    auto failing = [](const fs::path& s, const fs::path& d) {
        copy_tree(s, d);
        throw std::runtime_error("copy broke");
    };
    EXPECT_THROW(swap_dir(tmp / "src", dest, failing, true), std::runtime_error);
    EXPECT_TRUE(fs::exists(dest / "keep-me"));  // the old tree is back
    EXPECT_FALSE(fs::exists(aside));

    write_file(aside, "a file where the aside folder goes");
    EXPECT_THROW(swap_dir(tmp / "src", dest, copy_tree, false), std::system_error);
    EXPECT_TRUE(fs::exists(dest / "keep-me"));
}

// A run killed during the copy leaves "<dest>.old" (the last good program) and a cut-short dest, or none;
// the retry keeps the leftover as the old tree unless dest holds a finished copy.
TEST(SwapDir, ALeftoverAsideGoesOnlyWhenDestIsComplete) {
    struct Case {
        const char* name;
        const char* dest;  // "missing", "partial" or "complete"
        bool copy_fails;
        const char* at_dest;   // content of dest/which afterwards
        const char* at_aside;  // content of aside/which afterwards, "" for no aside folder
    };
    const Case cases[] = {
        {"killed before the copy began", "missing", false, "new", "good"},
        {"killed during the copy", "partial", false, "new", "good"},
        {"killed after a finished copy", "complete", false, "new", "finished"},
        {"killed, then the retried copy fails", "partial", true, "good", ""},
        {"killed before the copy, then the copy fails", "missing", true, "good", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "src" / "which", "new");
        const fs::path dest = tmp / "opt" / "app", aside = tmp / "opt" / "app.old";
        write_file(aside / "which", "good");
        write_file(aside / std::string(COMPLETE_MARKER), "");
        if (std::string(c.dest) == "partial") write_file(dest / "which", "partial");
        if (std::string(c.dest) == "complete") {
            write_file(dest / "which", "finished");
            write_file(dest / std::string(COMPLETE_MARKER), "");
        }
        CopyFn copy = copy_tree;
        if (c.copy_fails)
            copy = [](const fs::path& s, const fs::path& d) {
                copy_tree(s, d);
                throw std::runtime_error("copy broke");
            };
        if (c.copy_fails)
            EXPECT_THROW(swap_dir(tmp / "src", dest, copy, true), std::runtime_error);
        else
            swap_dir(tmp / "src", dest, copy, true);
        EXPECT_EQ(read_file(dest / "which"), c.at_dest);
        EXPECT_TRUE(tree_complete(dest));
        if (std::string(c.at_aside).empty())
            EXPECT_FALSE(fs::exists(aside));
        else
            EXPECT_EQ(read_file(aside / "which"), c.at_aside);
    }
}

// Every entry below `root` with its content ("/" for a folder), to compare trees byte for byte.
std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).string()] = e.is_directory() ? "/" : read_file(e.path());
    return out;
}

TEST(AsideDir, IsTheNameWithOldAdded) {
    EXPECT_EQ(aside_dir("/opt/orvane/app"), fs::path("/opt/orvane/app.old"));
    EXPECT_EQ(older_aside_dir("/opt/orvane/app"), fs::path("/opt/orvane/app.old.old"));
    EXPECT_EQ(aside_name("C:\\Program Files\\Orvane\\app"), "C:\\Program Files\\Orvane\\app.old");
}

// Trees of earlier versions carry no marker at all: only a tree this version set aside, or one marked
// finished, can be judged; otherwise both trees are kept.
TEST(JudgeLeftover, Cases) {
    struct Case {
        const char* name;
        // "missing", "plain" (no marker, no core program), "whole" (no marker, the core program), "copying"
        // (a copy begun) or "complete"
        const char* dest;
        const char* aside;  // "missing", "plain", "whole", "complete" or "recorded"
        Leftover expect;
    };
    const Case cases[] = {
        {"no aside", "plain", "missing", Leftover::none},
        {"a finished dest", "complete", "recorded", Leftover::stale},
        {"a finished dest, an unmarked aside", "complete", "plain", Leftover::stale},
        {"dest missing", "missing", "plain", Leftover::program},
        {"set aside by this version", "plain", "recorded", Leftover::program},
        {"set aside by the version before", "plain", "complete", Leftover::program},
        {"two unmarked trees", "plain", "plain", Leftover::unjudged},
        {"a copy this version began", "copying", "recorded", Leftover::program},
        // The marker goes up only once dest's tree is aside with its record: a run stopped before that.
        {"the copying marker beside an unrecorded aside", "copying", "plain", Leftover::unjudged},
        {"the copying marker beside the version before's aside", "copying", "complete", Leftover::program},
        // Without the core program a tree never ran: an earlier version's copy cut short.
        {"an earlier version's cut-short copy beside its whole tree", "plain", "whole", Leftover::program},
        {"two whole unmarked trees", "whole", "whole", Leftover::unjudged},
        {"a whole tree beside a cut-short one", "whole", "plain", Leftover::unjudged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path dest = tmp / "app", aside = tmp / "app.old";
        const std::string d = c.dest, a = c.aside;
        if (d != "missing") write_file(dest / "f", "d");
        if (d == "complete") write_file(dest / std::string(COMPLETE_MARKER), "");
        if (d == "copying") write_file(copying_marker(dest), "");
        if (a != "missing") write_file(aside / "f", "a");
        if (a == "complete") write_file(aside / std::string(COMPLETE_MARKER), "");
        if (a == "recorded") write_file(aside / std::string(MOVED_ASIDE_MARKER), "");
        if (d == "whole") write_file(payload_exe(dest), "core");
        if (a == "whole") write_file(payload_exe(aside), "core");
        EXPECT_EQ(judge_leftover(dest), c.expect);
    }
}

// An install of an earlier version: its app has no marker, and maybe an app.old kept from a failed run
// beside it. A failed swap puts back exactly the tree that stood in app, and the leftover beside it.
TEST(SwapDir, UnmarkedTreesOfEarlierVersionsComeBackAsTheyWere) {
    struct Case {
        const char* name;
        bool leftover;  // an unmarked app.old beside the unmarked app
        bool copy_fails;
        bool keep_old;
        const char* at_dest;
        const char* at_aside;  // "" for none
        const char* at_older;  // "" for none
    };
    const Case cases[] = {
        {"alone, the copy fails", false, true, true, "ran", "", ""},
        {"alone, the copy succeeds", false, false, true, "new", "ran", ""},
        {"with a leftover, the copy fails", true, true, true, "ran", "leftover", ""},
        {"with a leftover, the copy succeeds", true, false, true, "new", "ran", "leftover"},
        {"with a leftover, nothing kept", true, false, false, "new", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_file(tmp / "src" / "which", "new");
        const fs::path dest = tmp / "opt" / "app";
        write_file(dest / "which", "ran");
        write_file(dest / "lib" / "x.so", "code");
        if (c.leftover) write_file(aside_dir(dest) / "which", "leftover");
        const auto ran = listing(dest);
        CopyFn copy = copy_tree;
        if (c.copy_fails)
            copy = [](const fs::path& s, const fs::path& d) {
                copy_tree(s, d);
                throw std::runtime_error("copy broke");
            };
        if (c.copy_fails)
            EXPECT_THROW(swap_dir(tmp / "src", dest, copy, c.keep_old), std::runtime_error);
        else
            swap_dir(tmp / "src", dest, copy, c.keep_old);
        EXPECT_EQ(read_file(dest / "which"), c.at_dest);
        if (c.copy_fails) EXPECT_EQ(listing(dest), ran);
        for (const auto& [path, want] : {std::pair{aside_dir(dest), std::string(c.at_aside)},
                                         std::pair{older_aside_dir(dest), std::string(c.at_older)}}) {
            if (want.empty()) {
                EXPECT_FALSE(fs::exists(path)) << path;
            } else {
                EXPECT_EQ(read_file(path / "which"), want) << path;
            }
        }
        if (c.leftover && c.copy_fails) EXPECT_EQ(listing(aside_dir(dest)).size(), 1u);  // no record left in it
    }
}

// A run of this version killed while the copy ran, over two unmarked trees: the tree that ran waits in
// app.old (recorded), the leftover behind it; the retry judges them and a failure puts both back.
TEST(SwapDir, ARetryAfterAKilledCopyPutsBothTreesBack) {
    TempDir tmp;
    write_file(tmp / "src" / "which", "new");
    const fs::path dest = tmp / "opt" / "app";
    write_file(dest / "which", "ran");
    write_file(aside_dir(dest) / "which", "leftover");
    const auto ran = listing(dest);
    // What the kill left: the tree that ran aside with the record, the leftover behind it, a cut-short copy.
    fs::rename(aside_dir(dest), older_aside_dir(dest));
    fs::rename(dest, aside_dir(dest));
    write_file(aside_dir(dest) / std::string(MOVED_ASIDE_MARKER), "");
    write_file(dest / "half", "cut short");
    EXPECT_EQ(judge_leftover(dest), Leftover::program);
    EXPECT_THROW(
        swap_dir(
            tmp / "src", dest, [](const fs::path&, const fs::path&) { throw std::runtime_error("copy broke"); }, true),
        std::runtime_error);
    EXPECT_EQ(listing(dest), ran);
    EXPECT_EQ(read_file(aside_dir(dest) / "which"), "leftover");
    EXPECT_FALSE(fs::exists(older_aside_dir(dest)));
}

// The copying marker stands beside dest exactly while a copy is unfinished: gone after a finished copy, and
// after a failed one unless the tree put back was itself a copy cut short.
TEST(SwapDir, TheCopyingMarkerStandsWhileACopyIsUnfinished) {
    TempDir tmp;
    write_file(tmp / "src" / "f", "x");
    const fs::path dest = tmp / "opt" / "app";
    bool seen = false;
    swap_dir(tmp / "src", dest, [&](const fs::path& s, const fs::path& d) {
        seen = fs::exists(copying_marker(d));
        copy_tree(s, d);
    });
    EXPECT_TRUE(seen);
    EXPECT_FALSE(fs::exists(copying_marker(dest)));
    EXPECT_EQ(copying_marker(dest), tmp / "opt" / "app.copying");
    const CopyFn failing = [](const fs::path&, const fs::path&) { throw std::runtime_error("copy broke"); };
    EXPECT_THROW(swap_dir(tmp / "src", dest, failing), std::runtime_error);
    EXPECT_FALSE(fs::exists(copying_marker(dest)));
    EXPECT_TRUE(tree_complete(dest));
    // A cut-short copy (no finished marker, the copying marker beside it) put back stays known as one.
    fs::remove(dest / std::string(COMPLETE_MARKER));
    write_file(copying_marker(dest), "");
    EXPECT_TRUE(tree_cut_short(dest));
    EXPECT_THROW(swap_dir(tmp / "src", dest, failing), std::runtime_error);
    EXPECT_TRUE(tree_cut_short(dest));
    EXPECT_EQ(read_file(dest / "f"), "x");
}

TEST(SwapDir, OnlyAFinishedCopyIsMarked) {
    TempDir tmp;
    write_file(tmp / "src" / "f", "x");
    const fs::path dest = tmp / "app";
    swap_dir(tmp / "src", dest, copy_tree, true);
    EXPECT_TRUE(tree_complete(dest));
    EXPECT_EQ(file_mode(dest / std::string(COMPLETE_MARKER)) & 0777, 0644u);
    EXPECT_FALSE(tree_complete(tmp / "src"));
    // A copy that fails leaves no marked tree behind it, and the old one is back with its own marker.
    auto failing = [](const fs::path& s, const fs::path& d) {
        copy_tree(s, d);
        throw std::runtime_error("copy broke");
    };
    fs::remove(dest / std::string(COMPLETE_MARKER));
    EXPECT_THROW(swap_dir(tmp / "src", dest, failing, true), std::runtime_error);
    EXPECT_FALSE(tree_complete(dest));
    // A link or folder at the marker's name does not count.
    fs::create_directory(dest / std::string(COMPLETE_MARKER));
    EXPECT_FALSE(tree_complete(dest));
}

}  // namespace
}  // namespace orvane::install::routine
