// A dry run of the installer with the platform forced to Windows: the entry builds the Windows backend and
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

// Fixes the answers main would otherwise take from the host, so the Windows path can be taken on
// another platform. The streams are kept as plain pointers, so they have to outlive the call to
// main.
MainDeps win32_deps(std::ostringstream& out, std::ostringstream& err) {
    MainDeps d;
    d.platform = "win32";
    d.is_elevated = [] { return true; };
    // 99 differs from the 0 and the 2 these tests expect, so a result passed on from a
    // re-execution could not be mistaken for either.
    d.reexec = [](const std::vector<std::string>&) { return 99; };
    d.display = false;
    // FAIL() records a fatal failure in the running test, so being called at all is enough to fail
    // it.
    d.tidy = [](routine::Log&, routine::Backend&) { FAIL() << "a dry run tidies nothing"; };
    d.find_payload = [] { return std::optional<fs::path>(); };
    d.find_payload_archive = [] { return std::optional<fs::path>(); };
    d.usage = [](const std::string&) {
        space::DiskUsage u;
        // The conversion comes before the shift because 1 << 50 would overflow a 32-bit int. The
        // result is 2^50 bytes, so free space gives no reason to refuse.
        u.free = space::Bytes(1) << 50;
        return u;
    };
    d.out = &out;
    d.err = &err;
    return d;
}

TEST(InstallerMainWin32, DryRunPrintsTheWindowsPlan) {
    TempDir tmp;
    write_file(tmp / "payload" / "orvane-core.exe", "MZ");
    std::ostringstream out, err;
    const fs::path log = tmp / "installer.log";
    int rc = main(std::vector<std::string>{"--dry-run", "--headless", "--accept-licence", "--install-dir",
                                           (tmp / "orvane").string(), "--data-dir", (tmp / "data").string(),
                                           "--payload", (tmp / "payload").string(), "--log", log.string()},
                  win32_deps(out, err));
    EXPECT_EQ(rc, 0) << err.str();
    const std::string text = read_file(log);
    // Each heading is searched from where the one before it was found, which checks the order as
    // well as the presence. After a miss the position stays, so the later headings are still
    // checked.
    std::size_t at = 0;
    for (const char* key :
         {"stop_service", "copy_files", "operators_group", "service_firewall", "start_menu", "windows_time", "start"}) {
        const std::size_t found = text.find(t(std::string("installer.steps.") + key), at);
        EXPECT_NE(found, std::string::npos) << key << "\n" << text;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(text.find(t("installer.steps.service_account")), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(tmp / "orvane"));
    EXPECT_FALSE(fs::exists(tmp / "data"));
}

TEST(InstallerMainWin32, DryRunRefusesAPayloadWithoutTheWindowsProgram) {
    TempDir tmp;
    // The payload is there and holds a program, but under the name without .exe. That alone has to
    // end the run with code 2 and put the expected file name in the log.
    write_file(tmp / "payload" / "orvane-core", "#!/bin/sh\n");
    std::ostringstream out, err;
    const fs::path log = tmp / "installer.log";
    int rc = main(std::vector<std::string>{"--dry-run", "--headless", "--accept-licence", "--install-dir",
                                           (tmp / "orvane").string(), "--data-dir", (tmp / "data").string(),
                                           "--payload", (tmp / "payload").string(), "--log", log.string()},
                  win32_deps(out, err));
    EXPECT_EQ(rc, 2) << err.str();
    EXPECT_NE(read_file(log).find("orvane-core.exe"), std::string::npos) << read_file(log);
}

}  // namespace
}  // namespace orvane::install::installer_main
