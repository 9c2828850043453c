/*
 * Builds small single-file installers in a temporary folder and checks how their index is read,
 * how the payload archive is copied out and how the running program finds its own file again.
 * make_single lays out stored bytes, then the index, then a trailer that tells where the index
 * begins. The index tests work on strings and a read callback, the later-files tests on an open
 * descriptor. The environment test goes through process-wide state: adopt_environment has to run
 * first, and what it takes from the variables decides what program, later_files and reopen_program
 * give.
 */
#include "orvane/install/onefile.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "onefile/index.hpp"
#include "orvane/posix/unique_fd.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::onefile {
namespace {
namespace fs = std::filesystem;
namespace of = ::orvane::onefile;
using orvane::testing::read_file;
using orvane::testing::ScopedEnv;
using orvane::testing::TempDir;
using orvane::testing::write_file;

// Gives the digest as lower-case hex, high half of each byte first, so the byte 0xa7 becomes a7.
// The index parser refuses upper case, so the digits must stay lower case.
std::string sha256(const std::string& s) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) (out += digits[d[i] >> 4]) += digits[d[i] & 15];
    return out;
}

// A single file as the packer lays it out: a start, the stored files, the index and the trailer.
struct Stored {
    std::string path;
    std::string bytes;
    // Only sets what the index says about the file. make_single stores the bytes unchanged either
    // way, so false gives an entry marked as compressed whose bytes are not.
    bool raw = true;
    std::string digest = {};  // of the bytes when empty
};

// Offsets count from the start of the whole file. The start is 16 bytes long, so the first stored
// file has offset 16 and the next one 16 plus the first one's length.
fs::path make_single(const fs::path& at, const std::vector<Stored>& files) {
    std::string body = "start-up program";
    std::string index;
    std::set<std::string> folders;
    for (const auto& f : files) {
        // The folders above a file come first.
        for (std::size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
            // For lib/payload.tar.xz this adds the folder lib before the file's own entry. The
            // reader refuses a file whose folder is not listed, and a path listed twice, so the
            // set lets each folder in once.
            of::Entry d;
            d.folder = true;
            d.mode = 0755;
            d.path = f.path.substr(0, slash);
            if (folders.insert(d.path).second) index += of::format_entry(d);
        }
        of::Entry e;
        e.mode = 0644;
        e.size = f.bytes.size();
        // Must be taken before the bytes are appended below, or it would point past the file's own
        // data.
        e.offset = body.size();
        e.stored = f.bytes.size();
        e.raw = f.raw;
        e.sha256 = f.digest.empty() ? sha256(f.bytes) : f.digest;
        e.path = f.path;
        body += f.bytes;
        index += of::format_entry(e);
    }
    // At this point the body ends where the index begins, so its size is the index offset that the
    // trailer carries.
    write_file(at, body + index + of::make_trailer(body.size(), index));
    return at;
}

// Gives an owning descriptor, so keep the result in a variable for as long as its number is used.
posix::UniqueFd open_read(const fs::path& p) { return posix::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }

TEST(Index, FrameDigestsComeBackAndMalformedOnesAreRefused) {
    const std::string a(64, 'a'), b(64, 'b');
    of::Entry e;
    e.mode = 0644;
    e.size = 5;
    e.stored = 3;
    e.sha256 = a;
    e.path = "lib/libbig.so";
    e.frame_sha256 = {a, b};
    const std::string line = of::format_entry(e);
    // The last field is a tab, 64 hex digits, a comma, 64 more and the line end: 1 + 64 + 1 + 64 +
    // 1 = 131 characters.
    EXPECT_EQ(line.substr(line.size() - 131), "\t" + a + "," + b + "\n");
    auto back = of::parse_index(line);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0].path, "lib/libbig.so");
    EXPECT_EQ((*back)[0].frame_sha256, (std::vector<std::string>{a, b}));
    // Without frame digests the entry must still parse and come back with an empty list; the field
    // is optional.
    e.frame_sha256.clear();
    EXPECT_TRUE(of::parse_index(of::format_entry(e))->at(0).frame_sha256.empty());

    // The fields are kind, mode, size, offset, stored size, method, digest and path, parted by
    // tabs. The tab at the end opens the frame digest field, which each of the first five rows
    // then fills wrongly.
    const std::string head = "f\t644\t5\t0\t3\tzstd\t" + a + "\tlib/x\t";
    for (const std::string& bad : {head + "\n",                                        // a tab, no digest
                                   head + a + ",\n",                                   // an empty one
                                   head + a.substr(1) + "\n",                          // too short
                                   head + std::string(64, 'A') + "\n",                 // upper case
                                   head + a + "\t" + b + "\n",                         // a further field
                                   "f\t644\t5\t0\t5\traw\t" + a + "\tp\t" + a + "\n",  // a raw file
                                   "d\t755\t0\t0\t0\tzstd\t\tdir\t" + a + "\n"}) {     // a folder
        SCOPED_TRACE(bad);
        EXPECT_FALSE(of::parse_index(bad));
    }
}

