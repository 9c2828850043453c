/*
 * Checks the installer's sums on disk room from both sides: how much a folder or payload will
 * take, and whether the file systems it goes to have that much free. For the second, problem()
 * turns needs into existing folders, groups them by device and asks for the free room; FakeDisks
 * answers here, so the disk of the test machine plays no part. The size readers run on real files
 * instead: sample archives and small files built byte by byte, damaged ones among them.
 */
#include "orvane/install/space.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "orvane/errors.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::space {
namespace {
using orvane::testing::TempDir;
using orvane::testing::write_file;
namespace fs = std::filesystem;

// Wanted texts are built with t() rather than spelled out, so the checks are on the numbers and
// the choice of message, not on the wording.
std::string mb(long long n) { return t("installer.space.mb", {{"size", n}}); }
std::string gb(const char* s) { return t("installer.space.gb", {{"size", s}}); }

// The floor is 1 MB, so 0 bytes reads as 1. Ties go to the even number: 2.5 gives 2, 3.5 gives 4.
// The unit is picked before rounding, which is why 999'999'999 stays 1000 MB. 1.25 has an exact
// double and its tie goes to 1.2, whereas the double for 1.05 lies slightly above it and gives
// 1.1.
TEST(SizeText, MegabytesRoundHalfToEvenAndGigabytesKeepOneDigit) {
    struct Case {
        Bytes n;
        std::string want;
    } cases[] = {
        {0, mb(1)},
        {1'499'999, mb(1)},
        {1'500'000, mb(2)},
        {2'500'000, mb(2)},
        {3'500'000, mb(4)},
        {999'999'999, mb(1000)},
        {1'000'000'000, gb("1.0")},
        {1'250'000'000, gb("1.2")},
        {1'050'000'000, gb("1.1")},
        {12'345'678'901ULL, gb("12.3")},
    };
    for (const auto& c : cases) EXPECT_EQ(size_text(c.n), c.want) << bytes_text(c.n);
}

// The functions made here capture this, so the object must outlive them. A folder missing from
// device_of, or a device missing from free_of, plays a failing system call.
struct FakeDisks {
    std::map<std::string, std::uint64_t> device_of;  // folder text -> device
    std::map<std::uint64_t, Bytes> free_of;
    std::vector<std::string> usage_calls;

    Device device() {
        return [this](const fs::path& p) -> std::uint64_t {
            auto it = device_of.find(p.string());
            if (it == device_of.end()) throw std::system_error(ENOENT, std::generic_category(), p.string());
            return it->second;
        };
    }
    Usage usage() {
        return [this](const std::string& folder) {
            usage_calls.push_back(folder);
            auto it = free_of.find(device_of.at(folder));
            if (it == free_of.end()) throw std::system_error(EIO, std::generic_category(), folder);
            DiskUsage u;
            u.free = it->second;
            return u;
        };
    }
};

TEST(Problem, NoNeedsQueriesNothing) {
    FakeDisks disks;
    EXPECT_EQ(problem({}, disks.usage(), disks.device()), std::nullopt);
    EXPECT_TRUE(disks.usage_calls.empty());
}

TEST(Problem, ExactlyEnoughPassesAndOneByteLessFails) {
    TempDir tmp;
    FakeDisks disks;
    disks.device_of[tmp.path().string()] = 1;
    disks.free_of[1] = 1000 + MARGIN;
    std::vector<Need> needs{{tmp.path(), 1000, "copy"}};
    EXPECT_EQ(problem(needs, disks.usage(), disks.device()), std::nullopt);

    disks.free_of[1] = 999 + MARGIN;
    auto msg = problem(needs, disks.usage(), disks.device());
    ASSERT_TRUE(msg);
    std::string item = t("installer.space.item", {{"what", "copy"}, {"size", mb(1)}});
    EXPECT_EQ(*msg, t("installer.space.not_enough", {{"place", tmp.path().string()},
                                                     {"need", size_text(1000 + MARGIN)},
                                                     {"parts", item},
                                                     {"free", size_text(999 + MARGIN)},
                                                     {"short", mb(1)}}));
}

TEST(Problem, TwoNeedsOnOneFileSystemShareOneMargin) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "a");
    FakeDisks disks;
    disks.device_of[tmp.path().string()] = 7;
    disks.device_of[(tmp.path() / "a").string()] = 7;
    disks.free_of[7] = 600'000'000;
    // The first folder has no entry of its own in device_of: it is looked up as the temporary
    // folder, the nearest one that exists, and so lands on device 7 with the second.
    std::vector<Need> needs{{tmp.path() / "missing" / "deeper", 300'000'000, "first"},
                            {tmp.path() / "a", 300'000'000, "second"}};
    auto msg = problem(needs, disks.usage(), disks.device());
    ASSERT_TRUE(msg);
    std::string parts = t("installer.space.item", {{"what", "first"}, {"size", mb(300)}}) + t("installer.space.and") +
                        t("installer.space.item", {{"what", "second"}, {"size", mb(300)}});
    // 600 MB of needs plus one MARGIN is 667 MB against 600 free, hence 67 short; a margin for
    // both needs would make it about 734.
    EXPECT_EQ(
        *msg,
        t("installer.space.not_enough",
          {{"place", tmp.path().string()}, {"need", mb(667)}, {"parts", parts}, {"free", mb(600)}, {"short", mb(67)}}));
    // The usage query was asked about the nearest existing folder of the first need.
    ASSERT_EQ(disks.usage_calls.size(), 1u);
    EXPECT_EQ(disks.usage_calls[0], tmp.path().string());
}

TEST(Problem, OnlyTheFirstShortFileSystemIsReported) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "one");
    fs::create_directory(tmp.path() / "two");
    fs::create_directory(tmp.path() / "three");
    FakeDisks disks;
    disks.device_of[(tmp.path() / "one").string()] = 1;
    disks.device_of[(tmp.path() / "two").string()] = 2;
    disks.device_of[(tmp.path() / "three").string()] = 3;
    disks.free_of[1] = Bytes(1) << 40;
    disks.free_of[2] = 10;
    disks.free_of[3] = 10;
    auto msg = problem({{tmp.path() / "one", 5, "a"}, {tmp.path() / "two", 5, "b"}, {tmp.path() / "three", 5, "c"}},
                       disks.usage(), disks.device());
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg,
              t("installer.space.not_enough", {{"place", (tmp.path() / "two").string()},
                                               {"need", size_text(5 + MARGIN)},
                                               {"parts", t("installer.space.item", {{"what", "b"}, {"size", mb(1)}})},
                                               {"free", size_text(10)},
                                               {"short", size_text(5 + MARGIN - 10)}}));
    // Devices 1 and 2 were asked. The search ends at the first shortage, so device 3, just as
    // short, is not queried.
    EXPECT_EQ(disks.usage_calls.size(), 2u);
}

