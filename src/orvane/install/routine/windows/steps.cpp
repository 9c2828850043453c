// The steps of the Windows install plan: the service registration, the operators group, the data folder
// and the tray start, the shell entries and the uninstaller registration, and the file helpers they share.
#include "orvane/install/routine/windows/steps.hpp"

#include <algorithm>
#include <system_error>

#include "orvane/errors.hpp"
#include "orvane/install/answers.hpp"
#include "orvane/install/constants.hpp"
#include "orvane/install/routine/constants.hpp"
#include "orvane/install/routine/manifest.hpp"
#include "orvane/install/routine/steps.hpp"
#include "orvane/install/routine/tree.hpp"
#include "orvane/install/routine/windows/access.hpp"
#include "orvane/install/routine/windows/backend.hpp"
#include "orvane/install/routine/windows/download.hpp"
#include "orvane/install/routine/windows/service_control.hpp"
#include "orvane/install/routine/windows/texts.hpp"
#include "orvane/install/routine/windows/tray_start.hpp"
#include "orvane/platform/download.hpp"
#include "orvane/platform/sha256.hpp"
#include "orvane/platform/files.hpp"
#include "orvane/platform/utf8.hpp"
#include "orvane/platform/win_path.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install::routine::windows_os {

namespace fs = std::filesystem;

namespace detail {

fs::path local(WindowsBackend& b, const std::string& windows_path) { return b.local(windows_path); }

void write_crlf(const fs::path& path, std::string_view text) {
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
    const bool has_dot = dot != std::string::npos && (sep == std::string::npos || dot > sep + 1);
    return (has_dot ? windows_path.substr(0, dot) : windows_path) + std::string(suffix);
}

std::string win_join(const std::string& folder, std::string_view name) {
    return (platform::WinPath(folder) / name).str();
}

void remove_file(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return;
    fs::remove(path);
}

}  // namespace detail

// ---- Service registration.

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

// Copies `from` over `to` through a new file beside it and a rename: the standard library's copy cannot
// overwrite on Windows (it takes every two files of one drive for the same file), and a read-only `to`
// (an earlier copy from a read-only medium) is made writable first, since a rename cannot replace it
// either. The copy keeps the source's modification time and permissions, always with the owner's write.
void copy_over(const fs::path& from, const fs::path& to) {
    fs::path fresh = to;
    fresh += ".new";
    std::error_code ec;
    fs::remove(fresh, ec);
    fs::copy_file(from, fresh);
    fs::last_write_time(fresh, fs::last_write_time(from));
    fs::permissions(fresh, fs::status(from).permissions() | fs::perms::owner_write);
    if (fs::exists(fs::symlink_status(to, ec))) fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
    platform::rename_over(fresh, to);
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
    for (const auto& c : service_settings_cmds()) b.cmd.run(CommandLine(c));
    const std::string group_sid = text_forms::strip(
        run_read_script(*b.cmd.execute, "(Get-LocalGroup -Name '" + std::string(OPERATORS_GROUP) + "').SID.Value").out);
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

// ---- Operators group, data folder, tray start.

void _group(WindowsBackend& b, const ProductOptions& o) {
    if (!o.user || o.user->empty()) {
        b.log().warn("no user to add to '" + std::string(OPERATORS_GROUP) +
                     "' (run as SYSTEM with no user known); its existing members are kept");
    }
    step_group(o, b.cmd);
}

void _data(WindowsBackend& b, const ProductOptions& o) {
    fs::create_directories(detail::local(b, detail::win_join(o.data_dir, "logs")));
    const fs::path config = detail::local(b, o.config());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(config, ec))) {
        detail::write_crlf(config, product_config_text(o));
    } else {
        const auto bytes = platform::read_file_no_follow(config);
        if (!bytes)
            throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read " + config.string());
        const std::string text = text_forms::fold_newlines(text_forms::decode_utf8(*bytes));
        const std::string cleaned = strip_web_bundle_dir(text, o.data_dir);
        if (cleaned != text) detail::write_crlf(config, cleaned);
    }
    step_data_acl(o, b.cmd);
}

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string joined(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

}  // namespace