// A file waits for the later copy only if it is named payload.tar.xz, stands at the top and is
// stored raw. The same name under lib is left out, and so is the raw EULA.md.
TEST(LaterFiles, OnlyThePayloadArchiveStoredAsItIsWaits) {
    TempDir tmp;
    auto single = make_single(tmp / "single", {{"orvane-installer", "entry", false},
                                               {"payload.tar.xz", "the archive"},
                                               {"lib/payload.tar.xz", "not at the top"},
                                               {"EULA.md", "text"}});
    auto fd = open_read(single);
    auto files = detail::later_files(fd.get());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "payload.tar.xz");
    // The archive's text has 11 characters, and a raw file's size is its byte count.
    EXPECT_EQ(files[0].size, 11u);
}

TEST(LaterFiles, CopiedOutPrivatelyOnceAndChecked) {
    TempDir tmp;
    // 3 << 20 is 3145728 bytes, so the copy has to go through several reads and writes and still
    // give the same content and digest.
    const std::string archive(3 << 20, 'a');  // more than one block
    auto single = make_single(tmp / "single", {{"orvane-installer", "entry"}, {"payload.tar.xz", archive}});
    fs::create_directory(tmp / "unpack");
    auto fd = open_read(single);
    // The returned names are relative to the target folder, which has to exist beforehand; the
    // test creates it.
    EXPECT_EQ(detail::unpack_later_files(fd.get(), tmp / "unpack"), std::vector<std::string>{"payload.tar.xz"});
    EXPECT_EQ(read_file(tmp / "unpack" / "payload.tar.xz"), archive);
    EXPECT_EQ(fs::status(tmp / "unpack" / "payload.tar.xz").permissions(), fs::perms(0644));
    EXPECT_FALSE(fs::exists(tmp / "unpack" / "orvane-installer"));  // the start-up program's part
    // A second call of the same run keeps what is there.
    EXPECT_EQ(detail::unpack_later_files(fd.get(), tmp / "unpack"), std::vector<std::string>{"payload.tar.xz"});
}

TEST(LaterFiles, ADamagedCopyIsRefusedAndRemoved) {
    TempDir tmp;
    // The digest is well formed but not that of the bytes. The index is therefore accepted, and
    // the mismatch can only show once the stored bytes are hashed.
    auto single = make_single(tmp / "single", {{"payload.tar.xz", "the archive", true, std::string(64, '0')}});
    fs::create_directory(tmp / "unpack");
    auto fd = open_read(single);
    try {
        detail::unpack_later_files(fd.get(), tmp / "unpack");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the installer file is damaged at payload.tar.xz; fetch it again");
    }
    // The whole folder is checked, not just the final name, so a partial copy under another name
    // would fail the test too.
    EXPECT_TRUE(fs::is_empty(tmp / "unpack"));
}

TEST(LaterFiles, NotASingleFileOrAnIndexOutsideTheFile) {
    TempDir tmp;
    write_file(tmp / "plain", "no trailer here, just some bytes that are long enough");
    auto plain = open_read(tmp / "plain");
    EXPECT_THROW(detail::later_files(plain.get()), std::runtime_error);
    auto single = make_single(tmp / "single", {{"payload.tar.xz", "the archive"}});
    std::string bytes = read_file(single);
    // Bytes 8 to 15 of the trailer hold the index offset. Setting it to 1 << 30, about a thousand
    // million, points far beyond a file of a few hundred bytes, and the reader must throw instead
    // of reading there.
    of::put_u64(reinterpret_cast<unsigned char*>(bytes.data()) + bytes.size() - of::TRAILER_SIZE + 8, 1u << 30);
    write_file(single, bytes);
    auto bad = open_read(single);
    EXPECT_THROW(detail::later_files(bad.get()), std::runtime_error);
}

