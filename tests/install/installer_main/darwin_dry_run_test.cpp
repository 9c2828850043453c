// A dry run of the installer with the platform forced to macOS: the entry builds the macOS backend and
// the log lists its plan; nothing is run or written outside the test's folder.
#include <gtest/gtest.h>

#include <sstream>

#include "orvane/install/installer_main/main.hpp"
#include "orvane/text/text.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::installer_main {
namespace {

using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

TEST(InstallerMainDarwin, DryRunPrintsTheMacPlan) {
    TempDir tmp;
    // The core program has to be in the payload folder, or the run ends before it shows a plan.
    write_file(tmp / "payload" / "orvane-core", "#!/bin/sh\n");
    std::ostringstream out, err;
    MainDeps d;
    d.platform = "darwin";
    d.is_elevated = [] { return true; };
    // The run counts as elevated, so this is not expected to be called; if it were, its 99 would
    // surface in the exit code checked below.
    d.reexec = [](const std::vector<std::string>&) { return 99; };
    d.display = false;
    d.tidy = [](routine::Log&, routine::Backend&) { FAIL() << "a dry run tidies nothing"; };
    d.find_payload = [] { return std::optional<fs::path>(); };
    d.find_payload_archive = [] { return std::optional<fs::path>(); };
    d.usage = [](const std::string&) {
        space::DiskUsage u;
        // 1 << 50 bytes is one pebibyte, so the result does not depend on the free room of the
        // machine that runs the test.
        u.free = space::Bytes(1) << 50;
        return u;
    };
    d.out = &out;
    d.err = &err;
    const fs::path log = tmp / "installer.log";
    int rc = main(std::vector<std::string>{"--dry-run", "--headless", "--accept-licence", "--install-dir",
                                           (tmp / "orvane").string(), "--data-dir", (tmp / "data").string(),
                                           "--payload", (tmp / "payload").string(), "--log", log.string()},
                  d);
    EXPECT_EQ(rc, 0) << err.str();
    const std::string text = read_file(log);
    // Each key is turned into its displayed title through t(), the text the log carries. This loop
    // checks presence alone, not order, and prints the whole log on a miss.
    for (const char* key :
         {"stop_service", "copy_files", "service_account", "service", "mac_launcher_tray", "mac_network_time", "start"})
        EXPECT_NE(text.find(t(std::string("installer.steps.") + key)), std::string::npos) << key << "\n" << text;
    // Both target folders were named in the arguments, so their absence shows that listing the
    // plan created neither.
    EXPECT_FALSE(fs::exists(tmp / "orvane"));
    EXPECT_FALSE(fs::exists(tmp / "data"));
}

}  // namespace
}  // namespace orvane::install::installer_main
