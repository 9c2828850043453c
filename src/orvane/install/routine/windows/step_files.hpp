#pragma once
// File work of the Windows steps: where a Windows path of the options lives on the file system this
// program sees, text written with CR LF line ends, and quiet removals.
#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::install::routine::windows_os {

class WindowsBackend;

namespace detail {

// The local file-system path of a Windows path text (the path itself on Windows).
std::filesystem::path local(WindowsBackend& b, const std::string& windows_path);

// Replaces the file with the text (built with LF line ends, any CR LF folded first), each line end written
// as CR LF, UTF-8 without a byte-order mark.
void write_crlf(const std::filesystem::path& path, std::string_view text);

// The Windows path with its file name's last suffix replaced ("x\OrvaneService.exe" -> "x\OrvaneService.xml").
std::string with_suffix(const std::string& windows_path, std::string_view suffix);

// The Windows path of a name inside a Windows folder.
std::string win_join(const std::string& folder, std::string_view name);

// Removes a file or link; a missing one is fine, other errors throw.
void remove_file(const std::filesystem::path& path);

}  // namespace detail
}  // namespace orvane::install::routine::windows_os
