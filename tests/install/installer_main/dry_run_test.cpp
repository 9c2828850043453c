// A dry run of the installer entry on each platform: the entry builds that platform's backend, the log
// lists its install plan in order, and nothing is run or written outside the test's folder. A payload
// without the platform's program is refused before any plan is shown.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "install/routine/linux/scene.hpp"
#include "orvane/install/installer_main/main.hpp"
#include "orvane/install/routine/linux/plan.hpp"
#include "orvane/install/routine/macos/plan.hpp"
#include "orvane/install/routine/windows/plan.hpp"
#include "orvane/text/text.hpp"
#include "support/temp_dir.hpp"

namespace orvane::install::installer_main {
namespace {

using orvane::testing::read_file;
using orvane::testing::TempDir;
using orvane::testing::write_file;

struct Platform {
    std::string name;                       // as backend_for knows it
    std::string program;                    // the payload's core program
    std::vector<std::string_view> planned;  // install step keys, in plan order
    std::vector<std::string_view> absent;   // keys this platform's default plan leaves out
};

void PrintTo(const Platform& p, std::ostream* os) { *os << p.name; }

const std::vector<Platform>& platforms() {
    namespace lx = routine::linux_steps;
    namespace mac = routine::macos_steps;
    namespace win = routine::win_steps;
    static const std::vector<Platform> all = {
        {"linux",
         "orvane-core",
         {lx::STOP_SERVICE, lx::COPY_FILES, lx::SERVICE_ACCOUNT, lx::SERVICE, lx::MENU_TRAY, lx::START},
         {lx::TIME_SYNC, win::OPERATORS_GROUP, mac::LAUNCHER_TRAY}},
        {"win32",
         "orvane-core.exe",
         {win::STOP_SERVICE, win::COPY_FILES, win::OPERATORS_GROUP, win::SERVICE_FIREWALL, win::START_MENU,
          win::WINDOWS_TIME, win::START},
         {lx::SERVICE_ACCOUNT, lx::MENU_TRAY, mac::LAUNCHER_TRAY}},
        {"darwin",
         "orvane-core",
         {mac::STOP_SERVICE, mac::COPY_FILES, mac::SERVICE_ACCOUNT, mac::SERVICE, mac::LAUNCHER_TRAY, mac::NETWORK_TIME,
          mac::START},
         {win::OPERATORS_GROUP, lx::MENU_TRAY}},
    };
    return all;
}

// One dry run through the entry. Linux gets a backend over the test's own system folders, since its
// default one reads the machine's; the other platforms' backends reach nothing outside their answers.
struct DryRun {
    TempDir tmp;
    routine::testing::Scene linux_scene;
    std::ostringstream out, err;
    fs::path log = tmp / "installer.log";

    int run(const Platform& p, const std::string& payload_program) {
        write_file(tmp / "payload" / payload_program, "core");
        MainDeps d;
        d.platform = p.name;
        if (p.name == "linux") d.backend = &linux_scene.b();
        d.is_elevated = [] { return true; };
        d.reexec = [](const std::vector<std::string>&) { return 99; };
        d.display = false;
        d.tidy = [](routine::Log&, routine::Backend&) { ADD_FAILURE() << "a dry run tidies nothing"; };
        d.find_payload = [] { return std::optional<fs::path>(); };
        d.find_payload_archive = [] { return std::optional<fs::path>(); };
        d.usage = [](const std::string&) {
            space::DiskUsage u;
            u.free = space::Bytes(1) << 50;
            return u;
        };
        d.out = &out;
        d.err = &err;
        return main(std::vector<std::string>{"--dry-run", "--headless", "--accept-licence", "--install-dir",
                                             (tmp / "orvane").string(), "--data-dir", (tmp / "data").string(),
                                             "--payload", (tmp / "payload").string(), "--log", log.string()},
                    d);
    }
};

std::string title(std::string_view key) { return t("installer.steps." + std::string(key)); }

class DryRunOn : public ::testing::TestWithParam<Platform> {};

TEST_P(DryRunOn, ListsTheInstallPlanInOrderAndChangesNothing) {
    const Platform& p = GetParam();
    DryRun r;
    ASSERT_EQ(r.run(p, p.program), 0) << r.err.str();
    const std::string text = read_file(r.log);
    std::size_t at = 0;
    for (std::string_view key : p.planned) {
        const std::size_t found = text.find("] " + title(key), at);
        EXPECT_NE(found, std::string::npos) << key << " missing or out of order\n" << text;
        if (found != std::string::npos) at = found;
    }
    for (std::string_view key : p.absent) EXPECT_EQ(text.find("] " + title(key)), std::string::npos) << key;
    EXPECT_FALSE(fs::exists(r.tmp / "orvane"));
    EXPECT_FALSE(fs::exists(r.tmp / "data"));
    if (p.name == "linux") {
        EXPECT_TRUE(r.linux_scene.commands().empty());
        EXPECT_FALSE(fs::exists(r.linux_scene.sys));
    }
}

TEST_P(DryRunOn, RefusesAPayloadWithoutThePlatformsProgram) {
    const Platform& p = GetParam();
    DryRun r;
    ASSERT_EQ(r.run(p, "something-else"), 2) << r.err.str();
    const std::string text = read_file(r.log);
    EXPECT_NE(text.find(p.program), std::string::npos) << text;
    EXPECT_EQ(text.find("[plan "), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(r.tmp / "orvane"));
}

INSTANTIATE_TEST_SUITE_P(Platforms, DryRunOn, ::testing::ValuesIn(platforms()),
                         [](const ::testing::TestParamInfo<Platform>& i) { return i.param.name; });

}  // namespace
}  // namespace orvane::install::installer_main
