#pragma once
// One file fetched over HTTPS, written only when its SHA-256 matches: how the service wrapper (and the
// development install's Visual C++ runtime) reach the machine when no copy is at hand.
#include <filesystem>
#include <optional>
#include <string>

#include "orvane/platform/download.hpp"

namespace orvane::install::routine::windows_os {

// Fetches `url` into `dest` (a path this program can open; its folder must exist). With a non-empty
// `sha256` the body's digest must equal it exactly (64 lower-case hexadecimal digits), else InstallError
// "installer.windows.checksum_mismatch" and `dest` stays as it was. The body goes into a temporary file
// beside `dest` that is renamed over it, so no half-written file is ever left at `dest`. Transfer failures
// are platform::TransferError.
void _download(const std::string& url, const std::filesystem::path& dest, const std::optional<std::string>& sha256 = {},
               platform::HttpClientPtr http = {}, const platform::FetchOptions& options = {});

}  // namespace orvane::install::routine::windows_os
