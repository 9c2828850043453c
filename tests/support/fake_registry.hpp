/*
 * Keeps registry state in two maps that share one form of key: root, view and upper-cased path.
 * One map holds each key's subkey names and says which keys exist, the other holds the values. The
 * model methods read and change these maps directly; reg_command parses a command line and then
 * does its work mainly through the same methods, so a test sees one state whichever way it was
 * written. Text data becomes a value in make_value and goes back to text in data_text, which
 * queries and dump share. A recursive mutex guards the maps, because the methods call one another
 * while holding it.
 */
#pragma once
// An in-memory Windows registry for tests: keys and value names compare ignoring case as Windows does,
// subkeys keep the order they were made in, and the two views of a 64-bit machine are kept apart (the native
// view is the 64-bit one). serve() lets a FakeExec answer "reg add", "reg delete" and "reg query" commands
// from it, so a test can run a step that writes through reg.exe and then read the registry it left.
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "orvane/platform/win_path.hpp"
#include "orvane/platform/winapi.hpp"
#include "support/fake_exec.hpp"

namespace orvane::testing {

class FakeRegistry {
public:
    using Root = platform::RegistryRoot;
    using View = platform::RegistryView;
    using Value = platform::RegistryValue;

    // ---- the model ----
    // Sets one value; the key and its parents come into being.
    FakeRegistry& set(Root root, const std::string& key, const std::string& name, Value value,
                      View view = View::native) {
        // Adds the key before the value, because value_names asks keys_ whether a key exists and
        // would answer none for values stored without one.
        std::lock_guard<std::recursive_mutex> lock(mu_);
        add_key(root, key, view);
        auto& vals = values_[{root, view_of(view), norm(key)}];
        for (auto& [n, v] : vals) {
            // A match replaces the data in place, so the value keeps its position and the spelling
            // it was first given: setting "PATH" after "Path" changes the data and leaves the name
            // "Path".
            if (platform::win_names_equal(n, name)) {
                v = std::move(value);
                return *this;
            }
        }
        vals.emplace_back(name, std::move(value));
        return *this;
    }
    FakeRegistry& add_key(Root root, const std::string& key, View view = View::native) {
        // Walks the path from the root down and enters each part in its parent's list. For the
        // parts Software and Orvane, the first pass puts "Software" in the list of "" and makes
        // SOFTWARE, the second puts "Orvane" in the list of SOFTWARE and makes SOFTWARE\ORVANE. An
        // empty path has no parts and adds nothing.
        std::lock_guard<std::recursive_mutex> lock(mu_);
        std::string path;
        const platform::WinPath p(key);
        for (const auto& part : p.parts()) {
            const std::string parent = path;
            path = path.empty() ? part : path + "\\" + part;
            auto& subs = keys_[{root, view_of(view), upper(parent)}];
            bool known = false;
            // Compared ignoring case, so adding a key again in another spelling makes no second
            // entry and the first spelling stays.
            for (const auto& s : subs) known = known || platform::win_names_equal(s, part);
            if (!known) subs.push_back(part);
            // The bare subscript is what makes the key exist: it inserts an empty subkey list for
            // a new key and leaves the list of a known one alone.
            keys_[{root, view_of(view), upper(path)}];
        }
        return *this;
    }
    // Whether a value was there to remove.
    bool remove_value(Root root, const std::string& key, const std::string& name, View view = View::native) {
        // Removing the last value leaves an empty list behind, and the key itself still exists.
        std::lock_guard<std::recursive_mutex> lock(mu_);
        auto it = values_.find({root, view_of(view), norm(key)});
        if (it == values_.end()) return false;
        for (auto v = it->second.begin(); v != it->second.end(); ++v) {
            if (platform::win_names_equal(v->first, name)) {
                // The erase invalidates the iterator, so the loop must end here.
                it->second.erase(v);
                return true;
            }
        }
        return false;
    }
    // Removes a key with its subkeys and values; whether it was there.
    bool remove_key(Root root, const std::string& key, View view = View::native) {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        const std::string k = norm(key);
        // An empty path is refused, so a whole root can never be removed this way.
        if (k.empty() || !keys_.count({root, view_of(view), k})) return false;
        // The whole map is scanned because a subtree need not be contiguous in it: a space sorts
        // before a backslash, so the sibling "A B" lies between "A" and "A\B".
        for (auto it = keys_.begin(); it != keys_.end();) {
            if (std::get<0>(it->first) == root && std::get<1>(it->first) == view_of(view) &&
                inside(std::get<2>(it->first), k))
                it = keys_.erase(it);
            else
                ++it;
        }
        // The values go by the same test as the keys; any left behind would still be found by
        // value and dump, and would come back if the key were made again.
        for (auto it = values_.begin(); it != values_.end();) {
            if (std::get<0>(it->first) == root && std::get<1>(it->first) == view_of(view) &&
                inside(std::get<2>(it->first), k))
                it = values_.erase(it);
            else
                ++it;
        }
        // Takes the key out of its parent's list too, or subkeys would go on naming it.
        // SOFTWARE\ORVANE gives the parent SOFTWARE; a top-level key has no backslash and gives
        // "", the list of the root itself.
        const auto slash = k.rfind('\\');
        const std::string parent = slash == std::string::npos ? std::string() : k.substr(0, slash);
        auto& subs = keys_[{root, view_of(view), parent}];
        const std::string leaf = platform::WinPath(key).filename();
        for (auto s = subs.begin(); s != subs.end(); ++s) {
            // The list holds names as they were first spelled, so the leaf is matched ignoring
            // case.
            if (platform::win_names_equal(*s, leaf)) {
                subs.erase(s);
                break;
            }
        }
        return true;
    }
    bool has_key(Root root, const std::string& key, View view = View::native) const {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        // Existence is decided by keys_ alone, so a key without values counts as present.
        return keys_.count({root, view_of(view), norm(key)}) != 0;
    }
    std::optional<Value> value(Root root, const std::string& key, const std::string& name,
                               View view = View::native) const {
        // A missing key and a missing value both give nullopt; a caller that must tell them apart
        // asks has_key first.
        std::lock_guard<std::recursive_mutex> lock(mu_);
        auto it = values_.find({root, view_of(view), norm(key)});
        if (it == values_.end()) return std::nullopt;
        for (const auto& [n, v] : it->second)
            if (platform::win_names_equal(n, name)) return v;
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> subkeys(Root root, const std::string& key, View view = View::native) const {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        auto it = keys_.find({root, view_of(view), norm(key)});
        // None means that the key does not exist, while an existing key without subkeys gives an
        // empty list.
        if (it == keys_.end()) return std::nullopt;
        return it->second;
    }
    // The names of a key's values in the order they were made; none when the key does not exist.
    std::optional<std::vector<std::string>> value_names(Root root, const std::string& key,
                                                        View view = View::native) const {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        // Checked apart from the values, since a key that never had any has no entry in values_
        // and must still give an empty list.
        if (!has_key(root, key, view)) return std::nullopt;
        std::vector<std::string> out;
        auto it = values_.find({root, view_of(view), norm(key)});
        if (it != values_.end())
            for (const auto& [n, v] : it->second) out.push_back(n);
        return out;
    }

    // ---- reg.exe ----
    // Answers one reg.exe command as Windows does: 0 when done, 1 with "ERROR: ..." on standard error for a
    // missing key or value, a refused overwrite (an add without /f of an existing value) or a bad command.
    platform::CommandResult reg_command(const std::vector<std::string>& argv) {
        // Reads the whole command line before acting, so a bad option is refused with the registry
        // unchanged. The lock is held throughout, which makes the check for an existing value and
        // the write that follows one step to other threads.
        std::lock_guard<std::recursive_mutex> lock(mu_);
        // The program, the operation and the key are required; options start at index 3.
        if (argv.size() < 3) return invalid();
        const std::string op = platform::win_upper(argv[1]);
        auto parsed = parse_key(argv[2]);
        if (!parsed) return invalid();
        auto [root, key] = *parsed;
        // An empty optional means that the option was not given, which differs from one given with
        // empty text.
        std::optional<std::string> name, type, data;
        bool force = false, default_value = false, all_values = false;
        View view = View::native;
        for (std::size_t i = 3; i < argv.size(); ++i) {
            const std::string a = platform::win_upper(argv[i]);
            // Takes the following argument as an option's operand and moves i past it, whatever it
            // looks like: in "/d /f" the data is "/f" and force stays false. None when the command
            // line ends first.
            auto next = [&]() -> std::optional<std::string> {
                if (i + 1 >= argv.size()) return std::nullopt;
                return argv[++i];
            };
            if (a == "/V") {
                // Assigns and then tests whether an operand was there, so an empty string is
                // accepted as a name.
                if (!(name = next())) return invalid();
            } else if (a == "/VE") {
                default_value = true;
                // The default value is stored under the empty name, so from here on it is handled
                // like a named one.
                name = "";
            } else if (a == "/VA") {
                all_values = true;
            } else if (a == "/T") {
                if (!(type = next())) return invalid();
            } else if (a == "/D") {
                if (!(data = next())) return invalid();
            } else if (a == "/F") {
                force = true;
            } else if (a == "/REG:32") {
                view = View::view_32;
            } else if (a == "/REG:64") {
                view = View::view_64;
            } else {
                return invalid();
            }
        }
        (void)default_value;
        if (op == "ADD") {
            // Without a value name the command only makes the key, which succeeds even when the
            // key is there already.
            add_key(root, key, view);
            if (!name) return {0, "The operation completed successfully.\n", ""};
            if (!force && value(root, key, *name, view)) return {1, "", "ERROR: The value exists; /f overwrites it.\n"};
            // A value given without /t is a REG_SZ, and one without /d has empty data, which
            // make_value reads as 0 for the number types.
            auto v = make_value(type.value_or("REG_SZ"), data.value_or(""));
            if (!v) return invalid();
            set(root, key, *name, *v, view);
            return {0, "The operation completed successfully.\n", ""};
        }
        if (op == "DELETE") {
            // This test comes first because the branch for /va and the one for the whole key
            // report success without looking at what was there.
            if (!has_key(root, key, view)) return missing();
            // A value name narrows the deletion to that value and wins over /va when both are
            // given.
            if (name) return remove_value(root, key, *name, view) ? done() : missing();
            if (all_values) {
                // Drops the whole value list but leaves keys_ alone, so the key and its subkeys
                // stay.
                values_.erase({root, view_of(view), norm(key)});
                return done();
            }
            remove_key(root, key, view);
            return done();
        }
        if (op == "QUERY") {
            if (!has_key(root, key, view)) return missing();
            std::ostringstream out;
            // The heading repeats the key as the command spelled it, not as it was made.
            out << "\n" << argv[2] << "\n";
            const auto names = value_names(root, key, view);  // kept alive for the loop
            for (const auto& n : *names) {
                if (name && !platform::win_names_equal(n, *name)) continue;
                // Looking the value up again cannot fail, since its name was read under the lock
                // still held. A row reads "    Port    REG_DWORD    0x50".
                out << "    " << n << "    " << type_name(*value(root, key, n, view)) << "    "
                    << data_text(*value(root, key, n, view)) << "\n";
            }
            // When the name matched nothing the output holds only the heading, so the answer
            // becomes the error instead.
            if (name && !value(root, key, *name, view)) return missing();
            return {0, out.str(), ""};
        }
        return invalid();
    }

    // Makes `exec` answer every command of "reg" (or "reg.exe") from this registry; rules added to `exec`
    // later still take precedence. Both objects must outlive the commands.
    void serve(FakeExec& exec) {
        // The two spellings need a rule each. The handlers keep a pointer to this registry, so it
        // must not be moved or destroyed while `exec` can still run them.
        for (const char* program : {"reg", "reg.exe"}) {
            exec.on_prefix({program}).respond(
                [this](const Call& call, FakeExec&) -> platform::CommandResult { return reg_command(call.argv); });
        }
    }

    // Every value as "ROOT\key\name = TYPE data", sorted: for golden comparisons.
    std::string dump() const {
        std::lock_guard<std::recursive_mutex> lock(mu_);
        std::vector<std::string> lines;
        // Goes through the values only, so a key without values does not show up.
        for (const auto& [k, vals] : values_) {
            for (const auto& [n, v] : vals) {
                std::string line = root_name(std::get<0>(k));
                // Only the 32-bit view is marked, as in "HKLM(32)\Software\Orvane\Port = REG_DWORD
                // 0x50"; the same path in the 64-bit view starts with plain "HKLM".
                if (std::get<1>(k) == View::view_32) line += "(32)";
                line += "\\" + display_key(k) + "\\" + n + " = " + type_name(v) + " " + data_text(v);
                lines.push_back(line);
            }
        }
        // Sorting the finished lines makes the text independent of the order in which the values
        // were set.
        std::sort(lines.begin(), lines.end());
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }

    // Splits at the first backslash: "HKLM\A\B" gives local_machine and "A\B". Without a backslash
    // the whole text is the root and the path is empty. A root that is not listed gives none,
    // which reg_command answers as invalid syntax.
    static std::optional<std::pair<Root, std::string>> parse_key(const std::string& text) {
        const auto slash = text.find('\\');
        const std::string head = platform::win_upper(text.substr(0, slash));
        const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash + 1);
        if (head == "HKLM" || head == "HKEY_LOCAL_MACHINE") return std::make_pair(Root::local_machine, rest);
        if (head == "HKCU" || head == "HKEY_CURRENT_USER") return std::make_pair(Root::current_user, rest);
        if (head == "HKCR" || head == "HKEY_CLASSES_ROOT") return std::make_pair(Root::classes_root, rest);
        if (head == "HKU" || head == "HKEY_USERS") return std::make_pair(Root::users, rest);
        return std::nullopt;
    }

private:
    using KeyId = std::tuple<Root, View, std::string>;

