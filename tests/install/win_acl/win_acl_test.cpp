// The Windows folder and ACL helpers: the icacls words, the ProgramData fallbacks, the system folder's
// buffer boundary and the owner lookup, against the scripted Windows calls.
#include "orvane/install/win_acl/win_acl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

#include "orvane/errors.hpp"
#include "support/fake_winapi.hpp"

namespace orvane::install::win_acl {
namespace {

using orvane::testing::FakeWinApi;
using Words = std::vector<std::string>;

// Grants name SIDs because account names change with the Windows language. /inheritance:r drops
// the inherited entries, so just the three grants remain. For a folder, (OI)(CI) hands each grant
// on to the files and subfolders inside it.
TEST(AclCommand, FileAndFolderGrants) {
    EXPECT_EQ(acl_command("C:\\X", false), (Words{"icacls", "C:\\X", "/inheritance:r", "/grant:r", "*S-1-5-32-544:F",
                                                  "/grant:r", "*S-1-5-18:F", "/grant:r", "*S-1-5-32-545:RX", "/Q"}));
    EXPECT_EQ(acl_command("D:\\Some Folder", true, "C:\\Windows\\system32\\icacls.exe"),
              (Words{"C:\\Windows\\system32\\icacls.exe", "D:\\Some Folder", "/inheritance:r", "/grant:r",
                     "*S-1-5-32-544:(OI)(CI)F", "/grant:r", "*S-1-5-18:(OI)(CI)F", "/grant:r",
                     "*S-1-5-32-545:(OI)(CI)RX", "/Q"}));
}

TEST(TrustedOwners, AdministratorsAndSystemOnly) {
    // Comparing the whole set makes any added or dropped owner fail here, not only the four SIDs
    // tried below.
    EXPECT_EQ(TRUSTED_OWNERS(), (std::set<std::string, std::less<>>{"S-1-5-32-544", "S-1-5-18"}));
    EXPECT_TRUE(is_trusted_owner(SID_ADMINS));
    EXPECT_TRUE(is_trusted_owner(SID_SYSTEM));
    EXPECT_FALSE(is_trusted_owner(SID_USERS));
    EXPECT_FALSE(is_trusted_owner("S-1-5-21-1-2-3-1001"));
}

TEST(ProgramDataDir, FallsBackWhenTheLookupGivesNothing) {
    struct Case {
        const char* name;
        FolderLookup lookup;
        std::string expected;
    };
    // A throwing lookup, no value and empty text all end in the fixed fallback. A found path comes
    // back untouched, even with forward slashes and a trailing one.
    const Case cases[] = {
        {"raises", []() -> std::optional<std::string> { throw std::runtime_error("no shell32"); }, "C:\\ProgramData"},
        {"system error", []() -> std::optional<std::string> { throw std::system_error(5, std::system_category()); },
         "C:\\ProgramData"},
        {"none", [] { return std::optional<std::string>(); }, "C:\\ProgramData"},
        {"empty", [] { return std::optional<std::string>(""); }, "C:\\ProgramData"},
        {"found, unchanged", [] { return std::optional<std::string>("E:\\Data"); }, "E:\\Data"},
        {"found, not normalised", [] { return std::optional<std::string>("e:/data/"); }, "e:/data/"},
    };
    for (const auto& c : cases) EXPECT_EQ(program_data_dir(c.lookup), c.expected) << c.name;
}

TEST(ProgramDataDir, DefaultLookupOnThisSystemStillGivesAFolder) {
    // Without a Windows known-folder call the fallback is what remains.
    EXPECT_FALSE(program_data_dir().empty());
}

TEST(ProgramData, AsksTheKnownFolder) {
    FakeWinApi api;
    api.folder(platform::KnownFolder::program_data, "D:\\PD");
    EXPECT_EQ(_win_program_data(api), std::optional<std::string>("D:\\PD"));
    // The raw lookup reports a missing folder as no value; the fallback belongs to
    // program_data_dir.
    api.folder(platform::KnownFolder::program_data, std::nullopt);
    EXPECT_EQ(_win_program_data(api), std::nullopt);
}

TEST(KnownFolderGuid, LittleEndianFieldsThenBytesAsWritten) {
    const auto b = guid_bytes(FOLDERID_PROGRAMDATA);
    // The first three fields are stored low byte first: 62AB5D82 becomes 82 5D AB 62, FDC1 becomes
    // C1 FD and 4DC3 becomes C3 4D. The last eight bytes keep their written order.
    const std::array<std::uint8_t, 16> expected{0x82, 0x5D, 0xAB, 0x62, 0xC1, 0xFD, 0xC3, 0x4D,
                                                0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97};
    EXPECT_EQ(b, expected);
    const auto g = parse_guid(FOLDERID_PROGRAMDATA);
    EXPECT_EQ(g.d1, 0x62AB5D82u);
    EXPECT_EQ(g.d2, 0xFDC1u);
    EXPECT_EQ(g.d3, 0x4DC3u);
    EXPECT_EQ(g.d4[0], 0xA9);
    EXPECT_EQ(g.d4[7], 0x97);
    // In turn: empty, no braces, one hex digit short, a plus where the first dash belongs, and
    // letters that are not hex at the end.
    for (const char* bad : {"", "62AB5D82-FDC1-4DC3-A9DD-070D1D495D97", "{62AB5D82-FDC1-4DC3-A9DD-070D1D495D9}",
                            "{62AB5D82+FDC1-4DC3-A9DD-070D1D495D97}", "{62AB5D82-FDC1-4DC3-A9DD-070D1D495DZZ}"})
        EXPECT_THROW(guid_bytes(bad), ValueError) << bad;
}

TEST(SystemDir, BufferBoundary) {
    struct Case {
        const char* name;
        std::uint32_t returned;
        std::optional<std::string> expected;
    };
    // On success Windows returns the length without the terminator, otherwise the size it needs.
    // So 519 characters plus the terminator just fill the 520 buffer, while a return of 520 means
    // the text did not fit. Zero means the call failed.
    const Case cases[] = {
        {"fits with one to spare", 519, "C:\\Windows\\system32"},
        {"short", 19, "C:\\Windows\\system32"},
        {"needs the whole buffer", 520, std::nullopt},
        {"needs more", 4096, std::nullopt},
        {"failed", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeWinApi api;
        api.system_dir_length(c.returned);
        EXPECT_EQ(_win_system_dir(api), c.expected) << c.name;
        // Exactly one call is expected: a result that is too long is given up, not retried with a
        // larger buffer.
        EXPECT_EQ(api.system_dir_buffers(), std::vector<std::uint32_t>{520}) << c.name;
    }
}

TEST(SystemDir, WithoutTheCallTheErrorPasses) {
    platform::UnavailableWinApi api;
    // Unlike program_data_dir, this helper has no fallback, so the caller must handle the
    // exception.
    EXPECT_THROW(_win_system_dir(api), platform::Unavailable);
}

TEST(OwnerSid, GivesTheOwnerOrTheCallsError) {
    FakeWinApi api;
    api.owner("C:\\ProgramData\\orvane-payload-x", "S-1-5-32-544");
    EXPECT_EQ(_win_owner_sid(api, "C:\\ProgramData\\orvane-payload-x"), "S-1-5-32-544");
    try {
        // No owner is scripted for this path, so the lookup fails with code 2, file not found. The
        // code must survive in the exception, and the text must name the call that failed.
        _win_owner_sid(api, "C:\\nowhere");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), 2);
        EXPECT_THAT(e.what(), ::testing::HasSubstr("GetNamedSecurityInfoW failed"));
    }
}

}  // namespace
}  // namespace orvane::install::win_acl
