// The shared Windows fakes behave as the Windows facilities they stand for.
#include <gtest/gtest.h>

#include "support/fake_exec.hpp"
#include "support/fake_registry.hpp"
#include "support/fake_winapi.hpp"
#include "support/win_sandbox.hpp"

using namespace orvane::platform;
using namespace orvane::testing;

namespace {

// Kept without its root, because reg commands need "HKLM\\" in front while the registry's own
// calls take the root as a separate argument.
const std::string RUN = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

}  // namespace

TEST(FakeRegistry, RegCommandsWriteReadAndDelete) {
    FakeRegistry reg;
    FakeExec exec;
    // From here on, reg commands given to exec work on this registry, so what a command writes can
    // be read back through reg.
    reg.serve(exec);
    // The inner quotes belong to the stored data, since the program's path contains a space, and
    // have to come back unchanged.
    EXPECT_EQ(exec({"reg", "add", "HKLM\\" + RUN, "/v", "OrvaneTray", "/t", "REG_SZ", "/d",
                    "\"C:\\Program Files\\Orvane\\app\\orvanew.exe\" tray", "/f"})
                  .code,
              0);
    EXPECT_EQ(exec({"reg", "add", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane", "/v",
                    "NoModify", "/t", "REG_DWORD", "/d", "1", "/f"})
                  .code,
              0);
    // The value was added as "OrvaneTray" and is found in lower case; the next check does the same
    // with the key path.
    EXPECT_EQ(reg.value(RegistryRoot::local_machine, RUN, "orvanetray"),
              RegistryValue::string("\"C:\\Program Files\\Orvane\\app\\orvanew.exe\" tray"));
    EXPECT_EQ(reg.value(RegistryRoot::local_machine, "software\\microsoft\\windows\\currentversion\\uninstall\\orvane",
                        "NoModify"),
              RegistryValue::dword(1));
    // Without /f an existing value is not overwritten.
    EXPECT_EQ(exec({"reg", "add", "HKLM\\" + RUN, "/v", "OrvaneTray", "/d", "x"}).code, 1);

    // The rows share one registry and run in order: the first removes the value, and only
    // therefore does the second, the very same command, answer 1.
    struct Row {
        const char* name;
        std::vector<std::string> argv;
        int code;
    } rows[] = {
        {"value there", {"reg", "delete", "HKLM\\" + RUN, "/v", "OrvaneTray", "/f"}, 0},
        {"value gone", {"reg", "delete", "HKLM\\" + RUN, "/v", "OrvaneTray", "/f"}, 1},
        {"key missing", {"reg", "delete", "HKLM\\SOFTWARE\\Nothing", "/f"}, 1},
        {"whole key",
         {"reg", "delete", "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane", "/f"},
         0},
        {"bad dword", {"reg", "add", "HKLM\\SOFTWARE\\X", "/v", "n", "/t", "REG_DWORD", "/d", "one", "/f"}, 1},
        {"unknown root", {"reg", "add", "HKXX\\SOFTWARE\\X", "/f"}, 1},
    };
    for (const auto& r : rows) EXPECT_EQ(exec(r.argv).code, r.code) << r.name;
    EXPECT_EQ(reg.value(RegistryRoot::local_machine, RUN, "OrvaneTray"), std::nullopt);
    EXPECT_FALSE(
        reg.has_key(RegistryRoot::local_machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Orvane"));
    // The Uninstall key came into being only as a parent of the deleted key. It stays although it
    // is now empty, just as Run is still listed below after losing its only value.
    EXPECT_TRUE(reg.has_key(RegistryRoot::local_machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"));
    EXPECT_EQ(reg.subkeys(RegistryRoot::local_machine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion"),
              (std::vector<std::string>{"Run", "Uninstall"}));
}

TEST(FakeRegistry, DumpKeepsSpellingAndViews) {
    FakeRegistry reg;
    reg.set(RegistryRoot::local_machine, "SOFTWARE\\Orvane", "Dir", RegistryValue::string("C:\\x"));
    // Written in another case, the path still leads to the key made above, and the dump shows the
    // spelling used first. The number 3010 is dumped in hexadecimal: 11 * 256 + 12 * 16 + 2 is
    // 0xbc2.
    reg.set(RegistryRoot::local_machine, "software\\orvane", "Count", RegistryValue::dword(3010));
    // The 32-bit view is kept apart, so C:\\y does not replace C:\\x and the dump has both, marked
    // by "(32)".
    reg.set(RegistryRoot::local_machine, "SOFTWARE\\Orvane", "Dir", RegistryValue::string("C:\\y"),
            RegistryView::view_32);
    EXPECT_EQ(reg.dump(),
              "HKLM(32)\\SOFTWARE\\Orvane\\Dir = REG_SZ C:\\y\n"
              "HKLM\\SOFTWARE\\Orvane\\Count = REG_DWORD 0xbc2\n"
              "HKLM\\SOFTWARE\\Orvane\\Dir = REG_SZ C:\\x\n");
    // The names come in the order they were set, whereas the dump is sorted and puts Count before
    // Dir.
    EXPECT_EQ(reg.value_names(RegistryRoot::local_machine, "SOFTWARE\\ORVANE"),
              (std::vector<std::string>{"Dir", "Count"}));
}

TEST(FakeWinApi, SharesItsRegistryWithRegCommands) {
    FakeWinApi api;
    FakeExec exec;
    api.registry().serve(exec);
    exec({"reg", "add", "HKLM\\SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", "/v", "Installed", "/t",
          "REG_DWORD", "/d", "1", "/f"});
    // No value was set on the fake API itself, so the answer can only come from the registry that
    // the command wrote to.
    EXPECT_EQ(api.registry_value(RegistryRoot::local_machine,
                                 "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64", "Installed"),
              RegistryValue::dword(1));
}

TEST(WinSandbox, MapsWindowsPathsIgnoringCase) {
    WinSandbox box;
    box.write("C:\\ProgramData\\Orvane\\config.toml", "port = 3600\n");
    // The result carries the spelling from the first write, not the one asked for; otherwise a
    // host file system that minds case would not find the file.
    EXPECT_EQ(box.local("c:\\programdata\\ORVANE\\config.toml"),
              box.root() / "C" / "ProgramData" / "Orvane" / "config.toml");
    EXPECT_EQ(box.read("C:/ProgramData/orvane/config.toml"), "port = 3600\n");
    box.mkdirs("\\\\server\\share\\drop");
    EXPECT_TRUE(box.is_dir("\\\\SERVER\\share\\drop"));
    // Folders end in a backslash and files do not. The parents made along the way are listed too,
    // the share among them, but not the drive root C:\\.
    EXPECT_EQ(box.tree(), (std::vector<std::string>{"C:\\ProgramData\\", "C:\\ProgramData\\Orvane\\",
                                                    "C:\\ProgramData\\Orvane\\config.toml", "\\\\server\\share\\",
                                                    "\\\\server\\share\\drop\\"}));
    EXPECT_THROW(box.local("relative\\path"), std::invalid_argument);
    // Two steps up from a single folder would climb above the drive, so a path with such parts is
    // refused rather than resolved.
    EXPECT_THROW(box.local("C:\\ProgramData\\..\\..\\etc"), std::invalid_argument);
}

TEST(FakeWinApi, ProtectedFoldersSignaturesAndOwners) {
    WinSandbox box;
    FakeWinApi api;
    api.sandbox(box);
    // The parent has to be there first: creating a folder below C:\\Missing further down throws.
    box.mkdirs("C:\\ProgramData");
    api.create_protected_folder("C:\\ProgramData\\orvane-payload-1");
    EXPECT_TRUE(box.is_dir("C:\\ProgramData\\orvane-payload-1"));
    EXPECT_EQ(api.owner_sid_or_throw("c:\\programdata\\orvane-payload-1"), "S-1-5-32-544");
    // The try block is needed to look at the code; EXPECT_THROW would accept a system_error of any
    // kind. Here 183 has to tell that the folder already exists.
    try {
        api.create_protected_folder("C:\\ProgramData\\orvane-payload-1");
        FAIL() << "an existing folder was taken over";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 183);
    }
    EXPECT_THROW(api.create_protected_folder("C:\\Missing\\x"), std::system_error);
    // Only the creation that succeeded is recorded; the repeated one and the one without a parent
    // leave no entry.
    EXPECT_EQ(api.protected_folders(), (std::vector<std::string>{"C:\\ProgramData\\orvane-payload-1"}));
    try {
        api.owner_sid_or_throw("C:\\nothing");
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 2);
        // The message has to name the Windows function that failed, not just carry the code.
        EXPECT_NE(std::string(e.what()).find("GetNamedSecurityInfoW failed"), std::string::npos);
    }

    // A path without a registered signature counts as unsigned, and the file need not exist in the
    // sandbox. Once one is set, the lookup ignores case, as with the paths above.
    EXPECT_EQ(api.file_signature("C:\\t\\vc_redist.x64.exe").status, UNSIGNED_STATUS);
    api.signature("C:\\t\\vc_redist.x64.exe", FakeWinApi::vendor_signature());
    EXPECT_TRUE(api.file_signature("c:\\T\\VC_REDIST.X64.EXE").valid);
    EXPECT_EQ(api.local_path("C:\\ProgramData"), box.root() / "C" / "ProgramData");
}
