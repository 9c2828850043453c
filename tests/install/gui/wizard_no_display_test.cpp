// The wizard entry without any display: exit code 2 and one line on standard error, no abort.
#include <gtest/gtest.h>

#include <string>

#include "orvane/text/text.hpp"
#include "support/probe.hpp"

namespace {

std::string run(const std::string& env_prefix, bool stderr_only) {
    return orvane::testing::run_without_display(ORVANE_WIZARD_PROBE, env_prefix,
                                                stderr_only ? " 2>&1 >/dev/null" : " 2>/dev/null");
}

TEST(WizardNoDisplay, GivesTwoAndOneLineOnStandardError) {
    for (const std::string& env : {std::string(), std::string("DISPLAY=:97")}) {
        EXPECT_EQ(run(env, false), "code=2\nexit=0\n") << env;
        std::string err = run(env, true);
        ASSERT_EQ(err.rfind("orvane-installer: ", 0), 0u) << err;
        auto first_end = err.find('\n');
        EXPECT_EQ(err.substr(first_end + 1), "exit=0\n") << "one line only: " << err;
    }
}

}  // namespace
