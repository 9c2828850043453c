/*
 * Breaks a Windows path text into a drive, a rooted flag and a list of names, so that joining,
 * climbing and comparing work on whole names instead of characters. The constructor does the
 * parsing, also for the right side of operator/, and str() joins the pieces again with
 * backslashes. Comparisons go through win_names_equal to win_upper, which has one body built on
 * Win32 and one on ICU. The functions at the end measure or test raw text and build no WinPath.
 */
#include "orvane/platform/win_path.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#endif

namespace orvane::platform {

namespace {

bool is_sep(char c) noexcept { return c == '\\' || c == '/'; }

bool ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends to `parts` and leaves what is there. Empty names never arise, so "a\\.\b/" gives "a" and
// "b".
void split_into(std::string_view text, std::vector<std::string>& parts) {
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_sep(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !is_sep(text[j])) ++j;
        if (j > i) {
            std::string part(text.substr(i, j - i));
            if (part != ".") parts.push_back(std::move(part));
        }
        i = j;
    }
}

}  // namespace

WinPath::WinPath(std::string_view text) {
    std::string_view rest = text;
    // Exactly two separators open a share; with three or more the text is read as an ordinary
    // rooted path.
    if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1]) && (rest.size() == 2 || !is_sep(rest[2]))) {
        // \\server\share: the share's name belongs to the drive.
        std::vector<std::string> head;
        std::size_t i = 2, names = 0;
        while (i < rest.size() && names < 2) {
            std::size_t j = i;
            while (j < rest.size() && !is_sep(rest[j])) ++j;
            head.emplace_back(rest.substr(i, j - i));
            ++names;
            // Skips the whole run of separators, so after the second name `i` stands at the first
            // name below the share, or at the end.
            i = j;
            while (i < rest.size() && is_sep(rest[i])) ++i;
        }
        // Without both names this is no share: "\\server" falls through and becomes a rooted path
        // without a drive, with the one part "server".
        if (head.size() == 2 && !head[0].empty() && !head[1].empty()) {
            drive_ = "\\\\" + head[0] + "\\" + head[1];
            rooted_ = true;
            split_into(rest.substr(i), parts_);
            return;
        }
    }
    if (rest.size() >= 2 && ascii_letter(rest[0]) && rest[1] == ':') {
        drive_ = std::string(rest.substr(0, 2));
        rest.remove_prefix(2);
    }
    // Looked at after the drive is cut off: "C:\x" is rooted, while "C:x" has a drive but no root.
    rooted_ = !rest.empty() && is_sep(rest[0]);
    split_into(rest, parts_);
}

std::string WinPath::str() const {
    std::string out = drive_;
    // A share gets no separator here because the loop puts one before each of its parts. A drive
    // needs it: "C:" with root and parts a, b gives "C:\a\b", without root "C:a\b".
    if (rooted_ && !is_unc()) out += '\\';
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (i > 0 || is_unc()) out += '\\';
        out += parts_[i];
    }
    return out;
}

std::string WinPath::filename() const { return parts_.empty() ? std::string() : parts_.back(); }

WinPath WinPath::parent() const {
    WinPath p = *this;
    // At the root nothing is left to remove and the result equals the path itself, so a loop that
    // climbs must stop on empty parts.
    if (!p.parts_.empty()) p.parts_.pop_back();
    return p;
}

WinPath WinPath::operator/(std::string_view rel) const {
    WinPath r(rel);
    // A drive-relative `rel` on the same drive is not returned here: "c:x" on "C:\a" goes on to
    // the append below and gives "C:\a\x".
    if (r.is_absolute() || (r.has_drive_letter() && !win_names_equal(r.drive_, drive_))) return r;
    // Rooted but not absolute means `r` has no drive, so it takes this one's: "\x" on
    // "\\server\share\a" gives "\\server\share\x".
    if (r.rooted_) {
        r.drive_ = drive_;
        return r;
    }
    WinPath out = *this;
    out.parts_.insert(out.parts_.end(), r.parts_.begin(), r.parts_.end());
    return out;
}

bool WinPath::same_as(const WinPath& other) const {
    // With equal part counts, "inside" can only mean the same path.
    return other.parts_.size() == parts_.size() && same_or_inside(other);
}

bool WinPath::same_or_inside(const WinPath& base) const {
    if (!win_names_equal(drive_, base.drive_) || rooted_ != base.rooted_) return false;
    // Must come before the loop, which indexes parts_ by the positions of base. Comparing whole
    // parts keeps "C:\ab" from counting as inside "C:\a".
    if (base.parts_.size() > parts_.size()) return false;
    for (std::size_t i = 0; i < base.parts_.size(); ++i)
        if (!win_names_equal(parts_[i], base.parts_[i])) return false;
    return true;
}

