#pragma once
// The catalogue file format: `[section]` headers and `name (kind) = value` lines with comment notes.
// The parser is pure: it reads no file, keeps no state and logs nothing.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/text/text.hpp"

namespace orvane::text {

// Kinds whose texts are written in title case.
inline const std::set<std::string_view> TITLE_CASE_KINDS = {"tab", "header", "menu", "button"};

// Plural-form suffixes of a plural family (`base.one`, `base.other`, ...).
inline constexpr std::array<std::string_view, 6> PLURAL_FORMS = {"zero", "one", "two", "few", "many", "other"};

// The result of parsing one file.
struct ParsedFile {
    std::string path;
    std::vector<Entry> entries;                                 // in file order
    std::vector<std::pair<std::string, std::string>> sections;  // name -> note, in order of appearance

    friend bool operator==(const ParsedFile&, const ParsedFile&) = default;
};

// Parses the whole text of one catalogue file (lines separated by line feeds). The first fault raises
// CatalogError whose message starts "<path>:<line>: ".
ParsedFile parse(std::string_view text, std::string_view path = "<text>");

// The base of a plural-family key ("a.b" for "a.b.one"), or nothing.
std::optional<std::string> plural_base(std::string_view key);

}  // namespace orvane::text
