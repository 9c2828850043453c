// The reg.exe commands the Windows backend generates for the tray's Run value and the Uninstall entry,
// run through Wine's own reg.exe and read back through the registry calls.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/windows/texts.hpp"
#include "orvane/platform/execute.hpp"
#include "orvane/platform/winapi.hpp"

using namespace orvane::install::routine::windows_os;
using namespace orvane::platform;

namespace {

// Registry calls take the root and the key path apart, so the two paths below carry no root;
// reg.exe wants both in one argument, and remove_entries puts "HKLM\\" in front itself.
constexpr auto HKLM = RegistryRoot::local_machine;
const std::string RUN = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
const std::string UNINSTALL = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane";

// A program folder whose name holds what the command line and reg.exe's parsing must keep.
ProductOptions hostile_options() {
    ProductOptions o;
    // Once the C++ escapes are read, the folder holds an ampersand, a percent sign, brackets,
    // spaces, a backslash right before a double quote, and one letter outside ASCII as two UTF-8
    // bytes.
    o.program_dir = "C:\\Apps\\R&D 50% (x86)\\Orv \\\"ane\\ \xC3\xBC";
    o.data_dir = "C:\\ProgramData\\Orvane";
    return o;
}

CommandResult run(const std::vector<std::string>& argv) { return system_execute()->run(argv); }

// Results are ignored because deleting an absent entry fails, which is fine here. Tests call this
// first as well as last, since a failed ASSERT leaves the test before its closing cleanup. Only
// one value goes from the shared Run key, but the whole Uninstall key.
void remove_entries() {
    run({"reg", "delete", "HKLM\\" + RUN, "/v", "OrvaneTray", "/f"});
    run({"reg", "delete", "HKLM\\" + UNINSTALL, "/f"});
}

}  // namespace

TEST(RegistryCommands, RunValueReadsBackAsGenerated) {
    remove_entries();
    ProductOptions o = hostile_options();
    const auto cmd = tray_run_command(o);
    const CommandResult r = run(cmd);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto value = system_winapi()->registry_value(HKLM, RUN, "OrvaneTray");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->kind, RegistryValue::Kind::string);
    EXPECT_EQ(value->text, tray_run_data(o));
    // Spelled out by hand, so a mistake in tray_run_data cannot agree with itself.
    EXPECT_EQ(value->text, "\"" + o.tray_exe() + "\" tray");
    remove_entries();
}

TEST(RegistryCommands, UninstallEntryReadsBackValueForValue) {
    remove_entries();
    ProductOptions o = hostile_options();
    for (const auto& cmd : uninstall_entry_commands(o)) {
        const CommandResult r = run(cmd);
        ASSERT_EQ(r.code, 0) << cmd.at(4) << ": " << r.out << r.err;
    }
    const auto values = uninstall_values(o);
    // Pins the count, so an empty or shortened list cannot pass the loop below unnoticed.
    ASSERT_EQ(values.size(), 8u);
    for (const auto& v : values) {
        SCOPED_TRACE(v.name);
        const auto got = system_winapi()->registry_value(HKLM, UNINSTALL, v.name);
        ASSERT_TRUE(got);
        if (v.type == "REG_DWORD") {
            // The generated data is text while the registry holds a number, so it is parsed before
            // the comparison.
            EXPECT_EQ(*got, RegistryValue::dword(std::stoul(v.data)));
        } else {
            EXPECT_EQ(got->kind, RegistryValue::Kind::string);
            EXPECT_EQ(got->text, v.data);
        }
    }
    EXPECT_EQ(system_winapi()->registry_value(HKLM, UNINSTALL, "UninstallString")->text,
              "\"" + o.uninstaller() + "\" --action uninstall");
    remove_entries();
    // An empty result for a value of the deleted key shows that the cleanup worked.
    EXPECT_FALSE(system_winapi()->registry_value(HKLM, UNINSTALL, "DisplayName"));
}
