#pragma once
// Which file a Windows command's first word names. The system tools the installer runs by their bare names
// are always taken from the system folder; any other bare name is looked up only in the absolute folders of
// PATH, so neither the current folder nor the installer's own folder (where CreateProcessW would look
// first) can slip in a program of the same name.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::platform {

// The absolute path of a system tool under the system folder ("sc" → "<system>\sc.exe", "powershell" →
// "<system>\WindowsPowerShell\v1.0\powershell.exe"); none for a name that is not one of powershell, sc, net,
// reg, schtasks, netsh, w32tm, icacls (compared ignoring case, with or without ".exe").
std::optional<std::string> system_tool_path(std::string_view name, std::string_view system_folder);

// Whether a file exists at a Windows path (the real check or a test's).
using FileExists = std::function<bool(const std::string& windows_path)>;

// The program file for a command's first word: a name with a separator or a drive is taken as it stands; a
// system tool is taken from the system folder; another bare name is searched in the absolute folders of
// `path_variable` (";"-separated), first as given and then with ".exe" and ".com" when it has no suffix.
// None when nothing is found.
std::optional<std::string> resolve_windows_program(std::string_view name, std::string_view system_folder,
                                                   std::string_view path_variable, const FileExists& exists);

}  // namespace orvane::platform
