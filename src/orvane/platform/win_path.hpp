#pragma once
// Windows path rules, for code that builds or compares Windows paths on any build: drive letters, UNC
// shares, both separators, and the case-insensitive comparison Windows applies to file names. This is the
// only place these rules are written.
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

class WinPath {
public:
    WinPath() = default;
    // "/" is read as "\"; runs of separators count as one (apart from the two that open a UNC path).
    explicit WinPath(std::string_view text);

    // "C:" for a drive, "\\server\share" for a UNC share, else empty.
    const std::string& drive() const noexcept { return drive_; }
    bool has_drive_letter() const noexcept { return drive_.size() == 2; }
    bool is_unc() const noexcept { return drive_.size() > 2; }
    // Whether the path starts at the root of its drive ("\" after the drive, or a UNC share).
    bool has_root() const noexcept { return rooted_; }
    // A drive letter with a root, or a UNC share.
    bool is_absolute() const noexcept { return is_unc() || (has_drive_letter() && rooted_); }
    // The names after the root; "." parts are dropped, ".." parts kept.
    const std::vector<std::string>& parts() const noexcept { return parts_; }

    std::string str() const;
    std::string filename() const;
    WinPath parent() const;
    // `rel` below this path; an absolute `rel` replaces it, a rooted one keeps only the drive.
    WinPath operator/(std::string_view rel) const;

    // Equal as Windows compares names: ignoring case.
    bool same_as(const WinPath& other) const;
    // This path is `base` or lies below it, compared as Windows does.
    bool same_or_inside(const WinPath& base) const;

private:
    std::string drive_;
    bool rooted_ = false;
    std::vector<std::string> parts_;
};

// Whether two names are equal ignoring case as Windows does (simple upper-casing of each code point).
bool win_names_equal(std::string_view a, std::string_view b);
// The text upper-cased per code point, as Windows compares names.
std::string win_upper(std::string_view text);

// How many characters of `text` name its root, the separator after it included: "C:\" (3), "\\server\share\",
// the same in the forms "\\?\C:\", "\\.\C:\" and "\\?\UNC\server\share\", a lone "\" (1); a drive without a
// separator ("C:x") gives 2, a relative path 0.
std::size_t win_root_length(std::string_view text) noexcept;

// A drive letter, a colon and a separator at the start ("C:\", "d:/").
bool starts_with_drive_root(std::string_view text) noexcept;
// The looser test of answers and command-line values: any one character (of however many bytes), then a
// colon and a separator.
bool looks_drive_absolute(std::string_view text) noexcept;

}  // namespace orvane::platform
