/*
 * Builds the licence page's text in three separate stages. find_licence_text gathers the agreement
 * and a notices file, licence_for trims change notes from the header for actions other than an
 * upgrade, and plain_licence strips Markdown marks line by line. licence_for finds the end of the
 * header by its "## " heading, so it has to run before plain_licence removes that mark. Missing
 * files lead to a placeholder or to no notices section, not to an error.
 */
#include "orvane/install/wizard_logic/licence.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "orvane/errors.hpp"
#include "orvane/file_read.hpp"
#include "orvane/install/eula.hpp"
#include "orvane/paths.hpp"
#include "orvane/platform/platform.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::wizard_logic {

namespace fs = std::filesystem;
namespace tf = orvane::text_forms;

namespace {

// Folds only A to Z, so the result does not depend on the locale; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The folders searched for a notices file: the one holding the payload folder, then the payload folder.
std::vector<fs::path> notice_folders(const std::optional<fs::path>& payload) {
    if (!payload) return {};
    // A path with a trailing slash has an empty file name: "/opt/p/" is first reduced to "/opt/p",
    // so that its parent is "/opt" and not the payload folder again.
    const fs::path folder = payload->has_filename() ? *payload : payload->parent_path();
    const fs::path parent = folder.parent_path();
    // A bare relative name such as "payload" has an empty parent, which stands for the current
    // folder.
    return {parent.empty() ? fs::path(".") : parent, folder};
}

// Windows compares file names without regard to case; elsewhere case is significant.
bool names_ignore_case() { return platform::running_platform().is_windows(); }

std::optional<std::string> notices_in(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    const bool fold = names_ignore_case();
    // The prefix and the names are folded in the same way, or the comparison below would miss
    // matches on Windows.
    const std::string prefix = fold ? tf::casefold(NOTICES_PREFIX) : std::string(NOTICES_PREFIX);
    std::vector<std::pair<std::string, fs::path>> found;  // (sort key, path)
    // The error-code forms keep a failing listing from throwing; the walk stops there and the
    // names found so far are still used.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string key = fold ? tf::casefold(name) : name;
        if (key.starts_with(prefix)) found.emplace_back(key, it->path());
    }
    // UTF-8 byte order is code point order.
    std::sort(found.begin(), found.end());
    // Candidates are tried in sorted order, so the choice does not depend on the order of the
    // directory listing. Unreadable and empty files are passed over.
    for (const auto& [key, path] : found) {
        auto text = detail::read(path);
        if (text && !text->empty()) return text;
    }
    return std::nullopt;
}

// The number of bytes of white space at the start of `s`, taking at most `max` characters (npos: no limit).
std::size_t leading_space(std::string_view s, std::size_t max = std::string_view::npos) {
    if (max == std::string_view::npos) return s.size() - tf::lstrip_view(s).size();
    std::size_t bytes = 0;
    for (std::size_t n = 0; n < max && bytes < s.size(); ++n) {
        // Counts characters but returns bytes, because white space outside ASCII takes several
        // bytes and the callers cut the line at this offset.
        std::size_t len = 1;  // the length of the next character's encoding
        while (bytes + len < s.size() && (static_cast<unsigned char>(s[bytes + len]) & 0xC0) == 0x80) ++len;
        const std::u32string c = tf::to_u32(s.substr(bytes, len));
        if (c.size() != 1 || !tf::is_space(c[0])) break;
        bytes += len;
    }
    return bytes;
}

// Up to 3 white-space characters, 1 to 6 "#", then one or more white-space characters.
std::string_view without_heading_mark(std::string_view line) {
    const std::size_t indent = leading_space(line, 4);
    // Asking for 4 and for 3 characters gives different byte counts only when a fourth white-space
    // character exists. Three spaces give 3 and 3 and pass; four give 4 and 3 and the line stays
    // as it is.
    if (indent != leading_space(line, 3)) return line;  // four or more: not a heading mark
    std::size_t i = indent;
    std::size_t hashes = 0;
    while (i < line.size() && line[i] == '#') ++i, ++hashes;
    if (hashes < 1 || hashes > 6) return line;
    const std::size_t space = leading_space(line.substr(i));
    // White space must follow the marks: "## Title" becomes "Title", while "#tag" is returned
    // whole, indent included.
    if (space == 0) return line;
    return line.substr(i + space);
}

// Up to 3 white-space characters, one ">", then at most one white-space character.
std::string_view without_quote_mark(std::string_view line) {
    const std::size_t indent = leading_space(line, 4);
    if (indent != leading_space(line, 3)) return line;
    if (indent >= line.size() || line[indent] != '>') return line;
    std::string_view rest = line.substr(indent + 1);
    // Removes one white-space character at most, so ">  x" keeps one space and becomes " x".
    return rest.substr(leading_space(rest, 1));
}

