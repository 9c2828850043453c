/*
 * Exercises the file readers on real files in a temporary folder, then the checks made on JSON
 * text before it is parsed. The readers return an optional, so an empty file and a failed read
 * stay distinct, and details of a failure go to an object the caller may pass. read_regular adds a
 * size limit and refuses what is not a regular file. The JSON tests go from nesting depth, through
 * encoding, to parsing a text as exactly one document.
 */
#include "orvane/file_read.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "orvane/json_depth.hpp"
#include "support/temp_dir.hpp"

namespace fr = orvane::file_read;
namespace fs = std::filesystem;
using orvane::testing::write_file;

namespace {

class FileRead : public orvane::testing::TempDirTest {};

TEST_F(FileRead, WholeFileOrAtMostTheLimit) {
    const std::string big(200000, 'x');  // more than one read's worth
    write_file(root / "f", big + "end");
    // 200003 bytes must come back whole, so a reader that stopped after one buffer would lose
    // "end".
    EXPECT_EQ(fr::read_all(root / "f"), big + "end");
    EXPECT_EQ(fr::read_all(root / "f", 3), "xxx");
    EXPECT_EQ(fr::read_all(root / "f", 100000)->size(), 100000u);
    write_file(root / "empty", "");
    // An empty file gives an optional that holds "". An empty optional would not compare equal to
    // it.
    EXPECT_EQ(fr::read_all(root / "empty"), "");
}

TEST_F(FileRead, FailuresSayWhetherOpeningOrReadingFailed) {
    fr::Failure f;
    EXPECT_FALSE(fr::read_all(root / "missing", 0, &f).has_value());
    EXPECT_EQ(f.err, ENOENT);
    EXPECT_TRUE(f.opening);
    // Cleared so that the error and the opening flag of the first failure cannot pass for those of
    // the second.
    f = {};
    EXPECT_FALSE(fr::read_all(root, 0, &f).has_value());  // a folder opens but cannot be read
    EXPECT_EQ(f.err, EISDIR);
    EXPECT_FALSE(f.opening);
    EXPECT_FALSE(fr::read_all(root / "missing").has_value());  // no failure asked for
}

TEST_F(FileRead, ReadRestStartsAtTheOffsetAndLeavesTheDescriptorOpen) {
    write_file(root / "f", "abcdef");
    const int fd = ::open((root / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char two[2];
    ASSERT_EQ(::read(fd, two, 2), 2);
    // Two of the six bytes are already consumed, so reading goes on from the descriptor's own
    // position and does not rewind.
    EXPECT_EQ(fr::read_rest(fd), "cdef");
    // Seeking shows that read_rest did not close the descriptor, and also rewinds it for the
    // limited read that follows.
    EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);  // still open
    EXPECT_EQ(fr::read_rest(fd, 4), "abcd");
    ::close(fd);
    int err = 0;
    EXPECT_FALSE(fr::read_rest(-1, 0, &err).has_value());
    EXPECT_EQ(err, EBADF);
}

TEST_F(FileRead, ReadRegularRefusesWhatOthersCouldPlant) {
    write_file(root / "ok", "abc");
    // The limit used below is 10 bytes and is inclusive: 10 pass, 11 are too large.
    write_file(root / "limit", std::string(10, 'x'));
    write_file(root / "over", std::string(11, 'x'));
    fs::create_symlink(root / "ok", root / "link");
    fs::create_symlink("/dev/zero", root / "zero");
    // A plain blocking open of a FIFO for reading waits for a writer, and none exists here, so the
    // refusal has to come without that wait.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    const int fd = ::open((root / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // The file claims 4 GiB without holding data. That is more than 32 bits can count, so a size
    // cut to 32 bits would look like 0.
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
    ::close(fd);
    fs::create_directory(root / "folder");

    // A refusal is an empty got, and the two flags tell its kind. Both stay false when the open
    // itself fails, as for the link that is not followed.
    struct Case {
        const char* name;
        bool follow;
        std::optional<std::string> got;
        bool not_regular, too_large;
    } cases[] = {
        {"ok", false, "abc", false, false},
        {"limit", false, std::string(10, 'x'), false, false},
        {"over", false, std::nullopt, false, true},
        {"link", false, std::nullopt, false, false},  // ELOOP: the link itself is refused
        {"link", true, "abc", false, false},
        {"zero", true, std::nullopt, true, false},
        {"fifo", false, std::nullopt, true, false},
        {"sparse", false, std::nullopt, false, true},
        {"folder", false, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.follow ? " (followed)" : ""));
        fr::Failure f;
        EXPECT_EQ(fr::read_regular(root / c.name, 10, &f, c.follow), c.got);
        EXPECT_EQ(f.not_regular, c.not_regular);
        EXPECT_EQ(f.too_large, c.too_large);
    }
    fr::Failure f;
    // With the follow argument left out, a link is refused as well, so following has to be asked
    // for.
    EXPECT_FALSE(fr::read_regular(root / "link", 10, &f).has_value());
    EXPECT_EQ(f.err, ELOOP);
}

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
    using orvane::json_depth::within;
    // The default limit is 64 levels, inclusive.
    EXPECT_TRUE(within(std::string(64, '[') + std::string(64, ']')));
    EXPECT_FALSE(within(std::string(65, '[') + std::string(65, ']')));
    // The brackets are never closed, yet the depth alone is enough to refuse the text.
    EXPECT_FALSE(within(std::string(50000, '{')));
    // The depth is 3: the outer object, the array under b and the object in it. The escaped quote
    // must not end its string, or the four braces after it would count.
    EXPECT_TRUE(within(R"({"a": "[[[[[[[[[[", "b": [{"c": "\"{{{{"}]})", 3));
    // Five brackets open in all, but no more than three at the same time.
    EXPECT_TRUE(within("[[[]],[[]]]", 3));  // siblings do not add up
    EXPECT_FALSE(within("[[[[]]]]", 3));
}

TEST(JsonDepth, ParsableRecordsAreUtf8WithoutAMarkAndShallow) {
    using orvane::json_depth::parsable;
    EXPECT_TRUE(parsable("{\"a\": [\"\\u00e9\", \"\xc3\xa9\"]}"));
    // Passing here does not mean the text is a JSON document: the empty text passes, while
    // parse_whole refuses it below.
    EXPECT_TRUE(parsable(""));
    EXPECT_FALSE(parsable("\xEF\xBB\xBF{}"));
    // The byte FF cannot occur in UTF-8, even inside a JSON string.
    EXPECT_FALSE(parsable("{\"a\": \"\xff\"}"));
    EXPECT_FALSE(parsable("{\"a\": \"\xed\xa0\x80\"}"));  // an encoded surrogate
    EXPECT_FALSE(parsable(std::string(65, '[') + std::string(65, ']')));
    EXPECT_TRUE(parsable("[[[]]]", 3));
    EXPECT_FALSE(parsable("[[[[]]]]", 3));
}

TEST(JsonDepth, OnlyAWholeDocumentParses) {
    using orvane::json_depth::parse_whole;
    // Texts with a NUL are built with a length, since a plain C string would end at the NUL and
    // hide the junk. In the third row that is 8 bytes of object, the NUL and 8 bytes of junk, 17
    // in all.
    const struct {
        const char* name;
        std::string text;
        bool parses;
    } rows[] = {
        {"object", R"({"a": 1})", true},
        {"blanks around", " \n\t{\"a\": 1}\r\n ", true},
        {"NUL and junk after", std::string("{\"a\": 1}\0garbage{", 17), false},
        {"NUL after", std::string("{\"a\": 1}\0", 9), false},
        {"NUL inside a string", std::string("{\"a\": \"x\0y\"}", 13), false},
        {"a second value", R"({"a": 1} {"b": 2})", false},
        {"a second scalar", "1 2", false},
        {"junk after", R"({"a": 1}x)", false},
        {"nothing", "", false},
        {"too deep", std::string(65, '[') + std::string(65, ']'), false},
    };
    for (const auto& row : rows) EXPECT_EQ(parse_whole(row.text).has_value(), row.parses) << row.name;
    // The caller's JSON type is used for the result: ordered_json keeps b before a, where the
    // default type would sort the keys.
    EXPECT_EQ(*parse_whole<nlohmann::ordered_json>(R"({"b": 1, "a": 2})"),
              nlohmann::ordered_json::parse(R"({"b": 1, "a": 2})"));
}

}  // namespace
