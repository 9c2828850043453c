/*
 * Checks the ten commands that set up the Windows time service and the step that runs them. The
 * list is first compared word for word, then the step is run over a fake executor: as a dry run,
 * with an accepted code, and with a refusal at each position. The order matters throughout, since
 * a refused command must keep the later ones from running.
 */
#include "orvane/install/routine/windows/w32time.hpp"

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "support/fake_exec.hpp"

using namespace orvane::install::routine::windows_os;
using orvane::testing::FakeExec;

namespace {

const std::string KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\W32Time\\Config";

std::vector<std::string> reg(const std::string& name, const std::string& data) {
    return {"reg", "add", KEY, "/v", name, "/t", "REG_DWORD", "/d", data, "/f"};
}

// Collects the lines a Runner prints. The function from out() holds a pointer to this object, so
// the Recorder must outlive the Runner and stay where it is.
struct Recorder {
    std::vector<std::string> lines;
    orvane::install::routine::Out out() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

}  // namespace

TEST(W32timeCommands, TheTenCommands) {
    const auto cmds = w32time_cmds(DEFAULT_PEERS);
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
    // With no peers the option is still passed, just with an empty list.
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
    // The peer list holds a space, so the echo puts that argument in quotes; it reaches the
    // program as a single one.
    EXPECT_EQ(rec.lines[8],
              "  > w32tm /config \"/manualpeerlist:time.windows.com,0x8 pool.ntp.org,0x8\" /syncfromflags:manual "
              "/update");
}

TEST(W32timeStep, AcceptedCodesGoOnAndTheFirstRefusedOneRaises) {
    {
        FakeExec fake;
        // This code from "net stop" is accepted, so the service is started and the rest follows.
        fake.on({"net", "stop", "W32Time"}).returns(1062);
        Recorder rec;
        Runner r(false, rec.out(), fake.execute());
        Options o;
        step_w32time(o, r);
        EXPECT_EQ(fake.calls().size(), 10u);
        EXPECT_EQ(rec.lines.size(), 10u);  // the echoes only
    }
    // Access denied at each command in turn: that command is the last one run.
    const auto cmds = w32time_cmds(DEFAULT_PEERS);
    for (std::size_t at = 0; at < cmds.size(); ++at) {
        SCOPED_TRACE(at);
        FakeExec fake;
        fake.on(cmds[at]).returns(5, "", "Access is denied.");
        Runner r(false, {}, fake.execute());
        Options o;
        try {
            step_w32time(o, r);
            ADD_FAILURE() << "no error";
        } catch (const orvane::InstallError& e) {
            EXPECT_NE(std::string(e.what()).find("Access is denied."), std::string::npos) << e.what();
        }
        // The commands before the refused one succeed, so a refusal at index 6 means seven calls.
        ASSERT_EQ(fake.calls().size(), at + 1);
        EXPECT_EQ(fake.calls().back().argv, cmds[at]);
    }
}