TEST(Problem, FailingQueriesDropTheirNeeds) {
    TempDir tmp;
    // Both folders must really exist, or the walk up to an existing folder would ask about the
    // temporary folder instead.
    fs::create_directory(tmp.path() / "nodev");
    fs::create_directory(tmp.path() / "nousage");
    FakeDisks disks;  // "nodev" has no device; device 9 has no usage
    disks.device_of[(tmp.path() / "nousage").string()] = 9;
    std::vector<std::string> warnings;
    EXPECT_EQ(problem({{tmp.path() / "nodev", 5, "a"}, {tmp.path() / "nousage", 5, "b"}}, disks.usage(), disks.device(),
                      [&](const std::string& w) { warnings.push_back(w); }),
              std::nullopt);
    // Neither failure passes silently as enough room.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find((tmp.path() / "nodev").string()), std::string::npos);
    EXPECT_NE(warnings[1].find((tmp.path() / "nousage").string()), std::string::npos);
}

TEST(Problem, ErrorsThatAreNotOperatingSystemErrorsPass) {
    TempDir tmp;
    // A std::system_error from a query becomes a warning. A std::logic_error points to a mistake
    // in the program and has to reach the caller.
    Device bad = [](const fs::path&) -> std::uint64_t { throw std::logic_error("boom"); };
    EXPECT_THROW(problem({{tmp.path(), 1, "a"}}, {}, bad), std::logic_error);
}