// The one reader of the index, which the start-up program uses too: any change to the index, and a file
// cut short or extended, is refused as damaged; only a file without anything appended carries nothing.
TEST(Index, ChangedCutOrExtendedFilesAreDamaged) {
    TempDir tmp;
    const std::string good = read_file(make_single(tmp / "single", {{"payload.tar.xz", "the archive"}}));
    const std::size_t index_at =
        of::get_u64(reinterpret_cast<const unsigned char*>(good.data()) + good.size() - of::TRAILER_SIZE + 8);
    // Feeds the reader from a string in place of a file. The last argument is the length of a file
    // with nothing appended: at exactly that length the answer is that it carries nothing, at
    // another it is damaged.
    auto read = [](const std::string& bytes, std::uint64_t bare = 0) {
        return of::read_index(
            bytes.size(),
            [&](void* buf, std::size_t n, std::uint64_t off) {
                // The offset is compared first and the length then with what remains. Adding the
                // two could wrap around for a huge offset and let it pass.
                if (off > bytes.size() || n > bytes.size() - off) throw std::runtime_error("short");
                std::memcpy(buf, bytes.data() + off, n);
            },
            bare);
    };
    EXPECT_EQ(read(good).entries.size(), 1u);
    // Makes a fresh trailer for the index given, so its digest matches. The rows built this way
    // are thus refused for what the index says and not for a wrong digest.
    auto with_index = [&](const std::string& index) {
        return good.substr(0, index_at) + index + of::make_trailer(index_at, index);
    };
    const std::string index = good.substr(index_at, good.size() - of::TRAILER_SIZE - index_at);
    std::string changed = good;
    // Turns the mode 644 into 444, which is still a valid mode. The line parses as before, so only
    // the digest over the index can tell the change.
    changed[index_at + index.find("644")] = '4';  // a changed mode, digest as it was
    struct Row {
        const char* name;
        std::string bytes;
    };
    // The last row gives a file of 9 bytes the offset index_at, which puts its data where the
    // index itself begins. The row before it lists lib/x without an entry for lib.
    const Row rows[] = {
        {"changed_mode", changed},
        {"changed_digest", good.substr(0, good.size() - 1) + char(good.back() ^ 1)},
        {"cut_short", good.substr(0, good.size() - 10)},
        {"extended", good + "more"},
        {"duplicate_path", with_index(index + index)},
        {"no_folder_above", with_index("f\t644\t0\t0\t0\traw\t" + std::string(64, 'a') + "\tlib/x\n")},
        {"bytes_after_the_index",
         with_index("f\t644\t9\t" + std::to_string(index_at) + "\t9\traw\t" + std::string(64, 'a') + "\tx\n")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        try {
            read(row.bytes, 16);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // rfind with start 0 looks at the front only, so this asks whether the message begins
            // with the text.
            EXPECT_EQ(std::string(e.what()).rfind("the installer file is damaged", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find("fetch it again"), std::string::npos) << e.what();
        }
    }
    try {
        // These are 16 characters, equal to the bare length passed, so nothing is appended.
        read("start-up program", 16);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the installer file carries nothing");
    }
}

TEST(AdoptEnvironment, TakesTheDescriptorOnlyBesideTheFileAndHidesBoth) {
    TempDir tmp;
    auto single = make_single(tmp / "single", {{"payload.tar.xz", "the archive"}});
    auto fd = open_read(single);
    ::fcntl(fd.get(), F_SETFD, 0);
    // Adoption reads these two variables: one names the program's path, the other gives the number
    // of the open descriptor. Clearing close-on-exec above puts the descriptor in the state an
    // inherited one has.
    const ScopedEnv program_var(PROGRAM_ENV), fd_var(of::FD_ENV);
    program_var.set(single.string());
    fd_var.set(std::to_string(fd.get()));
    adopt_environment();
    EXPECT_EQ(program(), single);
    EXPECT_EQ(::getenv(PROGRAM_ENV), nullptr);
    EXPECT_EQ(::getenv(of::FD_ENV), nullptr);
    EXPECT_EQ(later_files().size(), 1u);
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // no child inherits it

    // The file as it started is read through the descriptor, whatever stands at its path now.
    const std::string bytes = read_file(single);
    // Another file now stands at the path. A reopen by path would read that one, so equal bytes
    // below show that the adopted descriptor was used.
    fs::rename(single, tmp / "aside");
    fs::create_symlink("/etc/hostname", single);
    // The second round shows that reading one reopened descriptor to its end does not move the
    // start of the next.
    for (int i = 0; i < 2; ++i) {
        posix::UniqueFd again = reopen_program();
        ASSERT_TRUE(again);
        // One byte more than the file holds, so a longer file would show in the count that read
        // returns.
        std::string got(bytes.size() + 1, '\0');
        EXPECT_EQ(::read(again.get(), got.data(), got.size()), static_cast<ssize_t>(bytes.size()));
        got.resize(bytes.size());
        EXPECT_EQ(got, bytes);
    }
    // Adopted the same while its path names something else: the descriptor is what counts.
    program_var.set(single.string());
    // Both variables are set anew because adoption removes them from the environment.
    fd_var.set(std::to_string(fd.get()));
    ::fcntl(fd.get(), F_SETFD, 0);
    fs::remove(single);
    fs::create_directory(single);
    adopt_environment();
    EXPECT_EQ(program(), single);
    EXPECT_EQ(later_files().size(), 1u);
    fs::remove(single);
    fs::rename(tmp / "aside", single);

    // The path is good again here, so only the descriptor text is at fault. 12abc shows that
    // leading digits are not enough, and 1 is a valid number that names standard output. A failed
    // adoption also drops the descriptor adopted earlier, as the list turns empty.
    for (const char* text : {"x", "1", "-1", "99999", "12abc"}) {
        SCOPED_TRACE(text);
        program_var.set(single.string());
        fd_var.set(text);
        adopt_environment();
        EXPECT_TRUE(later_files().empty());
    }
    adopt_environment();  // nothing set: nothing adopted
    EXPECT_EQ(program(), std::nullopt);
    EXPECT_FALSE(reopen_program());
    fs::create_directory(tmp / "unpack");
    // With nothing adopted the call gives an empty list and leaves the folder untouched; it does
    // not throw.
    EXPECT_TRUE(unpack_later_files(tmp / "unpack").empty());
    EXPECT_TRUE(fs::is_empty(tmp / "unpack"));
}

TEST(CarriedFonts, UsedOnlyWhereNobodyChoseAndTheSystemHasNone) {
    TempDir tmp;
    write_file(tmp / "unpack" / "fonts" / "fonts.conf", "<fontconfig/>");
    write_file(tmp / "etc-fonts.conf", "<fontconfig/>");
    const fs::path own = tmp / "unpack" / "fonts" / "fonts.conf";
    struct Row {
        const char* name;
        const char* preset_var;
        fs::path system_config;
        fs::path folder;
        bool want_own;
    };
    // Only the first row has all three conditions: no variable set by the caller, no system
    // configuration and a carried fonts.conf in the folder. Each other row breaks one of them.
    const Row rows[] = {
        {"no_system_config", nullptr, tmp / "none.conf", tmp / "unpack", true},
        {"system_config", nullptr, tmp / "etc-fonts.conf", tmp / "unpack", false},
        {"caller_chose_a_file", "FONTCONFIG_FILE", tmp / "none.conf", tmp / "unpack", false},
        {"caller_chose_a_path", "FONTCONFIG_PATH", tmp / "none.conf", tmp / "unpack", false},
        {"nothing_carried", nullptr, tmp / "none.conf", tmp / "elsewhere", false},
    };
    const ScopedEnv file_var("FONTCONFIG_FILE"), path_var("FONTCONFIG_PATH");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The null check has to come first, as comparing a null pointer with a string is
        // undefined. For the variable the row names it gives /chosen, for the other one nothing.
        const auto chosen = [&](const std::string& name) {
            return row.preset_var && row.preset_var == name ? std::optional<std::string>("/chosen") : std::nullopt;
        };
        // Both are set again in each row, because use_carried_fonts writes to the process
        // environment and the first row's value would otherwise reach the second.
        file_var.set(chosen("FONTCONFIG_FILE"));
        path_var.set(chosen("FONTCONFIG_PATH"));
        detail::use_carried_fonts(row.folder, row.system_config);
        const char* now = ::getenv("FONTCONFIG_FILE");
        if (row.want_own) {
            ASSERT_NE(now, nullptr);
            EXPECT_EQ(fs::path(now), own);
        } else {
            // Null where the caller set nothing or only FONTCONFIG_PATH, /chosen where the caller
            // named a file; in neither case the carried one.
            EXPECT_TRUE(now == nullptr || std::string(now) == "/chosen");
        }
    }
}

}  // namespace
}  // namespace orvane::install::onefile
