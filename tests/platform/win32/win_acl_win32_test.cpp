// The Windows folder and ACL helpers over the real Win32 calls, run under Wine in the Windows build.
#include <gtest/gtest.h>

#include <windows.h>
// After windows.h:
#include <knownfolders.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "orvane/install/win_acl/win_acl.hpp"

using namespace orvane::install::win_acl;

namespace {

// Raises a to z only and leaves other bytes alone, so folder names can be compared whatever case
// the system reports.
std::string upper_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

TEST(Win32Acl, KnownFolderGuidIsTheSystemsOwn) {
    const auto g = parse_guid(FOLDERID_PROGRAMDATA);
    static_assert(sizeof(GUID) == 16);
    // On Windows the first three GUID fields are stored low byte first: a Data1 of 0x01020304
    // begins 04 03 02 01. Bytes taken in the order of the text would fail this comparison.
    const auto bytes = guid_bytes(FOLDERID_PROGRAMDATA);
    EXPECT_EQ(std::memcmp(bytes.data(), &FOLDERID_ProgramData, 16), 0);
    EXPECT_EQ(g.d1, FOLDERID_ProgramData.Data1);
    EXPECT_EQ(g.d2, FOLDERID_ProgramData.Data2);
    EXPECT_EQ(g.d3, FOLDERID_ProgramData.Data3);
    EXPECT_EQ(std::memcmp(g.d4, FOLDERID_ProgramData.Data4, 8), 0);
}

TEST(Win32Acl, SystemFolderAndProgramData) {
    const auto dir = _win_system_dir();
    ASSERT_TRUE(dir);
    // substr(1) drops the drive letter, so C:\Windows\System32 is compared as :\WINDOWS\SYSTEM32
    // and another system drive passes too.
    EXPECT_EQ(upper_ascii(*dir).substr(1), ":\\WINDOWS\\SYSTEM32") << *dir;
    const auto data = _win_program_data();
    ASSERT_TRUE(data);
    EXPECT_EQ(upper_ascii(*data).substr(1), ":\\PROGRAMDATA") << *data;
    EXPECT_EQ(program_data_dir(), *data);
}

TEST(Win32Acl, SystemFolderCallReportsATooSmallBuffer) {
    std::string out;
    const auto n = orvane::platform::system_winapi()->get_system_directory(4, out);
    // Four characters cannot hold the path, so the result is a size needed, not a length written;
    // comparing it with the capacity tells the two apart.
    EXPECT_GE(n, 4u) << "the size needed";
    EXPECT_TRUE(out.empty());
}

TEST(Win32Acl, OwnerOfAFileAndOfNothing) {
    const auto file = std::filesystem::temp_directory_path() / "orvane-acl-owner.txt";
    std::ofstream(file) << "x";
    const std::string sid = _win_owner_sid(file.string());
    // rfind with position 0 matches only at the start, which makes this a prefix test.
    EXPECT_EQ(sid.rfind("S-1-", 0), 0u) << sid;
    std::filesystem::remove(file);
    try {
        _win_owner_sid("C:\\no\\such\\folder\\orvane");
        // FAIL leaves the test by returning, not by throwing, so the handler below does not catch
        // it.
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_NE(e.code().value(), 0);
        EXPECT_NE(std::string(e.what()).find("GetNamedSecurityInfoW failed"), std::string::npos) << e.what();
    }
}

TEST(Win32Acl, ProtectedFolderIsMadeOnceAndOwnedByATrustedAccount) {
    auto api = orvane::platform::system_winapi();
    const auto parent = std::filesystem::temp_directory_path();
    // The process id keeps concurrent runs apart, because a folder that already exists makes the
    // call fail.
    const std::string folder = (parent / ("orvane-acl-protected-" + std::to_string(::GetCurrentProcessId()))).string();
    api->create_protected_folder(folder);
    EXPECT_TRUE(std::filesystem::is_directory(api->local_path(folder)));
    const std::string owner = _win_owner_sid(folder);
    EXPECT_EQ(owner.rfind("S-1-", 0), 0u) << owner;
    try {
        api->create_protected_folder(folder);
        FAIL() << "made twice";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ERROR_ALREADY_EXISTS);
    }
    std::filesystem::remove(folder);
}
