// Registering the service: the service wrapper and its XML in the program folder's service folder, the
// registration through the wrapper, then the account, the recovery actions and the access rights.
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/install/routine/windows/access.hpp"
#include "orvane/install/routine/windows/backend.hpp"
#include "orvane/install/routine/windows/download.hpp"
#include "orvane/install/routine/windows/service_control.hpp"
#include "orvane/install/routine/windows/step_files.hpp"
#include "orvane/install/routine/windows/steps.hpp"
#include "orvane/install/routine/windows/texts.hpp"
#include "orvane/platform/download.hpp"
#include "orvane/platform/files.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::windows_os {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PAYLOAD_WINSW = "WinSW-x64.exe";

// The lower-case SHA-256 of a regular file's bytes; none when it is no regular file or cannot be read.
std::optional<std::string> file_digest(const fs::path& path) {
    auto bytes = platform::read_file_no_follow(path);
    if (!bytes) return std::nullopt;
    return platform::sha256_hex(*bytes);
}

bool has_digest(const fs::path& path, std::string_view expected) {
    const auto digest = file_digest(path);
    return !expected.empty() && digest && *digest == expected;
}

void copy_over(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Standard output alone, unechoed, whatever the exit code: an error text on standard error is never
// taken for the value asked for.
std::string stdout_of(WindowsBackend& b, const CommandLine& cmd) { return b.cmd.execute->run(cmd.argv()).out; }

// At most 120 bytes of a text for a message, cut at a character boundary.
std::string shortened(std::string_view text) {
    if (text.size() <= 120) return std::string(text);
    std::size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
}

bool is_descriptor(std::string_view sddl) {
    return sddl.size() >= 2 && sddl[1] == ':' && (sddl[0] == 'D' || sddl[0] == 'O' || sddl[0] == 'G');
}

std::string without_space(std::string_view text) {
    std::string out;
    for (const auto c : text_forms::to_u32(text)) {
        if (!text_forms::is_space(c)) out += text_forms::to_utf8(c);
    }
    return out;
}

}  // namespace

void place_winsw(WindowsBackend& b, const fs::path& exe, const fs::path& payload, std::string_view digest) {
    if (b.winsw) {
        copy_over(*b.winsw, exe);
        return;
    }
    // A wrapper already in place (an upgrade or a repair) is kept as it is.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(exe, ec))) return;
    const fs::path bundled = payload / std::string(PAYLOAD_WINSW);
    if (has_digest(bundled, digest)) {
        copy_over(bundled, exe);
        return;
    }
    // An empty digest would let any bytes through.
    if (digest.empty()) throw InstallError(text::t("installer.windows.no_winsw_digest", {{"url", WINSW_URL}}));
    _download(std::string(WINSW_URL), exe, std::string(digest), b.http);
}

void _service(WindowsBackend& b, const ProductOptions& o, const fs::path& payload, std::string_view winsw_digest) {
    _stop_service(b.cmd, b.sleep);
    if (_service_exists(b.cmd)) b.cmd.run({"sc", "delete", SERVICE_ID});
    fs::create_directories(detail::local(b, o.service_dir()));
    const fs::path exe = detail::local(b, o.winsw_exe());
    place_winsw(b, exe, payload, winsw_digest);
    detail::remove_file(detail::local(b, detail::win_join(o.app_dir(), PAYLOAD_WINSW)));
    detail::write_crlf(detail::local(b, detail::with_suffix(o.winsw_exe(), ".xml")), product_winsw_xml(o));
    b.cmd.run({o.winsw_exe(), "install"});
    _configure_service(b, o);
}

void _configure_service(WindowsBackend& b, const ProductOptions& o) {
    b.cmd.run({"sc", "config", SERVICE_ID, "obj=", "NT AUTHORITY\\LocalService", "password=", ""});
    b.cmd.run({"sc", "failure", SERVICE_ID, "reset=", "3600", "actions=", "restart/5000/restart/10000/restart/60000"});
    b.cmd.run({"sc", "failureflag", SERVICE_ID, "1"});
    const std::string group_sid =
        text_forms::strip(stdout_of(b, {"powershell", "-NoProfile", "-Command",
                                        "(Get-LocalGroup -Name '" + std::string(OPERATORS_GROUP) + "').SID.Value"}));
    std::string sddl = without_space(stdout_of(b, {"sc", "sdshow", SERVICE_ID}));
    if (group_sid.empty() || sddl.empty()) return;
    if (!is_sid(group_sid)) {
        b.log().warn("could not read the security identifier of '" + std::string(OPERATORS_GROUP) + "' (got " +
                     text_forms::quoted(shortened(group_sid)) + "); the service's access rights are left as they are");
        return;
    }
    if (!is_descriptor(sddl)) {
        b.log().warn("could not read the service's security descriptor (got " + text_forms::quoted(shortened(sddl)) +
                     "); its access rights are left as they are");
        return;
    }
    sddl = add_ace(sddl, operators_ace(group_sid));
    const std::string user = user_sid(o, b.cmd);
    if (!user.empty()) sddl = add_ace(sddl, operators_ace(user));
    b.cmd.run({"sc", "sdset", SERVICE_ID, sddl});
}

}  // namespace orvane::install::routine::windows_os
