/*
 * Path and file helpers for the install steps: Windows paths are edited as plain text, and only
 * then turned into local paths for the functions that touch the disk.
 */
#include "orvane/install/routine/windows/step_files.hpp"

#include <system_error>

#include "orvane/install/routine/windows/backend.hpp"
#include "orvane/platform/files.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::windows_os::detail {

namespace fs = std::filesystem;

fs::path local(WindowsBackend& b, const std::string& windows_path) { return b.local(windows_path); }

void write_crlf(const fs::path& path, std::string_view text) {
    // Without the fold, a CR LF already in the text would come out as CR CR LF.
    const std::string lf = text_forms::fold_newlines(text);
    std::string crlf;
    crlf.reserve(lf.size() + lf.size() / 16);
    for (char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // Written as they stand: the line ends are already the file's.
    platform::write_replace(path, crlf);
}

std::string with_suffix(const std::string& windows_path, std::string_view suffix) {
    const std::size_t sep = windows_path.find_last_of("\\/");
    const std::size_t dot = windows_path.rfind('.');
    // A dot in a folder name or at the start of the file name after a separator is no suffix: in
    // "x\.cfg" the separator is at 1 and the dot at 2, not above 2, so ".xml" is appended.
    const bool has_dot = dot != std::string::npos && (sep == std::string::npos || dot > sep + 1);
    return (has_dot ? windows_path.substr(0, dot) : windows_path) + std::string(suffix);
}

std::string win_join(const std::string& folder, std::string_view name) {
    return (platform::WinPath(folder) / name).str();
}

void remove_file(const fs::path& path) {
    std::error_code ec;
    // Looks at the link itself, so a link whose target is gone is still removed.
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return;
    fs::remove(path);
}

}  // namespace orvane::install::routine::windows_os::detail
