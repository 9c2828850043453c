// The leftover cleanup's name and content rules over hostile names: the input is a kind byte, then entry
// names one per line, then after a NUL byte an optional reference listing. Every name is judged without
// a crash, and the rules keep their invariants: the ".removing" suffix is ignored once, a kind with a
// process id in its pattern gives one, and the order and repeats of the names never change a verdict.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "orvane/install/leftovers/records.hpp"

namespace {

namespace lo = orvane::install::leftovers;

std::vector<std::string> lines_of(std::string_view s) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= s.size();) {
        const std::size_t end = std::min(s.find('\n', at), s.size());
        out.emplace_back(s.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::string_view kinds[] = {lo::ONEFILE, lo::PAYLOAD, lo::UPDATE, lo::ROLLBACK, lo::CONSENT};
    const std::string_view kind = kinds[data[0] % std::size(kinds)];
    const std::string_view rest = orvane::fuzz::bytes(data + 1, size - 1);
    const std::size_t nul = rest.find('\0');
    const std::vector<std::string> names = lines_of(rest.substr(0, nul));
    std::optional<std::vector<std::string>> reference;
    if (nul != std::string_view::npos) reference = lines_of(rest.substr(nul + 1));

    for (const auto& name : names) {
        const auto m = lo::match(name);
        const bool marked = name.size() >= lo::REMOVING.size() &&
                            std::string_view(name).substr(name.size() - lo::REMOVING.size()) == lo::REMOVING;
        if (!marked) check(lo::match(name + std::string(lo::REMOVING)) == m);
        if (!m) continue;
        check(std::find(std::begin(kinds), std::end(kinds), m->kind) != std::end(kinds));
        if (m->kind == lo::ONEFILE) check(m->pid.has_value());
        if (m->kind == lo::PAYLOAD || m->kind == lo::UPDATE) check(!m->pid.has_value());
        if (m->pid) check(*m->pid >= 0);
    }

    const bool verdict = lo::contents_ok(kind, names, reference);
    std::vector<std::string> shuffled(names.rbegin(), names.rend());
    shuffled.insert(shuffled.end(), names.begin(), names.end());
    check(lo::contents_ok(kind, shuffled, reference) == verdict);
    // A onefile folder holding only names of the running build's own folder passes.
    if (kind == lo::ONEFILE) check(lo::contents_ok(kind, names, names));
    return 0;
}
