// The ordered TOML tree: any bytes parse or are refused as a value error; a parsed tree's lookups agree
// with its entries.
#include <cstdint>
#include <cstdlib>

#include "common.hpp"
#include "orvane/errors.hpp"
#include "orvane/toml_tree.hpp"

namespace {

void walk(const orvane::TomlTable& t) {
    for (const auto& [k, v] : t) {
        if (t.find(k) != &v) std::abort();  // keys are unique and the index points at the entry
        if (const auto* sub = v.if_table()) walk(*sub);
        if (const auto* arr = v.if_array())
            for (const auto& e : *arr)
                if (const auto* s = e.if_table()) walk(*s);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        orvane::TomlTable t = orvane::parse_toml(orvane::fuzz::bytes(data, size));
        walk(t);
        orvane::TomlTable copy = t;
        if (!copy.empty()) {
            const std::string first = copy.begin()->first;
            copy.erase(first);
            if (copy.contains(first)) std::abort();
            walk(copy);
        }
    } catch (const orvane::ValueError&) {}
    return 0;
}
