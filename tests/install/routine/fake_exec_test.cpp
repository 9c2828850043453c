// The recording fake that the backends' tests run their commands through.
#include "support/fake_exec.hpp"

#include <gtest/gtest.h>

#include "orvane/install/routine/commands.hpp"

using orvane::install::routine::Commands;
using orvane::install::routine::Env;
using orvane::testing::FakeExec;

TEST(FakeExec, RecordsAndAnswersByTheLastMatchingRule) {
    FakeExec fake;
    fake.otherwise(0, "default");
    fake.on_prefix({"systemctl"}).returns(3, "inactive");
    // Both rules match "systemctl is-active", and this one answers because it was added later.
    // "systemctl stop" matches only the prefix rule and gets 3.
    fake.on({"systemctl", "is-active", "*"}).returns(0, "active\n");
    Commands cmd(fake.execute());
    EXPECT_EQ(cmd.output({"systemctl", "is-active", "orvane.service"}), "active\n");
    EXPECT_EQ(cmd.try_run({"systemctl", "stop", "x"}), 3);
    EXPECT_EQ(cmd.output({"other"}), "default");
    Env env{{"HOME", "/root"}};
    cmd.run({"env-user"}, {0}, env);
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].env, env);
    EXPECT_TRUE(fake.ran({"systemctl", "stop", "*"}));
    EXPECT_TRUE(fake.ran_prefix({"systemctl"}));
    // Each "*" stands for one argument, so the pattern fits both three-word systemctl calls and
    // neither of the others.
    EXPECT_EQ(fake.count({"systemctl", "*", "*"}), 2u);
}

TEST(FakeExec, AccountsChangeWithTheCommands) {
    FakeExec fake;
    // Starts with no users and one group. From here useradd and userdel change what id and getent
    // answer: looking up "orvane" gives 1 before it is added and 0 after.
    fake.simulate_accounts({}, {"audio"});
    Commands cmd(fake.execute());
    EXPECT_EQ(cmd.try_run({"id", "-u", "orvane"}), 1);
    EXPECT_EQ(cmd.try_run({"getent", "group", "audio"}), 0);
    cmd.run({"useradd", "--system", "--no-create-home", "orvane"});
    EXPECT_EQ(cmd.try_run({"id", "-u", "orvane"}), 0);
    // Adding the same user twice gives 9, the code of the real useradd for a name already in use.
    EXPECT_EQ(cmd.try_run({"useradd", "--system", "orvane"}), 9);
    cmd.run({"groupadd", "--system", "orvane"});
    EXPECT_TRUE(fake.has("group:orvane"));
    cmd.run({"userdel", "orvane"});
    EXPECT_EQ(cmd.try_run({"getent", "passwd", "orvane"}), 2);
}

TEST(FakeExec, FactsGateRules) {
    FakeExec fake;
    fake.on({"systemctl", "start", "orvane.service"}).sets("started");
    fake.on({"systemctl", "is-active", "orvane.service"}).returns(3);
    // Being later, this rule would hide the one above, but it counts only once "started" is set.
    // Until the start command has run, the answer stays 3.
    fake.on({"systemctl", "is-active", "orvane.service"}).when("started").returns(0);
    fake.on({"boom"}).throws([] { throw std::runtime_error("cannot start"); });
    Commands cmd(fake.execute());
    EXPECT_EQ(cmd.try_run({"systemctl", "is-active", "orvane.service"}), 3);
    cmd.run({"systemctl", "start", "orvane.service"});
    EXPECT_EQ(cmd.try_run({"systemctl", "is-active", "orvane.service"}), 0);
    EXPECT_THROW(cmd.run({"boom"}), std::runtime_error);
}
