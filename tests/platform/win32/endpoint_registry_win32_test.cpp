// The endpoint helper's registry and device calls against Wine's real implementation.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <system_error>

#include "orvane/platform/winapi.hpp"

using namespace orvane::platform;

namespace {

// Checks the registry, device-node and COM calls of the object that system_winapi() gives against
// the real system. The registry test plants keys with raw Win32 calls under HKEY_CURRENT_USER,
// reads them back through the wrapper, and deletes the tree both before and after, so what an
// aborted run left cannot change the names counted. The raw helpers take wide text and the wrapper
// narrow text, so the root path stands here in both forms, which must stay equal.
const wchar_t* ROOT_W = L"Software\\OrvaneTest\\Capture";
const std::string ROOT = "Software\\OrvaneTest\\Capture";

// A failed ASSERT_EQ returns from this helper alone, so the calling test goes on. The value's size
// is in bytes with the ending null: "Microphone" is 11 characters, 22 bytes.
void set_text(const std::wstring& key, const std::wstring& name, const std::wstring& text) {
    HKEY h = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), 0);
    ::RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(h);
}

void set_dword(const std::wstring& key, const std::wstring& name, DWORD v) {
    HKEY h = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr), 0);
    ::RegSetValueExW(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    ::RegCloseKey(h);
}

}  // namespace

TEST(Win32EndpointRegistry, OpenKeysEnumerateAndRead) {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\OrvaneTest");
    const std::wstring root = ROOT_W;
    set_dword(root + L"\\{1}", L"DeviceState", 1);
    set_text(root + L"\\{1}\\Properties", L"{a45c254e-df1c-4efd-8020-67d146a850e0},2", L"Microphone");
    // Bits are set in both halves of the number, so a read that kept just 16 bits would fail the
    // comparison below.
    set_dword(root + L"\\{2}", L"DeviceState", 0x10000002);

    auto api = system_winapi();
    auto capture = api->open_key(RegistryRoot::current_user, ROOT);
    std::vector<std::string> names;
    // The count is not known beforehand: indexes 0 and 1 give names, and the empty result at 2
    // ends the loop.
    for (std::uint32_t i = 0;; ++i) {
        auto n = api->enum_key(*capture, i);
        if (!n) break;
        names.push_back(*n);
    }
    // Direct subkeys only: the Properties key below {1} must not be listed.
    EXPECT_EQ(names, (std::vector<std::string>{"{1}", "{2}"}));
    {
        auto entry = api->open_subkey(*capture, "{2}");
        EXPECT_EQ(api->query_value(*entry, "DeviceState"), RegistryValue::dword(0x10000002));
    }
    auto props = api->open_subkey(*capture, "{1}\\Properties");
    EXPECT_EQ(api->query_value(*props, "{a45c254e-df1c-4efd-8020-67d146a850e0},2"),
              RegistryValue::string("Microphone"));
    // The key is there but has no such value, which must throw rather than give an empty value.
    EXPECT_THROW(api->query_value(*props, "{b3f8fa53-0004-438e-9003-51a46e139bfc},6"), std::system_error);
    EXPECT_THROW(api->open_subkey(*capture, "{2}\\Properties"), std::system_error);
    try {
        api->open_key(RegistryRoot::current_user, "Software\\OrvaneTest\\Absent");
        ADD_FAILURE() << "a missing key opened";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ERROR_FILE_NOT_FOUND);
    }
    // The key objects go first, so the tree is not deleted while they still stand for keys in it.
    props.reset();
    capture.reset();
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\OrvaneTest");
}

TEST(Win32EndpointDevices, AnAbsentDeviceNodeIsNotLocated) {
    auto api = system_winapi();
    std::uint32_t inst = 0;
    // Zero is the configuration manager's success code, so any other result means no node was
    // found.
    EXPECT_NE(api->cm_locate_devnode(inst, "SWD\\MMDEVAPI\\{0.0.1.00000000}.{no-such-endpoint}"), 0u);
}

TEST(Win32EndpointCom, GuidTextsAndBalancedInitialisation) {
    auto api = system_winapi();
    // Success is any HRESULT from 0 up; S_FALSE, for a thread already initialised, also has to be
    // matched by an uninitialise.
    ASSERT_GE(api->co_initialize_ex(2), 0);
    WinApi::Guid g;
    EXPECT_EQ(api->clsid_from_string("{870af99c-171d-4f9e-af0d-e63df40c2bc9}", g), 0);
    EXPECT_EQ(g.d1, 0x870af99cu);
    EXPECT_EQ(g.d2, 0x171du);
    // The last byte of the array is the last pair of digits in the text, c9.
    EXPECT_EQ(g.d4[7], 0xc9);
    EXPECT_LT(api->clsid_from_string("not a guid", g), 0);
    WinApi::Guid iid;
    ASSERT_EQ(api->clsid_from_string("{f8679f50-850a-41cf-9c72-430f290290c8}", iid), 0);
    std::uintptr_t object = 0;
    const std::int32_t hr = api->co_create_instance(g, 23, iid, object);
    // The object must be released before COM is shut down on this thread, and the skip comes last
    // because it returns from the test.
    if (hr >= 0) api->com_release(object);
    api->co_uninitialize();
    if (hr < 0)
        GTEST_SKIP() << "CoCreateInstance of the audio policy-configuration object "
                        "{870af99c-171d-4f9e-af0d-e63df40c2bc9} is not implemented here; the fake covers slot 14";
}
