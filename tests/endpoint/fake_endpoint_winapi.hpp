/*
 * Gives endpoint tests public fields to script before a call and to read after it. Registry calls
 * go through open(), which makes a FakeKey that holds its path; later calls cast the handle back
 * to find the subkeys or values under that path. Device-node and COM calls return the scripted
 * codes and note what they were given. Handles refer back to the fake, so it must outlive them.
 */
#pragma once
// A stand-in for the Windows calls of the endpoint helper: an in-memory registry reached through open
// key handles (counted, so a test can show that every handle is closed), scripted device nodes, and a
// COM model that counts initialisations, uninitialisations and releases.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "orvane/platform/winapi.hpp"

namespace orvane::testing {

using platform::RegistryValue;

class FakeEndpointWinApi : public platform::UnavailableWinApi {
public:
    // ---- registry ----
    // Keys are paths below HKEY_LOCAL_MACHINE, separated by back-slashes; subkeys keep insertion order.
    void add_key(const std::string& path) {
        // Ends the climb to the parents at the first key already known, and keeps a key added
        // twice from being listed twice by enum_key().
        if (keys_.count(path)) return;
        keys_.insert(path);
        const auto slash = path.rfind('\\');
        if (slash != std::string::npos) {
            // Creates the missing parents first: "a\b\c" adds "a\b" and "a" too, then lists "c"
            // under "a\b".
            add_key(path.substr(0, slash));
            children_[path.substr(0, slash)].push_back(path.substr(slash + 1));
        }
    }
    void set_value(const std::string& key, const std::string& name, RegistryValue v) {
        add_key(key);
        values_[{key, name}] = std::move(v);
    }
    int open_handles() const { return open_; }
    // Highest number of open handles less one, taken right after an open_subkey(). With the root
    // key and one subkey open it is 1; a second subkey open at the same time would make it 2.
    int max_open_below_root = 0;

    OpenKeyPtr open_key(platform::RegistryRoot, const std::string& path, platform::RegistryView) override {
        return open(path);
    }
    OpenKeyPtr open_subkey(OpenKey& parent, const std::string& path) override {
        // The path is joined as text, so a relative path of several parts opens in one step and
        // adds one handle. The cast holds only for handles made by this fake.
        auto k = open(static_cast<FakeKey&>(parent).path + "\\" + path);
        max_open_below_root = std::max(max_open_below_root, open_ - 1);
        return k;
    }
    std::optional<std::string> enum_key(OpenKey& key, std::uint32_t index) override {
        // operator[] makes an empty list for a key without subkeys, so index 0 ends the
        // enumeration at once.
        const auto& kids = children_[static_cast<FakeKey&>(key).path];
        if (index >= kids.size()) return std::nullopt;
        return kids[index];
    }
    RegistryValue query_value(OpenKey& key, const std::string& name) override {
        auto it = values_.find({static_cast<FakeKey&>(key).path, name});
        // Code 2 is the Windows "file not found" error, thrown here for an absent value and in
        // open() for an absent key.
        if (it == values_.end()) throw std::system_error(2, std::system_category(), "RegQueryValueExW");
        return it->second;
    }

    // ---- device nodes ----
    std::map<std::string, std::uint32_t> devnodes;  // instance id -> device instance
    std::map<std::uint32_t, std::uint32_t> problems;
    std::set<std::uint32_t> status_fails;
    std::uint32_t enable_result = 0;
    std::vector<std::uint32_t> enabled;

    std::uint32_t cm_locate_devnode(std::uint32_t& devinst, const std::string& id) override {
        auto it = devnodes.find(id);
        if (it == devnodes.end()) return 13;  // CR_NO_SUCH_DEVNODE
        devinst = it->second;
        return 0;
    }
    std::uint32_t cm_get_devnode_status(std::uint32_t& status, std::uint32_t& problem, std::uint32_t inst) override {
        // A failing query returns before it writes status or problem, so the caller's variables
        // keep what they held.
        if (status_fails.count(inst)) return 1;
        status = 0x01802400;
        auto it = problems.find(inst);
        problem = it == problems.end() ? 0 : it->second;
        return 0;
    }
    std::uint32_t cm_enable_devnode(std::uint32_t inst) override {
        // Noted before the result is returned, so failed attempts are in the list too.
        enabled.push_back(inst);
        return enable_result;
    }

    // ---- COM ----
    std::int32_t init_result = 0;
    std::int32_t create_result = 0;
    std::int32_t visibility_result = 0;
    int initialised = 0, uninitialised = 0, created = 0, released = 0;
    std::vector<std::pair<std::string, std::int32_t>> visibility_calls;

    std::int32_t co_initialize_ex(std::uint32_t mode) override {
        if (mode != 2) return -1;
        // A negative HRESULT is a failure and must not count, or the balance with uninitialised
        // could not be checked.
        if (init_result >= 0) ++initialised;
        return init_result;
    }
    void co_uninitialize() override { ++uninitialised; }
    std::int32_t clsid_from_string(const std::string& text, Guid& out) override {
        // The braced form has 38 characters: 32 hex digits, 4 hyphens and 2 braces. Of these, the
        // 8 digits after the brace are read into d1 and the other fields keep their defaults.
        if (text.size() != 38 || text.front() != '{') return static_cast<std::int32_t>(0x800401F3);
        out = Guid{};
        out.d1 = static_cast<std::uint32_t>(std::stoul(text.substr(1, 8), nullptr, 16));
        return 0;
    }
    std::int32_t co_create_instance(const Guid& clsid, std::uint32_t context, const Guid& iid,
                                    std::uintptr_t& object) override {
        if (create_result < 0) return create_result;
        // Compares d1 alone, because clsid_from_string() fills in no other field.
        if (clsid.d1 != 0x870af99c || iid.d1 != 0xf8679f50 || context != 23)
            return static_cast<std::int32_t>(0x80040154);
        ++created;
        // A made-up address that is compared in policy_set_visibility() and not dereferenced here.
        object = 0x1000;
        return 0;
    }
    std::int32_t policy_set_visibility(std::uintptr_t object, const std::string& endpoint_id,
                                       std::int32_t visible) override {
        if (object != 0x1000) return -1;
        visibility_calls.emplace_back(endpoint_id, visible);
        return visibility_result;
    }
    std::uint32_t com_release(std::uintptr_t) override {
        ++released;
        return 0;
    }

private:
    struct FakeKey : OpenKey {
        FakeKey(FakeEndpointWinApi& o, std::string p) : owner(o), path(std::move(p)) { ++owner.open_; }
        ~FakeKey() override { --owner.open_; }
        FakeEndpointWinApi& owner;
        std::string path;
    };
    OpenKeyPtr open(const std::string& path) {
        // Throws before a FakeKey exists, so a failed open leaves the handle count as it was.
        if (!keys_.count(path)) throw std::system_error(2, std::system_category(), "RegOpenKeyExW " + path);
        return std::make_unique<FakeKey>(*this, path);
    }

    std::set<std::string> keys_;
    std::map<std::string, std::vector<std::string>> children_;
    std::map<std::pair<std::string, std::string>, RegistryValue> values_;
    int open_ = 0;
};

}  // namespace orvane::testing