// Every shortest span between two equal markers, "**" or "__", replaced by its content.
std::string without_bold(std::string_view line) {
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
        const std::string_view rest = line.substr(i);
        if (rest.starts_with("**") || rest.starts_with("__")) {
            const std::string_view marker = rest.substr(0, 2);
            // Searching from i + 3 demands at least one character between the markers, so "****"
            // stays as written. In "**a**b" the closing marker is found at 3, "a" is copied and
            // the scan resumes at 5.
            const std::size_t close = line.find(marker, i + 3);
            if (close != std::string_view::npos) {
                out.append(line.substr(i + 2, close - i - 2));
                i = close + 2;
                continue;
            }
        }
        // Also reached for an opening marker without a partner, which is then copied one character
        // at a time.
        out.push_back(line[i]);
        ++i;
    }
    return out;
}

}  // namespace

const std::string& placeholder_licence() {
    static const std::string text = t("installer.licence.missing");
    return text;
}

bool is_change_line(std::string_view line) {
    static constexpr std::array<std::string_view, 3> NAMES = {"changes:", "change type:", "previous version:"};
    return std::any_of(NAMES.begin(), NAMES.end(), [&](std::string_view name) {
        // The length is checked first, so a line shorter than the name cannot match on a part of
        // it.
        return line.size() >= name.size() && ascii_iequal(line.substr(0, name.size()), name);
    });
}

std::optional<std::string> detail::read(const fs::path& path) {
    auto bytes = file_read::read_all(path);
    if (!bytes) return std::nullopt;
    // Decoding with replacement keeps a notices file with stray bytes readable instead of failing
    // the page.
    return tf::fold_newlines(tf::decode_utf8_replace(*bytes));
}

std::string find_licence_text(const std::optional<fs::path>& payload, const std::optional<fs::path>& repo_root) {
    std::string text;
    try {
        if (auto found = eula::find_text(payload, repo_root)) text = std::move(*found);
    } catch (const DecodeError&) {
        // An agreement that is not UTF-8 cannot be shown; the page still gets the placeholder.
        text.clear();
    }
    // An empty agreement file is treated like a missing one.
    if (text.empty()) text = placeholder_licence();
    // The first folder with a usable notices text ends the search, so two notices files are never
    // both appended.
    for (const fs::path& folder : notice_folders(payload)) {
        auto notices = notices_in(folder);
        if (!notices) continue;
        const std::string banner(BANNER_WIDTH, '=');
        return text + "\n\n" + banner + "\n" + t("installer.licence.notices_title") + "\n" + banner + "\n\n" + *notices;
    }
    return text;
}

std::string licence_for(std::string_view text, std::string_view action) {
    if (action == "upgrade") return std::string(text);
    // The header ends at the first line after the start that begins with "## "; change notes below
    // that point are kept.
    const std::size_t boundary = text.find("\n## ");
    const std::string_view head = boundary == std::string_view::npos ? text : text.substr(0, boundary);

    std::string kept;
    bool first = true;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = head.find('\n', start);
        const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
        if (!is_change_line(line)) {
            // The line feed goes before each kept line except the first, so a dropped line takes
            // its own line break with it.
            if (!first) kept.push_back('\n');
            kept.append(line);
            first = false;
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Runs of three or more line feeds become two.
    std::string header;
    std::size_t feeds = 0;
    for (char c : kept) {
        if (c == '\n') {
            // Dropping a note can leave its blank neighbours together: "A", a note, two blank
            // lines and "B" leave three feeds in a row, of which two are kept.
            if (++feeds <= 2) header.push_back(c);
            continue;
        }
        feeds = 0;
        header.push_back(c);
    }
    if (boundary == std::string_view::npos) return header;
    while (!header.empty() && header.back() == '\n') header.pop_back();
    // The 4 skips the "\n## " that was matched. Trailing feeds of the header were removed above,
    // so exactly one blank line precedes the heading.
    return header + "\n\n## " + std::string(text.substr(boundary + 4));
}

std::string plain_licence(std::string_view text) {
    std::string out;
    bool first = true;
    for (const std::string& line : tf::splitlines(text)) {
        if (!first) out.push_back('\n');
        first = false;
        // The heading mark goes first, then the quote mark, then bold: "## > **Note**" becomes ">
        // **Note**", then "**Note**", then "Note".
        out += without_bold(without_quote_mark(without_heading_mark(line)));
    }
    return out;
}

}  // namespace orvane::install::wizard_logic
