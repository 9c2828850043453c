#pragma once
// The process-wide catalogue store. Lookups read one published snapshot without taking the load lock;
// loads build new maps and publish them as a whole.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orvane/text/text.hpp"

namespace orvane::text::detail {

// No catalogue file comes near this; a larger one is no catalogue file.
inline constexpr std::size_t CATALOG_FILE_LIMIT = 4 * 1024 * 1024;

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The maps of one load; never changed once published.
struct Texts {
    std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>> values;
    std::map<std::string, Entry> entries;
    std::map<std::string, std::string, std::less<>> surface;
};

struct Snapshot {
    std::shared_ptr<const Texts> texts;
    std::optional<Signature> sig;  // none before the first load and after set_plugins_dir
};

// The current published state; cheap, lock-free for the load lock.
std::shared_ptr<const Snapshot> snapshot();

// Loads when nothing is loaded; a failed load passes its error on.
void ensure();

// ensure(), then the published state.
std::shared_ptr<const Snapshot> ensured();

// Makes the maps match the current catalogue files; returns their signature.
Signature load();

// The signature of the files that could be examined, in list order.
Signature signature(const std::vector<std::filesystem::path>& files);

// Whether the strict mode is on (STRICT_VARIABLE is present, whatever its value).
bool strict();

// Reports a missing key, field or count: raises MissingText in strict mode, else logs it once per load.
void missing(const std::string& description);

// Forgets the signature so the next lookup loads afresh (the texts stay in use until then).
void forget_signature();

// Back to the start state of a process: nothing loaded, nothing reported.
void reset_store();

}  // namespace orvane::text::detail
