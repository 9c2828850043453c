// The wait for the web service's port in its Winsock form against a real listening socket, and the installer
// log in its Windows form on real files, under Wine.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvane/file_replace.hpp"
#include "orvane/install/routine/log.hpp"
#include "orvane/install/routine/steps.hpp"
#include "orvane/platform/files.hpp"

using orvane::install::routine::Log;
using orvane::install::routine::wait_for_port;

namespace {

// A socket listening on a free loopback port; closed when it goes.
struct Listener {
    SOCKET s = INVALID_SOCKET;
    int port = 0;
    Listener() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Zeroed, so sin_port stays 0 and bind lets the system pick a free port; a fixed number
        // could clash with another program on the machine.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(s, 4);
        // Goes in as the room in a and comes back as the bytes written. The call has to follow
        // bind, since the chosen port is unknown before it.
        int len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        // The port is held in network byte order: 8080 is stored as the bytes 1F 90, which a
        // little-endian machine would read as 36895 without ntohs.
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::closesocket(s); }
};

}  // namespace

TEST(WaitForPort, AListeningPortAnswersAndAClosedOneTimesOut) {
    // Declared outside the block so the number outlives the listener, whose destructor closes the
    // socket before the second wait.
    int closed = 0;
    {
        Listener l;
        ASSERT_NE(l.s, INVALID_SOCKET);
        // Nothing here calls accept: the listen backlog lets the system complete the connection by
        // itself.
        EXPECT_TRUE(wait_for_port(l.port, 2.0, "127.0.0.1"));
        closed = l.port;
    }
    EXPECT_FALSE(wait_for_port(closed, 0.0, "127.0.0.1"));
}

TEST(InstallerLog, AppendsCrLfLinesAndMovesAwayFromAFolderAtItsName) {
    namespace fs = std::filesystem;
    const fs::path dir = orvane::platform::make_private_temp_dir("orvane-log-test-");
    const fs::path file = dir / "OrvaneSetup" / "installer.log";
    {
        Log log(file, {});
        ASSERT_TRUE(log.is_open());
        log.info("first");
        log.warn("second");
        log.close();
    }
    {
        // Opened on the same path after the first log closed; finding "first" and "third" together
        // below proves that it appends.
        Log again(file, {});
        again.info("third");
        // Takes effect at close, so the file can still be read in between.
        again.set_remove_on_close(true);
        std::string text;
        {
            // Binary mode keeps the CR that text mode would drop. The block ends the reader before
            // the log closes, as an open handle can stop Windows from deleting the file.
            std::ifstream in(file, std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            text = s.str();
        }
        EXPECT_NE(text.find(" INFO  first\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" WARN  second\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" INFO  third\r\n"), std::string::npos) << text;
        again.close();
    }
    // Removed with the emptied folder.
    EXPECT_FALSE(fs::exists(dir / "OrvaneSetup"));
    // A folder where the file belongs: the log goes to a private fallback instead.
    fs::create_directories(dir / "taken.log");
    {
        Log log(dir / "taken.log", {});
        EXPECT_TRUE(log.is_open());
        EXPECT_NE(log.path(), dir / "taken.log");
        EXPECT_EQ(log.path().filename(), fs::path("orvane-installer.log"));
        log.info("x");
        log.set_remove_on_close(true);
        log.close();
    }
    fs::remove_all(dir);
}

TEST(AtomicWrite, ReplacesWholeWithWindowsLineEndsAndLeavesNothingBeside) {
    namespace fs = std::filesystem;
    const fs::path dir = orvane::platform::make_private_temp_dir("orvane-write-test-");
    const fs::path target = dir / "config.toml";
    orvane::atomic_write_text(target, "[server]\nport = 3600\n");
    // Written over an existing file, with another port to tell old content from new.
    orvane::atomic_write_text(target, "[server]\nport = 3700\n");
    std::ifstream in(target, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    in.close();
    EXPECT_EQ(s.str(), "[server]\r\nport = 3700\r\n");
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    // Only config.toml may remain; a leftover temporary file would make it 2.
    EXPECT_EQ(n, 1u);
    fs::remove_all(dir);
}