TEST(Existing, WalksUpToTheNearestExistingFolder) {
    TempDir tmp;
    write_file(tmp.path() / "file", "x");
    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
    EXPECT_EQ(existing(tmp.path() / "a" / "b" / "c"), tmp.path());
    EXPECT_EQ(existing(tmp.path() / "file" / "below"), tmp.path() / "file");  // a file exists too
    EXPECT_EQ(existing(tmp.path() / "dangling"), tmp.path());                 // a dangling link is missing
    EXPECT_EQ(existing(tmp.path()), tmp.path());
    // A relative path runs out of parents at an empty path, which names no folder; the answer is
    // "." instead.
    EXPECT_EQ(existing("no-such-relative-folder/x"), fs::path("."));
}

TEST(TreeSize, CountsFilesAndLinksByTheirOwnSizeOnly) {
    TempDir tmp;
    EXPECT_EQ(tree_size(tmp.path() / "missing"), 0u);
    fs::create_directories(tmp.path() / "sub" / "deep");
    write_file(tmp.path() / "a", std::string(100, 'a'));
    write_file(tmp.path() / "sub" / "deep" / "b", std::string(50, 'b'));
    std::string target = "a";
    fs::create_symlink(target, tmp.path() / "link-to-file");
    fs::create_directory_symlink(tmp.path() / "sub", tmp.path() / "link-to-folder");
    // 100 for a, 50 for b and 1 for link-to-file, whose size is the length of its target text "a",
    // make 151. link-to-folder adds nothing; walking into it would count b a second time.
    EXPECT_EQ(tree_size(tmp.path()), 150u + target.size());
    EXPECT_EQ(tree_size(tmp.path() / "a"), 0u);  // not a folder
}

TEST(Varint, DecodesAndRefusesAnEleventhByte) {
    // Seven bits per byte, lowest first: 0x65 + (0x0E << 7) + (0x26 << 14) = 101 + 1792 + 622592 =
    // 624485. The second value is the index after the last byte read.
    auto [v, i] = detail::_varint({0xE5, 0x8E, 0x26}, 0);
    EXPECT_EQ(bytes_text(v), "624485");
    EXPECT_EQ(i, 3u);
    // Nine bytes carry 63 zero bits, so the tenth sets bit 63, the top one. An eleventh would
    // shift by 70, past the 64 bits.
    std::vector<unsigned char> ten(9, 0x80);
    ten.push_back(0x01);
    EXPECT_EQ(detail::_varint(ten, 0).first, Bytes(1) << 63);
    std::vector<unsigned char> eleven(10, 0x80);
    eleven.push_back(0x01);
    EXPECT_THROW(detail::_varint(eleven, 0), ValueError);
    EXPECT_THROW(detail::_varint({0x80}, 0), ValueError);
}

fs::path data(const char* name) { return fs::path(ORVANE_TEST_DATA) / "space" / name; }

TEST(UnpackedSize, XzStreamsFromTheirIndexes) {
    EXPECT_EQ(unpacked_size(data("empty.xz")), 0u);
    EXPECT_EQ(unpacked_size(data("zeros100k.xz")), 100000u);
    // An index covers its own stream, so the reader must go on to the stream before the last and
    // add both sizes.
    EXPECT_EQ(unpacked_size(data("two_streams.xz")), 150000u);
}

TEST(UnpackedSize, XzFaults) {
    TempDir tmp;
    // message also picks the check: "ok" stands for a size of 0, and other text must equal that of
    // the ValueError. Eight zero bytes are two whole groups of padding with no stream; five leave
    // a remainder.
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;  // nullptr: an operating-system error
    } cases[] = {
        {"empty.xz", "", "ok"},
        {"zeros.xz", std::string(8, '\0'), "ok"},
        {"five.xz", std::string(5, '\0'), nullptr},
        {"short.xz", std::string(20, 'x'), "not an xz file"},
        {"nomagic.xz", std::string(24, 'x'), "not an xz file"},
    };
    for (const auto& c : cases) {
        fs::path p = tmp.path() / c.name;
        write_file(p, c.bytes);
        if (c.message == nullptr) {
            EXPECT_THROW(unpacked_size(p), std::system_error) << c.name;
        } else if (std::string(c.message) == "ok") {
            EXPECT_EQ(unpacked_size(p), 0u) << c.name;
        } else {
            try {
                unpacked_size(p);
                ADD_FAILURE() << c.name;
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), c.message) << c.name;
            }
        }
    }
    // An index that does not start with 0x00.
    std::string bad = std::string(12, 'h') + std::string("\x01\x00\x00\x00", 4);
    // Twelve filler bytes, a four-byte index and this footer make 28 bytes. A backward size of 0
    // stands for (0 + 1) * 4 = 4, so the index is sought at 28 - 12 - 4 = 12, where 0x01 stands.
    std::string footer(12, '\0');
    footer[10] = 'Y';
    footer[11] = 'Z';  // backward size 0: a four-byte index
    write_file(tmp.path() / "badindex.xz", bad + footer);
    try {
        unpacked_size(tmp.path() / "badindex.xz");
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "bad xz index");
    }
}