    static std::string upper(const std::string& s) { return platform::win_upper(s); }
    // The lookup form of a path: its parts upper-cased and joined by single backslashes. It must
    // agree with the form add_key stores, or lookups would miss existing keys.
    static std::string norm(const std::string& key) {
        std::string out;
        const platform::WinPath path(key);
        for (const auto& p : path.parts()) out += (out.empty() ? "" : "\\") + upper(p);
        return out;
    }
    // Native and 64-bit are one view, so every map key goes through here before use; a raw native
    // would open a third, separate registry.
    static View view_of(View v) { return v == View::native ? View::view_64 : v; }
    // True for the key itself and for those below it. The test for a backslash after the prefix
    // keeps "A\BCD" from counting as inside "A\BC".
    static bool inside(const std::string& k, const std::string& top) {
        return k == top || (k.size() > top.size() && k.compare(0, top.size(), top) == 0 && k[top.size()] == '\\');
    }
    static platform::CommandResult done() { return {0, "The operation completed successfully.\n", ""}; }
    static platform::CommandResult missing() {
        return {1, "", "ERROR: The system was unable to find the specified registry key or value.\n"};
    }
    static platform::CommandResult invalid() { return {1, "", "ERROR: Invalid syntax.\n"}; }

    // Turns the text of /t and /d into a value; none for an unknown type or for data that is
    // refused, which the caller reports as invalid syntax.
    static std::optional<Value> make_value(const std::string& type, const std::string& data) {
        const std::string t = upper(type);
        Value v;
        try {
            if (t == "REG_SZ") return Value::string(data);
            if (t == "REG_EXPAND_SZ") {
                v.kind = Value::Kind::expand_string;
                v.text = data;
                return v;
            }
            if (t == "REG_MULTI_SZ") {
                v.kind = Value::Kind::multi_string;
                std::size_t start = 0;
                while (!data.empty()) {
                    // The separator is the two characters backslash and zero, not a NUL byte: a\0b
                    // gives "a" and "b", and start moves on by two to skip it. Empty data gives an
                    // empty list.
                    auto sep = data.find("\\0", start);
                    v.texts.push_back(data.substr(start, sep == std::string::npos ? sep : sep - start));
                    if (sep == std::string::npos) break;
                    start = sep + 2;
                }
                return v;
            }
            if (t == "REG_DWORD" || t == "REG_QWORD") {
                std::size_t used = 0;
                // Base 0 lets the prefix choose the base, so "80" and "0x50" both give 80. Empty
                // data is read as "0".
                const std::uint64_t n = std::stoull(data.empty() ? "0" : data, &used, 0);
                // The parse stops at the first character that does not fit, so comparing lengths
                // refuses trailing text: "12xy" uses 2 of 4 characters. Empty data used the one
                // character of "0".
                if (used != (data.empty() ? 1 : data.size())) return std::nullopt;
                if (t == "REG_DWORD") {
                    // Without this test the cast below would cut the number: 0x100000001 would be
                    // stored as 1.
                    if (n > 0xFFFFFFFFull) return std::nullopt;
                    return Value::dword(static_cast<std::uint32_t>(n));
                }
                return Value::qword(n);
            }
            if (t == "REG_BINARY") {
                if (data.size() % 2) return std::nullopt;
                v.kind = Value::Kind::binary;
                // Two hex digits make one byte, so "0AFF" gives the bytes 0x0A and 0xFF; the
                // length was found even above, so no digit is left over.
                for (std::size_t i = 0; i < data.size(); i += 2)
                    v.bytes.push_back(static_cast<char>(std::stoi(data.substr(i, 2), nullptr, 16)));
                return v;
            }
        } catch (const std::exception&) {
            // std::stoull and std::stoi throw when there is no number to read or it is out of
            // range; that becomes none as well.
            return std::nullopt;
        }
        return std::nullopt;
    }
    static std::string type_name(const Value& v) {
        switch (v.kind) {
            case Value::Kind::string:
                return "REG_SZ";
            case Value::Kind::expand_string:
                return "REG_EXPAND_SZ";
            case Value::Kind::multi_string:
                return "REG_MULTI_SZ";
            case Value::Kind::dword:
                return "REG_DWORD";
            case Value::Kind::qword:
                return "REG_QWORD";
            case Value::Kind::binary:
                break;
        }
        return "REG_BINARY";
    }
    // Writes data in the notation make_value reads: list items joined by backslash and zero,
    // numbers in hex (80 as 0x50), bytes as two upper-case digits each.
    static std::string data_text(const Value& v) {
        std::ostringstream out;
        switch (v.kind) {
            case Value::Kind::string:
            case Value::Kind::expand_string:
                return v.text;
            case Value::Kind::multi_string:
                for (std::size_t i = 0; i < v.texts.size(); ++i) out << (i ? "\\0" : "") << v.texts[i];
                return out.str();
            case Value::Kind::dword:
            case Value::Kind::qword:
                out << "0x" << std::hex << v.number;
                return out.str();
            case Value::Kind::binary:
                break;
        }
        static constexpr char HEX[] = "0123456789ABCDEF";
        // The loop variable is unsigned so that bytes from 0x80 up give indexes of 0 to 15; a
        // negative char would index before the table.
        for (unsigned char c : v.bytes) out << HEX[c >> 4] << HEX[c & 15];
        return out.str();
    }
    static std::string root_name(Root r) {
        switch (r) {
            case Root::local_machine:
                return "HKLM";
            case Root::current_user:
                return "HKCU";
            case Root::classes_root:
                return "HKCR";
            case Root::users:
                break;
        }
        return "HKU";
    }
    // A key's path with the spelling it was made with.
    std::string display_key(const KeyId& id) const {
        // The id holds the upper-cased path, so each part is looked up in its parent's subkey
        // list, which kept the first spelling; a part not found there stays in upper case. Takes
        // no lock itself, as dump already holds it.
        const std::string& k = std::get<2>(id);
        std::string shown, up;
        std::size_t start = 0;
        while (start < k.size()) {
            auto slash = k.find('\\', start);
            const std::string part = k.substr(start, slash == std::string::npos ? slash : slash - start);
            std::string name = part;
            auto it = keys_.find({std::get<0>(id), std::get<1>(id), up});
            if (it != keys_.end())
                for (const auto& s : it->second)
                    if (upper(s) == part) name = s;
            shown += (shown.empty() ? "" : "\\") + name;
            // Extended only after the lookup, which needs the parent's path: "" for SOFTWARE, then
            // SOFTWARE for ORVANE.
            up += (up.empty() ? "" : "\\") + part;
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        return shown;
    }

    // Recursive because locked methods call one another: reg_command calls set, which calls
    // add_key. A plain mutex would deadlock there.
    mutable std::recursive_mutex mu_;
    // An entry, even with an empty list, means that the key exists; the top-level names of a root
    // are under the empty path.
    std::map<KeyId, std::vector<std::string>> keys_;                      // subkeys by key
    std::map<KeyId, std::vector<std::pair<std::string, Value>>> values_;  // values by key, in order
};

}  // namespace orvane::testing
