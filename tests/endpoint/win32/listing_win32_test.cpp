// The capture-endpoint listing walking Wine's real registry, over keys the test writes first.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "orvane/endpoint/model.hpp"

using orvane::endpoint::Endpoint;
using orvane::endpoint::list_capture_endpoints;

namespace {

// Each subkey here is one endpoint, named by its GUID. DeviceState sits on that key itself, while
// the two texts sit one level down, in Properties.
const std::wstring CAPTURE = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture";
// This text leads the listed name and the IFACE text follows in brackets, as in "Line In (Realtek
// Audio)".
const std::wstring DESC = L"{a45c254e-df1c-4efd-8020-67d146a850e0},2";
const std::wstring IFACE = L"{b3f8fa53-0004-438e-9003-51a46e139bfc},6";

// Opens the key if it exists and otherwise makes it, parents included, so values can be written in
// whatever order. The caller owns the handle and has to close it.
HKEY create(const std::wstring& key) {
    HKEY h = nullptr;
    const LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) throw std::system_error(static_cast<int>(rc), std::system_category(), "RegCreateKeyExW");
    return h;
}

// The size is in bytes and includes the closing null: "Line In" has 7 characters, so (7 + 1) * 2 =
// 16 bytes are written.
void set_text(const std::wstring& key, const std::wstring& name, const std::wstring& text) {
    HKEY h = create(key);
    ::RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(h);
}

void set_dword(const std::wstring& key, const std::wstring& name, DWORD v) {
    HKEY h = create(key);
    ::RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    ::RegCloseKey(h);
}

// An empty text leaves its value out instead of storing an empty one.
void add_endpoint(const std::wstring& guid, DWORD state, const std::wstring& desc, const std::wstring& iface) {
    set_dword(CAPTURE + L"\\" + guid, L"DeviceState", state);
    if (!desc.empty()) set_text(CAPTURE + L"\\" + guid + L"\\Properties", DESC, desc);
    if (!iface.empty()) set_text(CAPTURE + L"\\" + guid + L"\\Properties", IFACE, iface);
}

// Deleting the tree removes the capture key itself too, so a test starts with no key at all. The
// result is ignored because the key may already be absent.
class Win32CaptureListing : public ::testing::Test {
protected:
    // The test's own prefix: what Wine put under the capture key is replaced by the test's entries.
    void SetUp() override { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, CAPTURE.c_str()); }
    void TearDown() override { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, CAPTURE.c_str()); }
};

}  // namespace

TEST_F(Win32CaptureListing, ListsCompleteEntriesInRegistryOrder) {
    add_endpoint(L"{11111111-0000-0000-0000-000000000001}", 1, L"Microphone", L"USB Clock Mic");
    // The state has to arrive whole, not cut down to 2, and both hidden() and present() hold for
    // it.
    add_endpoint(L"{22222222-0000-0000-0000-000000000002}", 0x10000002, L"Line In", L"Realtek Audio");
    add_endpoint(L"{33333333-0000-0000-0000-000000000003}", 4, L"No interface name", L"");  // left out
    set_dword(CAPTURE + L"\\{44444444-0000-0000-0000-000000000004}", L"DeviceState", 1);    // no Properties

    const std::vector<Endpoint> got = list_capture_endpoints();
    const std::vector<Endpoint> want{
        {"{11111111-0000-0000-0000-000000000001}", "Microphone (USB Clock Mic)", 1},
        {"{22222222-0000-0000-0000-000000000002}", "Line In (Realtek Audio)", 0x10000002},
    };
    EXPECT_EQ(got, want);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[1].hidden());
    EXPECT_TRUE(got[1].present());
}

TEST_F(Win32CaptureListing, MissingCaptureKeyIsAnError) { EXPECT_THROW(list_capture_endpoints(), std::system_error); }

// Creating the key and closing it at once leaves it without subkeys, which is an empty result and
// not the error a missing key gives.
TEST_F(Win32CaptureListing, EmptyCaptureKeyListsNothing) {
    ::RegCloseKey(create(CAPTURE));
    EXPECT_TRUE(list_capture_endpoints().empty());
}
