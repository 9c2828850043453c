/*
 * Checks the helpers that chain install actions, wait for the service's port, log the result of
 * that wait and build the tray's arguments. The port wait takes its clock, sleep and connect from
 * outside, so most cases run on a fake clock without real delays. One case connects to a real
 * loopback socket instead. The service wait gets a stub for the port check, and its outcome is
 * read back from a log file in a temporary folder.
 */
#include "orvane/install/routine/steps.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace orvane::install::routine {
namespace {
using orvane::testing::read_file;
using orvane::testing::TempDir;

TEST(InOrder, CallsPartsAndStopsAtTheFirstFailure) {
    std::vector<int> calls;
    // Null parts are skipped, and nothing runs until the returned callable is called, hence the
    // trailing parentheses.
    in_order({nullptr, [&] { calls.push_back(1); }, nullptr, [&] { calls.push_back(2); }})();
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    calls.clear();
    auto failing = in_order({[&] { throw std::runtime_error("x"); }, [&] { calls.push_back(3); }});
    EXPECT_THROW(failing(), std::runtime_error);
    EXPECT_TRUE(calls.empty());
    EXPECT_NO_THROW(in_order({})());
}

struct FakeClock {
    double now = 0.0, step = 0.0;
    std::vector<double> sleeps;
    int attempts = 0;
    // The callbacks capture this object by pointer, so it must outlive the deps it returns.
    WaitDeps deps(bool succeed) {
        WaitDeps d;
        d.clock = [this] {
            double v = now;
            now += step;
            return v;
        };
        // Records the pause without moving `now`; time passes only when the clock is read.
        d.sleep = [this](double s) { sleeps.push_back(s); };
        d.connect = [this, succeed](const std::string&, int) {
            ++attempts;
            // A refused attempt is reported by throwing; returning normally counts as connected.
            if (!succeed) throw std::system_error(ECONNREFUSED, std::generic_category());
        };
        return d;
    }
};

TEST(WaitForPort, AttemptsAndPauses) {
    FakeClock ok;
    EXPECT_TRUE(wait_for_port(3600, 30.0, "127.0.0.1", ok.deps(true)));
    EXPECT_EQ(ok.attempts, 1);
    EXPECT_TRUE(ok.sleeps.empty());

    FakeClock zero;
    // A zero timeout still makes one attempt, with no pause after it.
    EXPECT_FALSE(wait_for_port(3600, 0.0, "127.0.0.1", zero.deps(false)));
    EXPECT_EQ(zero.attempts, 1);
    EXPECT_TRUE(zero.sleeps.empty());

    FakeClock slow;
    slow.step = 0.25;
    EXPECT_FALSE(wait_for_port(3600, 1.0, "127.0.0.1", slow.deps(false)));
    // Successive clock reads give 0, 0.25, 0.5, 0.75 and 1.0, so this count depends on how often
    // the wait reads the clock.
    EXPECT_EQ(slow.attempts, 4);
    EXPECT_EQ(slow.sleeps, (std::vector<double>{0.5, 0.5, 0.5}));
}

TEST(WaitForPort, RealListenerOnLoopback) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the system picks a free one, which getsockname then reads
    // back.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(s, 1);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    // No accept is needed: the kernel completes the connection from the listen backlog.
    EXPECT_TRUE(wait_for_port(ntohs(addr.sin_port), 1.0));
    ::close(s);
}

TEST(WaitForService, LogsTheOutcome) {
    TempDir tmp;
    {
        Log log(tmp / "a.log", Log::Echo{});
        std::vector<std::pair<int, double>> asked;
        EXPECT_FALSE(wait_for_service(log, 3600, [&](int p, double s) {
            asked.push_back({p, s});
            return false;
        }));
        EXPECT_EQ(asked, (std::vector<std::pair<int, double>>{{3600, 90.0}}));
        log.close();
        std::string text = read_file(tmp / "a.log");
        EXPECT_NE(text.find("Waiting for Orvane to start (up to 90 seconds)..."), std::string::npos);
        EXPECT_NE(
            text.find(
                "Orvane has not answered on port 3600 after 90 seconds; it may still be starting, so the "
                "browser will not be opened now. Open http://127.0.0.1:3600/ in a minute, or from the tray icon."),
            std::string::npos);
    }
    Log log(tmp / "b.log", Log::Echo{});
    EXPECT_TRUE(wait_for_service(log, 3600, [](int, double) { return true; }));
    log.close();
    EXPECT_NE(read_file(tmp / "b.log").find("Orvane has started."), std::string::npos);
}

TEST(TrayArgs, FreshInstallOpensTheUi) {
    EXPECT_EQ(tray_args(Answers()), (std::vector<std::string>{"tray", "--open-ui"}));
    EXPECT_EQ(tray_args(Answers().with_action("upgrade")), (std::vector<std::string>{"tray"}));
}

}  // namespace
}  // namespace orvane::install::routine
