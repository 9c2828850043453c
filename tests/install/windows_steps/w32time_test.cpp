/*
 * Checks the commands that set up Windows Time, first as plain argument lists and then as run by
 * the step through a fake executor. The step treats a failing command as a warning and carries on,
 * so the tests count both the calls made and the lines printed.
 */
#include "orvane/install/windows_steps/w32time.hpp"

#include <gtest/gtest.h>

#include "support/fake_exec.hpp"

using namespace orvane::install::windows_steps;
using orvane::testing::FakeExec;

namespace {

const std::string KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\W32Time\\Config";

// Builds the expected argument list for one registry value. /f makes reg overwrite an existing
// value without asking.
std::vector<std::string> reg(const std::string& name, const std::string& data) {
    return {"reg", "add", KEY, "/v", name, "/t", "REG_DWORD", "/d", data, "/f"};
}

// The callback from out() captures this, so a Recorder must outlive the Runner that it is given
// to.
struct Recorder {
    std::vector<std::string> lines;
    orvane::install::routine::Out out() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

}  // namespace

TEST(W32timeCommands, TheTenCommands) {
    const auto cmds = w32time_cmds(DEFAULT_PEERS);
    // Order matters: the service is stopped and started after the registry writes, and it has to
    // be running again when w32tm configures it. "start=" and "auto" are separate arguments, as sc
    // expects.
    const std::vector<std::vector<std::string>> want = {
        reg("MinPollInterval", "6"),
        reg("MaxPollInterval", "6"),
        reg("UpdateInterval", "100"),
        reg("FrequencyCorrectRate", "2"),
        {"sc", "config", "W32Time", "start=", "auto"},
        {"sc", "triggerinfo", "W32Time", "delete"},
        {"net", "stop", "W32Time"},
        {"net", "start", "W32Time"},
        {"w32tm", "/config", "/manualpeerlist:time.windows.com,0x8 pool.ntp.org,0x8", "/syncfromflags:manual",
         "/update"},
        {"w32tm", "/resync", "/nowait"}};
    EXPECT_EQ(cmds, want);
    // An empty peer list keeps the command and leaves the switch without a value.
    EXPECT_EQ(w32time_cmds("").at(8).at(2), "/manualpeerlist:");
}

TEST(W32timeStep, DryRunEchoesTheTenInOrder) {
    FakeExec fake;
    Recorder rec;
    Runner r(true, rec.out(), fake.execute());
    Options o;
    step_w32time(o, r);
    EXPECT_TRUE(fake.calls().empty());
    ASSERT_EQ(rec.lines.size(), 10u);
    // The echo puts quotes round the whole argument because the peer list contains a space.
    EXPECT_EQ(rec.lines[8],
              "  > w32tm /config \"/manualpeerlist:time.windows.com,0x8 pool.ntp.org,0x8\" /syncfromflags:manual "
              "/update");
}

TEST(W32timeStep, AcceptedCodesGoOnAndFailuresAreWarnings) {
    {
        FakeExec fake;
        // The code 1062 from net stop is accepted, so it brings no warning and the output stays at
        // one echo for each command.
        fake.on({"net", "stop", "W32Time"}).returns(1062);
        Recorder rec;
        Runner r(false, rec.out(), fake.execute());
        Options o;
        step_w32time(o, r);
        EXPECT_EQ(fake.calls().size(), 10u);
        EXPECT_EQ(rec.lines.size(), 10u);  // the echoes only
    }
    {
        FakeExec fake;
        fake.on({"sc", "config", "W32Time", "start=", "auto"})
            .returns(5, "", "[SC] OpenService FAILED 5: Access is denied.");
        Recorder rec;
        Runner r(false, rec.out(), fake.execute());
        Options o;
        // Differs from the default peers, so the last check shows that the warning uses the
        // configured list.
        o.peers = "ntp.example.org,0x8";
        EXPECT_NO_THROW(step_w32time(o, r));
        EXPECT_EQ(fake.calls().size(), 10u);  // the rest still ran
        // Whatever is not an echoed command is taken as a warning.
        std::vector<std::string> warnings;
        for (const auto& l : rec.lines)
            if (l.rfind("  > ", 0) != 0) warnings.push_back(l);
        // A single failing command gives two lines: the first names the command and its error, the
        // second gives the w32tm command with the peers.
        ASSERT_EQ(warnings.size(), 2u);
        EXPECT_NE(warnings[0].find("sc config W32Time start= auto"), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find("Access is denied"), std::string::npos) << warnings[0];
        // In the warning the quotes enclose just the peer list, unlike the echo in a dry run,
        // where they enclose the whole argument.
        EXPECT_NE(warnings[1].find("w32tm /config /manualpeerlist:\"ntp.example.org,0x8\""), std::string::npos)
            << warnings[1];
    }
}
