/*
 * Fetches one file into memory, compares its digest and only then touches the destination, so a
 * failed transfer or a mismatch throws before anything is written. An absent or empty digest skips
 * the comparison.
 */
#include "orvane/install/routine/windows/download.hpp"

#include "orvane/errors.hpp"
#include "orvane/platform/files.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine::windows_os {

void _download(const std::string& url, const std::filesystem::path& dest, const std::optional<std::string>& sha256,
               platform::HttpClientPtr http, const platform::FetchOptions& options) {
    const std::string body = platform::or_system(std::move(http))->get(url, options);
    // An exact comparison: the expected digest is written in lower case.
    if (sha256 && !sha256->empty() && platform::sha256_hex(body) != *sha256)
        throw InstallError(text::t("installer.windows.checksum_mismatch", {{"url", url}}));
    platform::write_replace(dest, body);
}

}  // namespace orvane::install::routine::windows_os