#if defined(_WIN32)

// Windows' own invariant upper-casing, as its file names compare; text that is not UTF-8 stays as it is.
std::string win_upper(std::string_view text) {
    if (text.empty()) return {};
    // The first call only measures. MB_ERR_INVALID_CHARS makes it give 0 for malformed UTF-8,
    // which returns the text unchanged.
    const int n =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return std::string(text);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), n);
    std::wstring upper(wide.size(), L'\0');
    // The buffer has exactly n characters, so any other result, 0 for failure included, falls back
    // to the original text.
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), n, upper.data(), n, nullptr, nullptr, 0) !=
        n)
        return std::string(text);
    const int m = ::WideCharToMultiByte(CP_UTF8, 0, upper.data(), n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(m), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, upper.data(), n, out.data(), m, nullptr, nullptr);
    return out;
}

#else

std::string win_upper(std::string_view text) {
    std::string out;
    // Only a first guess: upper-casing can change the byte length, as "ı" (two bytes) becomes "I"
    // (one).
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < n) {
        const int32_t start = i;
        UChar32 c = 0;
        // Moves `i` past one code point, or past the malformed bytes with a negative `c`; `start`
        // keeps where they began so that they can be copied.
        U8_NEXT(s, i, n, c);
        if (c < 0) {
            // Not UTF-8: the bytes compare as they stand.
            out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
            continue;
        }
        // The simple mapping gives one code point for one, so "ß" stays and does not become "SS".
        UChar32 u = u_toupper(c);
        char buf[4];
        int32_t len = 0;
        UBool error = false;
        U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, u, error);
        (void)error;  // an upper-cased code point always fits in four bytes
        out.append(buf, static_cast<std::size_t>(len));
    }
    return out;
}

#endif

// Identical bytes are settled without converting either text.
bool win_names_equal(std::string_view a, std::string_view b) { return a == b || win_upper(a) == win_upper(b); }

std::size_t win_root_length(std::string_view text) noexcept {
    // After a separator, if one follows.
    auto with_sep = [&text](std::size_t n) { return n < text.size() && is_sep(text[n]) ? n + 1 : n; };
    // The end of the name that starts at `from`.
    auto name_end = [&text](std::size_t from) {
        while (from < text.size() && !is_sep(text[from])) ++from;
        return from;
    };
    auto drive_at = [&text](std::size_t i) {
        return text.size() >= i + 2 && ascii_letter(text[i]) && text[i + 1] == ':';
    };
    if (text.size() >= 2 && is_sep(text[0]) && is_sep(text[1])) {
        std::size_t i = 2;
        // The device forms: \\?\ and \\.\, before a drive or UNC\server\share.
        if (text.size() >= 4 && (text[2] == '?' || text[2] == '.') && is_sep(text[3])) {
            i = 4;
            // For "\\?\C:\x" the drive begins at 4, so the root is 7 characters long.
            if (drive_at(i)) return with_sep(i + 2);
            const std::size_t unc = name_end(i);
            const std::string_view name = text.substr(i, unc - i);
            // Setting bit 0x20 lower-cases an ASCII letter, so "UNC" matches in any case.
            const bool is_unc =
                name.size() == 3 && (name[0] | 0x20) == 'u' && (name[1] | 0x20) == 'n' && (name[2] | 0x20) == 'c';
            // Another device name is the root by itself, with one separator after it if present;
            // so is "UNC" with nothing behind it.
            if (!is_unc || unc >= text.size()) return with_sep(unc);
            // From here both share forms run alike: in "\\?\UNC\server\share\" the server starts
            // at 8 and ends at 14, the share ends at 20, and the root is 21 long.
            i = unc + 1;
        }
        const std::size_t server = name_end(i);
        // With no server name, or nothing after it, the whole text counts as root.
        if (server == i || server >= text.size()) return text.size();
        const std::size_t share = name_end(server + 1);
        return with_sep(share);
    }
    if (drive_at(0)) return with_sep(2);
    return !text.empty() && is_sep(text[0]) ? 1 : 0;
}

bool starts_with_drive_root(std::string_view text) noexcept {
    return text.size() >= 3 && ascii_letter(text[0]) && text[1] == ':' && is_sep(text[2]);
}

bool looks_drive_absolute(std::string_view text) noexcept {
    if (text.empty()) return false;
    // Steps over UTF-8 continuation bytes (10xxxxxx) to the end of the first character: in "é:\"
    // the colon is found at index 2.
    std::size_t i = 1;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    return text.size() > i + 1 && text[i] == ':' && is_sep(text[i + 1]);
}

}  // namespace orvane::platform
