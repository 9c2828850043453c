/*
 * Checks how the web port gets into config.toml and stays there across an upgrade. One function
 * writes a fresh file, one reads the port's state, one decides which port a run uses and whether
 * it has to be pinned, and one adds the missing line. The line is worked out as plain text first
 * and then written into the existing file. Reading tells a wrong value from a missing one, because
 * only a missing port leads to pinning. Anything that hinders the write ends in a logged warning,
 * not an exception.
 */
#include "orvane/install/routine/port.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "orvane/toml_tree.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::routine {
namespace {
using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;
namespace fs = std::filesystem;

// The exact line a pin adds, shared by the tests of the plain text and of the written file.
const std::string LINE = "port = 8000  # the default before 3600, kept by the upgrade\n";

TEST(ConfigToml, GoldenTextAndEscapedValues) {
    // The path goes into a single-quoted TOML literal, where a backslash stands for itself, while
    // the host is a double-quoted string with escapes.
    EXPECT_EQ(config_toml("127.0.0.1", 3600, "/var/lib/orvane"),
              "# Written by the Orvane installer; every key is documented in config/example.toml.\n"
              "[server]\nhost = \"127.0.0.1\"\nport = 3600\n\n[paths]\ndata_dir = '/var/lib/orvane'\n");
    EXPECT_NE(config_toml("h", 1, "C:\\ProgramData\\Orvane").find("data_dir = 'C:\\ProgramData\\Orvane'\n"),
              std::string::npos);
    // Values that a plain literal cannot hold still read back exactly.
    for (std::string dir : {"/srv/it's $here\\x", "/a \"b\" %c"}) {
        SCOPED_TRACE(dir);
        auto doc = parse_toml(config_toml("ho\"st\\", 3600, dir));
        EXPECT_EQ(doc.at("paths").as_table().at("data_dir").as_text(), dir);
        EXPECT_EQ(doc.at("server").as_table().at("host").as_text(), "ho\"st\\");
    }
    // A line break in the folder is refused with an error instead of being written.
    EXPECT_THROW(config_toml("h", 1, "/a\nb"), ValueError);
}

TEST(ConfigPort, States) {
    TempDir tmp;
    // A dotted key of 20,000 parts: an invalid file, not a crash of the reader.
    std::string deep = "[server]\nport = 4000\na";
    for (int i = 0; i < 20000; ++i) deep += ".b";
    deep += " = 1\n";
    // The states: "set" is an integer from 1 to 65535, "bad" a wrong value or invalid TOML,
    // "unset" a valid file without a port, and "none" a file that gives no text, such as one with
    // the byte 0xff, which is not UTF-8.
    struct Case {
        const char* text;
        const char* state;
        std::optional<std::int64_t> port;
    } cases[] = {
        {"[server]\nport = 1\n", "set", 1},
        {"[server]\nport = 65535\n", "set", 65535},
        {"[server]\nport = 0\n", "bad", {}},
        {"[server]\nport = 65536\n", "bad", {}},
        {"[server]\nport = \"8000\"\n", "bad", {}},
        {"[server]\nport = 8000.0\n", "bad", {}},
        {"[server]\nport = true\n", "bad", {}},
        {"server = 5\n", "bad", {}},
        {"[server\n", "bad", {}},
        {"[server]\nhost = \"x\"\n", "unset", {}},
        {"", "unset", {}},
        {"\xff", "none", {}},
        {deep.c_str(), "bad", {}},
    };
    for (const auto& c : cases) {
        write_file(tmp / "config.toml", c.text);
        auto [state, port] = config_port(tmp / "config.toml");
        EXPECT_EQ(state, c.state) << c.text;
        // A port comes back with "set" alone; a rejected value such as 65536 is not passed on.
        EXPECT_EQ(port, c.port) << c.text;
    }
    // A missing file and a folder are reported like unreadable text and do not throw.
    EXPECT_EQ(config_port(tmp / "missing.toml").first, "none");
    fs::create_directory(tmp / "folder.toml");
    EXPECT_EQ(config_port(tmp / "folder.toml").first, "none");
}

TEST(PinnedPortText, Table) {
    struct Case {
        const char* what;
        std::string text;
        // nullopt means that the text cannot be changed by adding a line. In those three cases
        // server is already defined in another form, and a second [server] header would make the
        // file invalid TOML. A lone [server.tls] does not define server itself, so the header may
        // still follow.
        std::optional<std::string> want;
    } cases[] = {
        {"after the header", "[server]\nhost = \"x\"\n", "[server]\n" + LINE + "host = \"x\"\n"},
        {"header with a comment", "[server]  # web\nhost = 1\n", "[server]  # web\n" + LINE + "host = 1\n"},
        {"crlf kept", "a = 1\r\n[server]\r\nhost = 1\r\n", "a = 1\r\n[server]\r\n" + LINE + "host = 1\r\n"},
        {"header last without end", "a = 1\n[server]", "a = 1\n[server]\n" + LINE},
        {"no table", "a = 1", "a = 1\n\n[server]\n" + LINE},
        {"empty", "", "\n[server]\n" + LINE},
        {"blanks inside brackets", "[ server ]\nhost = 1\n", std::nullopt},
        {"dotted keys", "server.host = 1\n", std::nullopt},
        {"inline table", "server = { host = 1 }\n", std::nullopt},
        {"sub-table only", "[server.tls]\nx = 1\n", "[server.tls]\nx = 1\n\n[server]\n" + LINE},
    };
    // The added line ends in a bare line feed even between CRLF lines, which TOML allows. Text
    // without a final line end gets one first, so "a = 1" does not run into the new header.
    for (const auto& c : cases) EXPECT_EQ(pinned_port_text(c.text, 8000), c.want) << c.what;
}

TEST(SettlePort, Table) {
    TempDir tmp;
    // The answers ask for 4000, so each result below shows whether the file or the answers won.
    Answers a = Answers().with_port(4000);
    write_file(tmp / "config.toml", "[server]\nport = 3600\n");
    // A port already in the file replaces the answered one, and false says that nothing needs to
    // be written.
    EXPECT_EQ(settle_port(a, tmp.path()), std::make_pair(a.with_port(3600), false));
    write_file(tmp / "config.toml", "[server]\nport = 4000\n");
    EXPECT_EQ(settle_port(a, tmp.path()), std::make_pair(a, false));
    write_file(tmp / "config.toml", "[server]\nhost = \"x\"\n");
    // A config without a port means that the old default was in use, so the run keeps 8000 and
    // true asks for the pin.
    EXPECT_EQ(settle_port(a, tmp.path()), std::make_pair(a.with_port(8000), true));
    // The file still lacks a port here, yet an uninstall leaves the answers alone and asks for no
    // pin.
    EXPECT_EQ(settle_port(a.with_action("uninstall"), tmp.path()), std::make_pair(a.with_action("uninstall"), false));
    write_file(tmp / "config.toml", "[server]\nport = 0\n");
    // A bad port is no sign of the old default: the answers stand and the file is not to be
    // changed.
    EXPECT_EQ(settle_port(a, tmp.path()), std::make_pair(a, false));
}

// The log lives in a temporary folder of its own, so it does not count among the entries beside
// the config. The folder is declared first because the log is opened inside it.
struct LogFile {
    TempDir dir;
    Log log{dir / "installer.log", Log::Echo{}};
    std::string text() {
        // Closed before reading, so the text is complete; call this after the last message.
        log.close();
        return read_file(dir / "installer.log");
    }
};

TEST(PinLegacyPort, WritesInPlaceKeepingOwnerAndMode) {
    TempDir tmp;
    fs::path cfg = tmp / "config.toml";
    write_file(cfg, "[server]\r\nhost = \"0.0.0.0\"\r\n");
    ::chmod(cfg.c_str(), 0640);
    // Giving a file away needs root. For other users the call may fail and the test goes on, since
    // the owner is later compared with what stat reported and not with 1234 and 5678.
    ASSERT_EQ(::chown(cfg.c_str(), 1234, 5678) == 0 || ::geteuid() != 0, true);
    struct stat before {};
    ::stat(cfg.c_str(), &before);
    LogFile log;
    pin_legacy_port(cfg, log.log);
    EXPECT_EQ(read_file(cfg), "[server]\r\n" + LINE + "host = \"0.0.0.0\"\r\n");
    struct stat after {};
    ::stat(cfg.c_str(), &after);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    // The written file also has to read back as a set port, or the next upgrade would want to pin
    // it again.
    EXPECT_EQ(config_port(cfg), std::make_pair(std::string("set"), std::optional<std::int64_t>(8000)));
    EXPECT_NE(log.text().find("Kept the web port at 8000: wrote [server] port into " + cfg.string() +
                              " (new installs use 3600)."),
              std::string::npos);
    // No temporary file is left beside it.
    int entries = 0;
    for (auto& e : fs::directory_iterator(tmp.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(PinLegacyPort, RefusalsOnlyWarn) {
    TempDir tmp;
    write_file(tmp / "real.toml", "[server]\n");
    fs::create_symlink(tmp / "real.toml", tmp / "link.toml");
    write_file(tmp / "odd.toml", "server.host = 1\n");
    fs::create_directory(tmp / "folder.toml");
    // Nobody reads from this pipe, so an open that waits for a reader would hang the test here.
    ASSERT_EQ(::mkfifo((tmp / "pipe.toml").c_str(), 0644), 0);
    // A data folder swapped for a link to a folder whose config.toml would take the port.
    write_file(tmp / "elsewhere" / "config.toml", "[server]\n");
    // The config itself is a regular file in this case; the link is its parent folder, which has
    // to be checked as well.
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "data");
    struct Case {
        fs::path cfg;
        std::string warning;
    } cases[] = {
        {tmp / "link.toml", "could not keep the web port at 8000 in " + (tmp / "link.toml").string() +
                                " (it is a symbolic link); it moves to the new default"},
        {tmp / "missing.toml", "could not keep the web port at 8000 in " + (tmp / "missing.toml").string() + " ("},
        {tmp / "odd.toml", "could not add [server] port to " + (tmp / "odd.toml").string() +
                               "; set port = 8000 there to keep the old address"},
        // A folder cannot be opened for writing; a pipe can, and is then no regular file.
        {tmp / "folder.toml", "could not keep the web port at 8000 in " + (tmp / "folder.toml").string() + " ("},
        {tmp / "pipe.toml",
         (tmp / "pipe.toml").string() + " is not a regular file; the web port was not written into it"},
        {tmp / "data" / "config.toml", "could not keep the web port at 8000 in " +
                                           (tmp / "data" / "config.toml").string() + " (" + (tmp / "data").string() +
                                           " is not a real folder)"},
    };
    for (const auto& c : cases) {
        // A fresh log for each case, so a warning from one cannot satisfy the next.
        LogFile log;
        pin_legacy_port(c.cfg, log.log);
        EXPECT_NE(log.text().find(c.warning), std::string::npos) << c.cfg;
    }
    // The warnings alone do not prove that nothing was written: link targets must keep their text,
    // and the missing file must not have been created.
    EXPECT_EQ(read_file(tmp / "real.toml"), "[server]\n");
    EXPECT_FALSE(fs::exists(tmp / "missing.toml"));
    EXPECT_EQ(read_file(tmp / "odd.toml"), "server.host = 1\n");
    EXPECT_EQ(read_file(tmp / "elsewhere" / "config.toml"), "[server]\n");
}

}  // namespace
}  // namespace orvane::install::routine
