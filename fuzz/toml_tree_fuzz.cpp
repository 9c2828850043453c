// The ordered TOML tree: any bytes parse or are refused as a value error; a parsed tree nests no deeper
// than the bound and its lookups agree with its entries.
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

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

// The deepest level of the tree, found without recursing (a tree past the bound must not crash here).
std::size_t depth(const orvane::TomlTable& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const orvane::TomlValue*, std::size_t>> todo;
    for (const auto& [k, v] : root) todo.emplace_back(&v, 1);
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        deepest = d > deepest ? d : deepest;
        if (const auto* t = v->if_table())
            for (const auto& [k, c] : *t) todo.emplace_back(&c, d + 1);
        if (const auto* a = v->if_array())
            for (const auto& c : *a) todo.emplace_back(&c, d + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        orvane::TomlTable t = orvane::parse_toml(orvane::fuzz::bytes(data, size));
        if (depth(t) > orvane::TOML_MAX_DEPTH) std::abort();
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
