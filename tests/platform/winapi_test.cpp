/*
 * Checks two substitutes for the Windows interface that need no real Windows calls.
 * UnavailableWinApi answers plain queries with false or nullopt and throws Unavailable where no
 * honest answer exists. FakeWinApi is first filled with registry values and scripted answers, then
 * queried through the same methods, and it records the calls made so that a test can look at them
 * afterwards.
 */
#include "orvane/platform/winapi.hpp"

#include <gtest/gtest.h>

#include "support/fake_winapi.hpp"

using namespace orvane::platform;
using orvane::testing::FakeWinApi;

TEST(UnavailableWinApi, AnswersAsAMachineWithoutWindows) {
    UnavailableWinApi api;
    EXPECT_FALSE(api.is_user_an_admin());
    EXPECT_EQ(api.known_folder(KnownFolder::program_data), std::nullopt);
    EXPECT_EQ(api.owner_sid("C:\\x"), std::nullopt);
    EXPECT_EQ(api.registry_value(RegistryRoot::local_machine, "SOFTWARE\\X", "v"), std::nullopt);
    EXPECT_EQ(api.registry_subkeys(RegistryRoot::local_machine, "SOFTWARE"), std::nullopt);
    EXPECT_THROW(api.system_folder(), Unavailable);
    EXPECT_THROW(api.run_as_admin("C:\\x.exe", ""), Unavailable);
#if !defined(_WIN32)
    EXPECT_FALSE(system_winapi()->is_user_an_admin());
    // An empty pointer falls back to the system's interface. The pointers are compared, so
    // repeated calls must hand out the same object.
    EXPECT_EQ(or_system(WinApiPtr{}), system_winapi());
#endif
}

TEST(FakeWinApi, RegistryModelIgnoresCaseAndKnowsSubkeys) {
    FakeWinApi api;
    // Setting a value also makes the keys above it exist, which the subkey query on SOFTWARE
    // further down relies on.
    api.set_value(RegistryRoot::local_machine, "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64",
                  "Installed", RegistryValue::dword(1));
    api.set_value(RegistryRoot::local_machine, "SOFTWARE\\Orvane", "InstallDir",
                  RegistryValue::string("C:\\Program Files\\Orvane"), RegistryView::view_32);
    EXPECT_EQ(api.registry_value(RegistryRoot::local_machine,
                                 "software\\microsoft\\visualstudio\\14.0\\vc\\runtimes\\X64", "INSTALLED"),
              RegistryValue::dword(1));
    // The value was stored in the 32-bit view only, and the default view does not see it.
    EXPECT_EQ(api.registry_value(RegistryRoot::local_machine, "SOFTWARE\\Orvane", "InstallDir"), std::nullopt);
    EXPECT_EQ(
        api.registry_value(RegistryRoot::local_machine, "SOFTWARE\\Orvane", "InstallDir", RegistryView::view_32)->text,
        "C:\\Program Files\\Orvane");
    EXPECT_EQ(api.registry_value(RegistryRoot::current_user, "SOFTWARE\\Orvane", "InstallDir"), std::nullopt);
    // Microsoft was never set by itself; it is the next part of the longer key stored above.
    // Orvane is absent because its key exists only in the 32-bit view.
    EXPECT_EQ(api.registry_subkeys(RegistryRoot::local_machine, "SOFTWARE"), (std::vector<std::string>{"Microsoft"}));
    EXPECT_EQ(api.registry_subkeys(RegistryRoot::local_machine, "SOFTWARE\\Nothing"), std::nullopt);
}

TEST(FakeWinApi, ScriptedAnswersAndRecordedCalls) {
    FakeWinApi api;
    EXPECT_EQ(api.system_folder(), "C:\\Windows\\system32");
    EXPECT_EQ(api.known_folder(KnownFolder::program_data), "C:\\ProgramData");
    // The setters return the fake, so they chain, and they replace the default answers for the
    // calls that follow.
    api.admin(true).owner("C:\\ProgramData\\Orvane", "S-1-5-32-544").runas_exit(3);
    EXPECT_TRUE(api.is_user_an_admin());
    EXPECT_EQ(api.owner_sid("c:\\programdata\\orvane"), "S-1-5-32-544");
    EXPECT_EQ(api.run_as_admin("C:\\setup.exe", "--action install"), 3);
    // From here a start throws instead of returning the 3 scripted above; 1223 is ERROR_CANCELLED,
    // a declined prompt.
    api.runas_refused();
    try {
        api.run_as_admin("C:\\setup.exe", "");
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 1223);
    }
    // The refused start is recorded too, hence 2. The assertion must stop the test before the list
    // is indexed.
    ASSERT_EQ(api.runas_calls().size(), 2u);
    EXPECT_EQ(api.runas_calls()[0].parameters, "--action install");
    EXPECT_EQ(api.calls().front(), "system_folder");
}

TEST(UnavailableWinApi, RefusesFilesSignaturesAndProtectedFolders) {
    UnavailableWinApi api;
    // The same question through owner_sid gives nullopt; this variant must throw instead.
    EXPECT_THROW(api.owner_sid_or_throw("C:\\x"), Unavailable);
    EXPECT_THROW(api.file_signature("C:\\x.exe"), Unavailable);
    EXPECT_THROW(api.create_protected_folder("C:\\ProgramData\\x"), Unavailable);
    EXPECT_THROW(api.local_path("C:\\x"), Unavailable);
    // The throw itself is already proven above, so this second call serves only to read the
    // message.
    try {
        api.file_signature("C:\\x.exe");
    } catch (const Unavailable& e) {
        EXPECT_STREQ(e.what(), "WinVerifyTrust is unavailable on this system");
    }
}
