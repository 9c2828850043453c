// The development install's runner: its shell-quoted echo, its dry run and its accepted exit codes.
#include "orvane/install/macos_dev/runner.hpp"

#include <gtest/gtest.h>

#include "orvane/errors.hpp"
#include "support/fake_exec.hpp"

namespace orvane::install::macos_dev {
namespace {

using orvane::testing::FakeExec;
using routine::discard_line;
using routine::Env;

// In a dry run the echo is all that happens, which lets the quoting be checked without starting a
// program.
TEST(MacRunner, EchoQuotesForTheShell) {
    std::vector<std::string> out;
    Runner r(true, [&](const std::string& s) { out.push_back(s); });
    EXPECT_EQ(r.run({"dscl", ".", "-create", "/Users/_orvane", "RealName", "Orvane service"}), 0);
    // An apostrophe cannot stand inside single quotes, so the quote is closed, the apostrophe put
    // in double quotes and a new quote opened. The empty argument shows as '' or it would vanish
    // from the line.
    EXPECT_EQ(r.run({"echo", "it's", ""}), 0);
    EXPECT_EQ(out, (std::vector<std::string>{"  > dscl . -create /Users/_orvane RealName 'Orvane service'",
                                             "  > echo 'it'\"'\"'s' ''"}));
}

TEST(MacRunner, DryRunRunsNothingAndOutputIsEmpty) {
    FakeExec exec;
    // Were cat really started, the fake would answer text; the empty result below shows it was
    // not.
    exec.otherwise(0, "text");
    std::vector<std::string> out;
    Runner r(
        true, [&](const std::string& s) { out.push_back(s); }, exec.execute());
    EXPECT_EQ(r.run({"false"}, {0}), 0);
    EXPECT_EQ(r.output({"cat"}), "");
    EXPECT_TRUE(exec.calls().empty());
    // run echoes in a dry run and output does not, hence one line.
    EXPECT_EQ(out.size(), 1u);
}

TEST(MacRunner, OkSetAndFailureTail) {
    FakeExec exec;
    exec.on({"a"}).returns(56);
    // Trimmed, this is 900 x and END, 903 characters; the last 800 are 797 x and END, so a run of
    // 798 x must be absent.
    exec.on({"b"}).returns(1, "  " + std::string(900, 'x') + "END  ");
    exec.on({"c"}).returns(0, "out", "noise on standard error");
    Runner r(false, discard_line, exec.execute());
    EXPECT_EQ(r.run({"a"}, {0, 56}), 56);
    try {
        r.run({"b"}, {0, 56});
        FAIL() << "no error";
    } catch (const InstallError& e) {
        std::string msg = e.what();
        EXPECT_NE(msg.find("b"), std::string::npos);
        EXPECT_NE(msg.find("1"), std::string::npos);
        EXPECT_NE(msg.find(std::string(797, 'x') + "END"), std::string::npos);
        EXPECT_EQ(msg.find(std::string(798, 'x')), std::string::npos);
    }
    Env env{{"A", "1"}};
    r.run({"c"}, {0}, env);
    // Looked at before output runs c again and becomes the last call.
    EXPECT_EQ(exec.calls().back().env, std::optional<Env>(env));
    EXPECT_EQ(r.output({"c"}), "out");
}

}  // namespace
}  // namespace orvane::install::macos_dev