TEST(UnpackedSize, XzPaddingAndIndexSizesFromHostileFiles) {
    TempDir tmp;
    // 64 MiB of stream padding after a real stream (a hole, so the file costs nothing) still ends in it.
    const fs::path padded = tmp.path() / "padded.xz";
    fs::copy_file(data("zeros100k.xz"), padded);
    const auto size = fs::file_size(padded);
    fs::resize_file(padded, size + (std::uintmax_t{64} << 20));
    EXPECT_EQ(unpacked_size(padded), 100000u);
    // Padding that is not a whole number of four-byte groups leaves a footer that is none.
    const fs::path odd = tmp.path() / "odd.xz";
    fs::copy_file(data("zeros100k.xz"), odd);
    // Of the six zeros, four make a group of padding; the two left over shift the last twelve
    // bytes, which then end in zeros and not in YZ.
    fs::resize_file(odd, size + 6);
    EXPECT_THROW(unpacked_size(odd), ValueError);
    // A footer that claims a 16 GiB index is refused before anything that large is read.
    std::string footer(12, '\0');
    // 0xFFFFFFFF stands for (0xFFFFFFFF + 1) * 4 = 2^34 bytes; in 32 bits the sum would wrap to 0.
    // The file has 76 bytes.
    footer[4] = footer[5] = footer[6] = footer[7] = '\xff';
    footer[10] = 'Y';
    footer[11] = 'Z';
    write_file(tmp.path() / "hugeindex.xz", std::string(64, 'h') + footer);
    try {
        unpacked_size(tmp.path() / "hugeindex.xz");
        ADD_FAILURE();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "bad xz index");
    }
}

TEST(UnpackedSize, GzipTrailerPlusWholeMultiplesOfTheFileSize) {
    TempDir tmp;
    // The last four bytes, lowest first, are 0x00002710 = 10000.
    write_file(tmp.path() / "p.tar.gz", std::string("\x1f\x8b junk", 7) + std::string("\x10\x27\x00\x00", 4));
    EXPECT_EQ(unpacked_size(tmp.path() / "p.tar.gz"), 10000u);

    fs::path big = tmp.path() / "big.tar.gz";
    {
        int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // The trailer holds the size modulo 2^32. The file itself is 2^32 bytes long, a hole with
        // a trailer of 10, so one whole 2^32 is added: 10 + 4294967296 = 4294967306.
        ASSERT_EQ(::ftruncate(fd, (off_t(1) << 32) - 4), 0);
        ASSERT_EQ(::pwrite(fd, "\x0a\x00\x00\x00", 4, (off_t(1) << 32) - 4), 4);
        ::close(fd);
    }
    EXPECT_EQ(bytes_text(unpacked_size(big)), "4294967306");

    write_file(tmp.path() / "tiny.gz", "ab");
    EXPECT_THROW(unpacked_size(tmp.path() / "tiny.gz"), std::system_error);
}

TEST(UnpackedSize, OtherNamesTakeTheFileSize) {
    TempDir tmp;
    // The ending is matched with its case, and .tgz does not count as compressed. Read as gzip,
    // the last four digits would give 959985462 instead of 10.
    for (const char* name : {"payload.tar", "payload.tar.GZ", "payload.tar.Xz", "payload.tgz"}) {
        write_file(tmp.path() / name, "0123456789");
        EXPECT_EQ(unpacked_size(tmp.path() / name), 10u) << name;
    }
    EXPECT_THROW(unpacked_size(tmp.path() / "missing.tar"), std::system_error);
}

}  // namespace
}  // namespace orvane::install::space
