// Line-preserving edits of the deployment file: one value, the host pin and the relay secret.
#include "orvane/config_loader.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <random>
#include <system_error>
#include <unistd.h>

#if !defined(_WIN32)
#include <sys/random.h>
#endif

#include <nlohmann/json.hpp>

#include "orvane/build_flavor.hpp"
#include "orvane/errors.hpp"
#include "orvane/file_replace.hpp"
#include "orvane/logging.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/config_loader/detail.hpp"
#include "orvane/posix/errors.hpp"

namespace orvane::config_loader {

namespace tf = orvane::text_forms;
using namespace detail;

namespace {

// Changes a TOML deployment file as text, so that the lines around an edit keep their comments and
// layout, and checks the outcome before it reaches the disk. Both public functions resolve the
// target, take its old text or a new-file header, set a key line and parse the edited text again.
// The atomic replacement runs only when the value read back equals the wanted one, and it keeps CR
// LF endings. Creating a relay secret also puts a server host into the same text, with a separate
// pin as the fallback.
bool is_bare_key(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Decodes to code points first, so a line break that takes several bytes in UTF-8 is tested as one
// character.
bool holds_line_break(std::string_view s) {
    for (char32_t c : tf::to_u32(s))
        if (tf::is_line_break(c)) return true;
    return false;
}

std::string toml_string_literal(const std::string& s) {
    if (!tf::is_valid_utf8(s)) throw ValueError("unsupported TOML value: text that is not valid UTF-8");
    std::string out = "\"";
    for (char32_t c : tf::to_u32(s)) {
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\b':
                out += "\\b";
                break;
            case U'\f':
                out += "\\f";
                break;
            default:
                if (c >= 0x20 && c <= 0x7e) {
                    out += static_cast<char>(c);
                } else if (c > 0xFFFF) {
                    // Beyond the basic plane the character is written as itself: TOML reads it back
                    // unchanged, while a pair of UTF-16 escapes would not parse.
                    out += tf::to_utf8(c);
                } else {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                    out += buf;
                }
        }
    }
    out += "\"";
    return out;
}

// Handles four scalar kinds and throws TypeError for others. The caller renders before it looks at
// a path, so an unsupported value leaves the disk untouched.
std::string render_value(const TomlValue& value) {
    switch (value.kind()) {
        case TomlKind::flag:
            return value.as_flag() ? "true" : "false";
        case TomlKind::integer:
            return std::to_string(value.as_integer());
        case TomlKind::real:
            return tf::real_text(value.as_real());
        case TomlKind::text:
            return toml_string_literal(value.as_text());
        default:
            throw TypeError("unsupported TOML value " + toml_short_form(value));
    }
}

// A file-not-found error whose text is exactly the message (a filesystem_error would decorate it).
[[noreturn]] void config_not_found(const fs::path& chosen) {
    throw OSError(ENOENT, "config not found: " + chosen.string() + " (set WORKER_CONFIG or create the file)");
}

// Existence following links; errors other than absence are raised.
bool target_exists(const fs::path& p, struct stat* st) {
#if defined(_WIN32)
    std::error_code ec;
    const fs::file_status found = fs::status(p, ec);
    if (found.type() == fs::file_type::not_found) return false;
    if (ec) throw fs::filesystem_error("cannot examine file", p, ec);
    *st = {};
    // Only the permission bits are filled in here and the other fields stay zero, so callers can
    // rely on st_mode alone on this platform.
    st->st_mode = static_cast<decltype(st->st_mode)>(static_cast<unsigned>(found.permissions()) & 07777);
    return true;
#else
    if (::stat(p.c_str(), st) == 0) return true;
    int err = errno;
    // ENOTDIR means a parent in the path is not a directory, so the file cannot exist. Other
    // errors must not pass for absence, because the callers would then go on to start a new file.
    if (err == ENOENT || err == ENOTDIR) return false;
    throw fs::filesystem_error("cannot examine file", p, std::error_code(err, std::generic_category()));
#endif
}

// Encodes three bytes into four characters and leaves off the = padding. For 32 bytes, ten full
// groups give 40 characters and the two bytes left over give three more, 43 in all.
std::string base64url(std::string_view bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Read as unsigned bytes, because a negative char would set the high bits and spoil its
    // neighbours when the bytes are combined.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // Written as an addition because size() is unsigned: size() - 2 would wrap around for inputs
    // shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left over holds 8 bits and needs two characters; two bytes hold 16 bits and need
    // three. The missing low bits are zero.
    if (bytes.size() - i == 1) {
        unsigned v = b[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        unsigned v = (b[i] << 16) | (b[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

#if defined(_WIN32)
// MinGW's random_device draws from rand_s, the system's secure generator.
std::string real_random_bytes(std::size_t n) {
    std::random_device source;
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(source() & 0xff);
    return out;
}
#else
std::string real_random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        // getrandom may deliver fewer bytes than asked, so the loop goes on from the offset
        // reached until the buffer is full.
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            // A signal interrupted the call before it delivered anything; that is no failure of
            // the source, so it is tried again.
            if (errno == EINTR) continue;
            posix::throw_errno(errno, "secure random source");
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
}
#endif

// Whether a file ends every line with CR LF: its edits then keep that style, so no other byte changes.
bool uses_crlf(const fs::path& p) {
    // Binary mode keeps the carriage returns, which a text stream on Windows would drop.
    std::ifstream in(p, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool any = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\n') continue;
        // One bare LF settles the answer, so a mixed file such as "a\r\nb\n" does not count as CR
        // LF. A file without any line end gives false as well.
        if (i == 0 || raw[i - 1] != '\r') return false;
        any = true;
    }
    return any;
}

constexpr std::string_view kLegacyHostComment = "kept from before Orvane defaulted to this computer only";
constexpr std::string_view kLocalHostComment = "this computer only; App settings > Remote Access changes it";

}  // namespace

// Sets one key in one section and returns the resolved path it wrote. The value, names and comment
// are checked before any file is examined, and the edited text must parse and give back an equal
// value before it replaces the file. Failures are thrown, and the old file stays as it was.
fs::path write_deployment_value(std::string_view section, std::string_view key, const TomlValue& value,
                                const WriteOptions& options, const Deps& deps) {
    std::string rendered = render_value(value);
    if (!is_bare_key(section))
        throw ValueError("section name " + tf::quoted(std::string(section)) +
                         " is not a bare TOML key (letters, digits, '_' and '-' only)");
    if (!is_bare_key(key))
        throw ValueError("key " + tf::quoted(std::string(key)) +
                         " is not a bare TOML key (letters, digits, '_' and '-' only)");
    std::string comment = options.comment.value_or("");
    // The comment shares the line with the value. After a line break its remainder would be parsed
    // as TOML instead of being skipped.
    if (holds_line_break(comment))
        throw ValueError("a comment for [" + std::string(section) + "] " + std::string(key) +
                         " must not hold a line break");
    std::string line = std::string(key) + " = " + rendered;
    if (!comment.empty()) line += "  # " + comment;
    // _with_key_line inserts the line as given, so it has to bring its own line end.
    line += "\n";

    fs::path chosen = options.path ? *options.path : config_path(deps);
    fs::path target = paths::resolve_path(absolute_from(chosen, deps));
    fs::path example = example_path(deps);
    // The example supplies the defaults beneath each deployment file, so it must not take a
    // deployment's own values. Resolved paths are compared, which catches a link to it too.
    if (detail::_same_file(target, example))
        throw ValueError(example.string() + " is never written; point WORKER_CONFIG at a deployment file");

    std::string text;
    mode_t mode;
    bool crlf = false;
    struct stat st;
    if (target_exists(target, &st)) {
        text = read_text_file(target);
        // The replacement is given the old file's permission bits, so an edit does not change who
        // may read it.
        mode = st.st_mode & 07777;
        crlf = uses_crlf(target);
    } else if (detail::_same_file(absolute_from(chosen, deps), default_config(deps))) {
        // Only the default location may be created from nothing. Another path that does not exist
        // is more likely a mistyped setting, so it is reported instead.
        text = std::string(_NEW_FILE_HEADER);
        mode = 0600;
        fs::create_directories(target.parent_path());
    } else {
        config_not_found(chosen);
    }

    std::string edited = detail::_with_key_line(text, section, key, line);
    const std::string where = "[" + std::string(section) + "] " + std::string(key) + " in " + target.string();
    TomlTable parsed;
    try {
        // The line edit knows no TOML beyond headers and keys, so the whole result is parsed to
        // catch text that it broke.
        parsed = parse_toml(edited);
    } catch (const ValueError& e) {
        std::throw_with_nested(ValueError("could not set " + where + ": " + e.what()));
    }
    const TomlValue* back = detail::_table(parsed, section).find(key);
    // Parsing alone is not enough: the line could have landed where the parser does not see it as
    // this key of this section.
    if (!back || !(*back == value))
        throw ValueError("could not set " + where + " (read back " + (back ? toml_short_form(*back) : "None") + ")");
    atomic_write_text(target, crlf ? tf::with_crlf(edited) : edited, mode, true);
    return target;
}

// Adds a host only if the file's own text has none. Errors in the file system or the values end in
// a warning, because the relay secret is already stored by then and must still reach the caller.
void detail::_pin_server_host(const fs::path& target, std::string_view host, std::string_view comment,
                              const Deps& deps) {
    try {
        // The file is parsed without the example beneath it; a host that comes only from the
        // example does not count as pinned.
        TomlTable own = parse_toml_file(target);
        if (detail::_table(own, "server").contains("host")) return;
        write_deployment_value("server", "host", TomlValue(std::string(host)),
                               WriteOptions{.path = target, .comment = std::string(comment)}, deps);
    } catch (const std::system_error&) {
        log()->warn("could not write [server] host to {}; set it by hand", target.string());
    } catch (const ValueError&) {
        log()->warn("could not write [server] host to {}; set it by hand", target.string());
    }
}

std::string ensure_audio_stream_secret(const std::optional<fs::path>& path, const Deps& deps) {
    fs::path chosen = path ? *path : config_path(deps);
    fs::path target = paths::resolve_path(absolute_from(chosen, deps));
    struct stat st;
    bool exists = target_exists(target, &st);
    if (exists) {
        // Looks at the file merged over the example. A blank secret counts as missing and leads to
        // a new one.
        std::string secret = detail::_configured_secret(load_raw_config(chosen, deps));
        if (!secret.empty()) {
            detail::_pin_server_host(target, "0.0.0.0", kLegacyHostComment, deps);
            return secret;
        }
    } else if (!detail::_same_file(absolute_from(chosen, deps), default_config(deps))) {
        config_not_found(chosen);
    }
    fs::path example = example_path(deps);
    // Checked only after the lookup, so an example file that does hold a secret can still serve as
    // the configuration.
    if (detail::_same_file(target, example))
        throw ValueError(example.string() +
                         " has no audio relay secret and is never written; point WORKER_CONFIG at a deployment "
                         "file (default config/local.toml)");

    // The 32 bytes become 43 characters from letters, digits, - and _, none of which needs
    // escaping inside the quoted TOML value.
    std::string secret = base64url(deps.random_bytes ? deps.random_bytes(32) : real_random_bytes(32));

    std::string text;
    mode_t mode;
    bool crlf = false;
    if (exists) {
        text = read_text_file(target);
        mode = st.st_mode & 07777;
        crlf = uses_crlf(target);
    } else {
        text = std::string(_NEW_FILE_HEADER);
        mode = 0600;
        fs::create_directories(target.parent_path());
    }

    std::string edited = detail::_with_secret(text, secret);
    std::string back;
    TomlTable parsed;
    try {
        parsed = parse_toml(edited);
        back = detail::_configured_secret(parsed);
    } catch (const ParseError&) {
        // An empty string cannot equal the new secret, so a parse error ends in the same message
        // as a wrong value read back.
        back.clear();
    }
    if (back != secret)
        throw ValueError("could not add [capture] " + std::string(_SECRET_KEY) + " to " + target.string() +
                         " automatically; add it by hand, e.g. " + std::string(_SECRET_KEY) + " = \"<random string>\"");

    // The host pin goes into the same replacement as the secret, so no file can hold a fresh secret
    // without its pin (a later start would read such a file as a legacy one and open the server to
    // every network).
    if (!detail::_table(parsed, "server").contains("host")) {
        std::string host_line = "host = \"127.0.0.1\"  # " + std::string(kLocalHostComment) + "\n";
        std::string pinned = detail::_with_key_line(edited, "server", "host", host_line);
        try {
            TomlTable again = parse_toml(pinned);
            const TomlValue* h = detail::_table(again, "server").find("host");
            // The text with the host is taken only if both the host and the secret read back
            // correctly; otherwise the text with the secret alone goes on.
            if (h && *h == TomlValue("127.0.0.1") && detail::_configured_secret(again) == secret) edited = pinned;
        } catch (const ValueError&) {
            // Left to the separate pin below, which reports it.
        }
    }

    // For example, 0644 becomes 0640. The bits for owner and group stay as they were.
    if (mode & S_IROTH) {
        mode &= ~static_cast<mode_t>(S_IROTH);
        log()->warn("removed the read permission for others from {}, which now holds the audio relay secret",
                    target.string());
    }
    atomic_write_text(target, crlf ? tf::with_crlf(edited) : edited, mode, true);
    log()->warn("generated a new audio relay secret in {}", target.string());
    // Does nothing when the host went in with the secret above. Otherwise it makes a second
    // attempt, now that the secret is on disk.
    detail::_pin_server_host(target, "127.0.0.1", kLocalHostComment, deps);
    return secret;
}

}  // namespace orvane::config_loader