void _start_tray(WindowsBackend& b, const Answers& a, const ProductOptions& o, RunOutcome& outcome) {
    const std::string tray = o.tray_exe();
    if (tray != detail::win_join(o.app_dir(), std::string(GUI_APP_EXE) + ".exe")) {
        b.log().info("This payload has no windowless tray program; the tray starts at the next sign-in.");
        return;
    }
    std::vector<std::string> args = tray_args(a);
    const auto open_ui = std::find(args.begin(), args.end(), "--open-ui");
    if (open_ui != args.end()) {
        outcome.service_ready = wait_for_service(b.log(), static_cast<int>(a.port()), b.wait_for_port);
        if (!*outcome.service_ready) args.erase(std::find(args.begin(), args.end(), "--open-ui"));
    }
    const std::string script =
        tray_start_script(tray, o.app_dir(), joined(args), o.user.value_or(""), a.action() != "install");
    // It reports the accounts it started the tray for, which may be named outside the OEM code page.
    const std::string output = b.cmd.output_in(
        {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::string(UTF8_CONSOLE) + script},
        platform::OutputEncoding::utf8);

    std::vector<std::string> results;
    for (const auto& raw : text_forms::splitlines(output)) {
        const std::string line = text_forms::strip(raw);
        if (starts_with(line, "STARTED ") || starts_with(line, "FAILED") || starts_with(line, "NOUSER"))
            results.push_back(line);
    }
    if (outcome.service_ready) {
        bool started = false;
        for (const auto& line : results) started = started || starts_with(line, "STARTED ");
        outcome.opened_browser = *outcome.service_ready && started;
    }
    for (const auto& line : results) {
        if (starts_with(line, "STARTED "))
            b.log().info("Started the tray icon for " + line.substr(8) + ".");
        else if (line == "NOUSER")
            b.log().info("Nobody is signed in; the tray starts at the next sign-in.");
        else
            b.log().warn("could not start the tray icon now (" + line + "); it starts at the next sign-in");
    }
    if (results.empty()) {
        const auto lines = text_forms::splitlines(text_forms::strip(output));
        const std::string last = lines.empty() ? text::t("installer.routine.no_output") : lines.back();
        b.log().warn("could not start the tray icon now (" + last + "); it starts at the next sign-in");
    }
}

// ---- Shell entries and uninstaller registration.

void _shell(WindowsBackend& b, const ProductOptions& o) {
    if (o.tray) {
        b.cmd.run(CommandLine(tray_run_command(o)));
    } else {
        b.cmd.run({"reg", "delete", RUN_KEY, "/v", TRAY_RUN_VALUE, "/f"}, {0, 1});
    }
    b.cmd.powershell(product_shortcut_script(o, b._lnk()));
    b.cmd.run({"reg", "add", aumid_key(), "/v", "DisplayName", "/t", "REG_SZ", "/d", APP_NAME, "/f"});
}

namespace {

void write_windows_manifest(WindowsBackend& b, const ProductOptions& o, const Answers& a) {
    const fs::path dir = detail::local(b, o.program_dir);
    fs::create_directories(dir);
    platform::write_replace(
        dir / std::string(MANIFEST),
        manifest_text(platform::utf8_path(o.program_dir), platform::utf8_path(o.data_dir), a, o.record_users));
}

// Writes the kept uninstaller from the running installer's own file through a new file beside it and a
// rename; false, with a warning, when the copy cannot be made from that file (never from `src` re-opened).
bool keep_installer_copy(WindowsBackend& b, const fs::path& src, const fs::path& kept) {
    fs::path fresh = kept;
    fresh += ".new";
    std::error_code ec;
    fs::remove(fresh, ec);
    try {
        b.copy_installer(src, fresh);
    } catch (const std::exception& e) {
        fs::remove(fresh, ec);
        b.log().warn(std::string("no copy of the installer is kept, so no uninstaller is registered with Windows: ") +
                     e.what());
        return false;
    }
    // Never read-only, though the source may be (a mounted image): the next install replaces it, and a
    // rename cannot replace a read-only file either.
    fs::permissions(fresh, fs::perms::owner_write, fs::perm_options::add);
    if (fs::exists(fs::symlink_status(kept, ec))) fs::permissions(kept, fs::perms::owner_write, fs::perm_options::add);
    platform::rename_over(fresh, kept);
    return true;
}

// Both paths name one file, links and "." or ".." parts resolved.
bool same_file(const fs::path& x, const fs::path& y) {
    std::error_code ec;
    if (fs::equivalent(x, y, ec)) return true;
    return resolve_tolerant(x) == resolve_tolerant(y);
}

}  // namespace

bool _uninstaller(WindowsBackend& b, const Answers& a, const ProductOptions& o) {
    // A pending clean-up of another folder (an earlier install uninstalled from its kept copy) stays.
    if (cleanup_pending_for(b, o.program_dir))
        b.cmd.run({"reg", "delete", RUNONCE_KEY, "/v", RUNONCE_CLEANUP_VALUE, "/f"}, {0, 1});
    std::error_code ec;
    const bool single_program = b.installer_src && fs::is_regular_file(*b.installer_src, ec);
    bool kept_copy = false;
    if (!single_program) {
        b.log().warn("this installer is not a single program, so no uninstaller is registered with Windows");
    } else {
        fs::create_directories(detail::local(b, o.uninstall_dir()));
        const fs::path kept = detail::local(b, o.uninstaller());
        kept_copy = same_file(*b.installer_src, kept) || keep_installer_copy(b, *b.installer_src, kept);
        if (kept_copy) {
            const bool custom = !platform::WinPath(o.program_dir).same_as(platform::WinPath(b.default_program_dir()));
            for (const auto& c : uninstall_entry_commands(o, custom)) b.cmd.run(CommandLine(c));
        }
    }
    write_windows_manifest(b, o, a);
    return kept_copy;
}

}  // namespace orvane::install::routine::windows_os
