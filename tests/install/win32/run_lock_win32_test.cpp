// The installer's one-run-at-a-time lock on Windows, over the real named kernel object under Wine: a
// second run is refused with the same words as on Linux, naming the holder; the holder gone, it is free.
#include <gtest/gtest.h>

#include <windows.h>

#include "orvane/install/single_run.hpp"
#include "orvane/platform/running_program.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::single_run {
namespace {

TEST(RunLockWin32, OneRunAtATime) {
    const std::string self = platform::utf8_text(platform::running_program()->filename());
    {
        RunLock lock = RunLock::take_named();
        ASSERT_TRUE(lock.held());
        try {
            RunLock second = RunLock::take_named();
            ADD_FAILURE() << "a second holder";
        } catch (const Busy& e) {
            EXPECT_EQ(e.holder(), static_cast<pid_t>(::GetCurrentProcessId()));
            EXPECT_EQ(std::string(e.what()), t("installer.cli.another_run",
                                               {{"pid", std::to_string(::GetCurrentProcessId())}, {"program", self}}));
        }
    }
    EXPECT_TRUE(RunLock::take_named().held()) << "the lock outlived its holder";
}

}  // namespace
}  // namespace orvane::install::single_run
