// The tray-log removal in its Windows form: the profile folders from Wine's own registry, and the removal
// on real files, never through a folder link.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <windows.h>

#include "orvane/install/routine/log.hpp"
#include "orvane/install/routine/user_logs.hpp"
#include "orvane/platform/files.hpp"
#include "orvane/text_forms.hpp"

namespace fs = std::filesystem;
using namespace orvane::install::routine;
using orvane::platform::entry_kind;
using orvane::platform::EntryKind;

namespace {

void put(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

}  // namespace

TEST(Win32UserLogs, TheProfilesComeFromTheRegistry) {
    const char* profile = std::getenv("USERPROFILE");
    ASSERT_TRUE(profile && *profile);
    const std::vector<fs::path> profiles = windows_profiles();
    bool found = false;
    for (const auto& p : profiles)
        found = found || orvane::text_forms::lower(p.string()) == orvane::text_forms::lower(profile);
    EXPECT_TRUE(found) << "no profile folder " << profile << " among " << profiles.size();
    const std::vector<UserLogDir> dirs = user_log_dirs("win32");
    ASSERT_EQ(dirs.size(), profiles.size());
    EXPECT_EQ(dirs.front().log_dir, profiles.front() / "AppData" / "Local" / "Orvane" / "Logs");
    EXPECT_EQ(dirs.front().top, profiles.front() / "AppData" / "Local" / "Orvane");
    // Injected keys still win over the registry.
    UserLogDeps deps;
    deps.profile_list = [] { return std::optional<std::vector<ProfileKey>>(std::vector<ProfileKey>{}); };
    EXPECT_TRUE(windows_profiles(deps).empty());
}

TEST(Win32UserLogs, RemovesTheTrayFilesAndTheFoldersLeftEmpty) {
    const fs::path dir = orvane::platform::make_private_temp_dir("orvane-user-logs-test-");
    const fs::path a = dir / "a" / "Orvane", b = dir / "b" / "Orvane";
    fs::create_directories(a / "Logs");
    fs::create_directories(b / "Logs");
    put(a / "Logs" / "tray.log", "x");
    put(a / "Logs" / "tray.log.1", "x");
    put(a / "Logs" / "update-seen.json", "{}");
    put(b / "Logs" / "tray.log", "x");
    put(b / "settings.json", "kept");  // the top folder is not empty: it stays
    Log log;
    remove_user_logs({{a / "Logs", a}, {b / "Logs", b}}, log);
    EXPECT_EQ(entry_kind(a), EntryKind::missing);
    EXPECT_EQ(entry_kind(dir / "a"), EntryKind::folder);
    EXPECT_EQ(entry_kind(b / "Logs"), EntryKind::missing);
    EXPECT_EQ(entry_kind(b / "settings.json"), EntryKind::file);
    orvane::platform::remove_tree(dir);

    const char* fixture = std::getenv("ORVANE_WIN32_LINK_FIXTURE");
    if (!fixture || entry_kind(fs::path(fixture) / "dirlink") != EntryKind::link)
        GTEST_SKIP() << "no link fixture here (CTest lays one out)";
    // The top folder is a link: nothing behind it is touched.
    const fs::path root(fixture);
    remove_user_logs({{root / "dirlink" / "Logs", root / "dirlink"}}, log);
    EXPECT_EQ(entry_kind(root / "outside" / "Logs" / "tray.log"), EntryKind::file);
}

// A profile whose folder is named outside ASCII, as the registry lists it (with a variable to expand):
// its tray logs are found and removed at that very name.
TEST(Win32UserLogs, TheTrayLogsOfAProfileNamedJoseGo) {
    const std::wstring key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-21-1-2-3-4242";
    wchar_t drive[8] = {};
    ASSERT_GT(::GetEnvironmentVariableW(L"SystemDrive", drive, 8), 0u);
    const fs::path profile = fs::path(std::wstring(drive) + L"\\users\\Jos\u00e9 \u0416");
    const std::wstring image = L"%SystemDrive%\\users\\Jos\u00e9 \u0416";
    HKEY k = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExW(k, L"ProfileImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image.c_str()),
                     static_cast<DWORD>((image.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(k);
    const fs::path top = profile / L"AppData" / L"Local" / L"Orvane";
    fs::create_directories(top / L"Logs");
    put(top / L"Logs" / L"tray.log", "x");

    Log log;
    remove_user_logs(user_log_dirs("win32"), log);
    EXPECT_EQ(entry_kind(top), EntryKind::missing);
    EXPECT_EQ(entry_kind(profile / L"AppData" / L"Local"), EntryKind::folder);

    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    orvane::platform::remove_tree(profile);
}
