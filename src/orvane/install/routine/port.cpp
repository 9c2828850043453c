/*
 * Finds, settles and rewrites the web port in the config.toml of a data folder. settle_port sorts
 * the file into a state through config_port; when it parses but names no port, the legacy port
 * goes into the answers and the caller is told to pin it, which pin_legacy_port does with the text
 * from pinned_port_text. A port read from a file and the proof after an edit both go through
 * server_port, so they follow one rule. config_toml stands apart and only builds text.
 */
#include "orvane/install/routine/port.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "orvane/errors.hpp"
#include "orvane/file_read.hpp"
#include "orvane/paths.hpp"
#include "orvane/text_forms.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/toml_tree.hpp"

#if defined(_WIN32)
#include "orvane/platform/files.hpp"
#else
#include "orvane/posix/atomic_write.hpp"
#include "orvane/posix/open.hpp"
#include "orvane/posix/unique_fd.hpp"
#endif

namespace orvane::install::routine {

namespace fs = std::filesystem;

namespace {

// Tells three cases apart: a valid port is returned, no value with `bad` false means the section
// or the key is absent, and no value with `bad` true means `server` is no table or the port is not
// an integer from 1 to 65535. So port = 0 is bad and not unset, and the legacy port does not
// replace it.
std::optional<std::int64_t> server_port(const TomlTable& doc, bool& bad) {
    bad = false;
    const TomlValue* server = doc.find("server");
    if (!server) return std::nullopt;
    const TomlTable* table = server->if_table();
    if (!table) {
        bad = true;
        return std::nullopt;
    }
    const TomlValue* port = table->find("port");
    if (!port) return std::nullopt;
    const std::int64_t* n = port->if_integer();
    if (!n || *n < 1 || *n > 65535) {
        bad = true;
        return std::nullopt;
    }
    return *n;
}

std::string port_line(std::int64_t port) {
    return "port = " + std::to_string(port) + "  # the default before 3600, kept by the upgrade\n";
}

}  // namespace

std::string config_toml(const std::string& host, std::int64_t port, const fs::path& data_dir) {
    std::string out;
    out += "# Written by the Orvane installer; every key is documented in config/example.toml.\n";
    out += "[server]\n";
    // The host and the path go through quoting helpers because a quote, or a backslash in a basic
    // string, would change what a parser reads back.
    out += "host = " + platform::toml_basic(host, "the server host") + "\n";
    out += "port = " + std::to_string(port) + "\n";
    out += "\n";
    out += "[paths]\n";
    out += "data_dir = " + platform::toml_literal_or_basic(data_dir.string(), "the data folder path") + "\n";
    return out;
}

// A file that cannot be read or decoded gives "none", just like an absent one, while text that is
// not valid TOML gives "bad". Only "unset" makes settle_port ask for the pin, so a file in either
// of those states is not edited on its account.
std::pair<std::string, std::optional<std::int64_t>> config_port(const fs::path& cfg) {
    std::string text;
    try {
        // Operators can write the data folder: no link is followed, and a FIFO, device or huge file is none.
        text = read_text_file(cfg, false);
    } catch (const DecodeError&) {
        return {"none", std::nullopt};
    } catch (const std::system_error&) {
        return {"none", std::nullopt};
    }
    TomlTable doc;
    try {
        doc = parse_toml(text);
    } catch (const ParseError&) {
        return {"bad", std::nullopt};
    } catch (const DecodeError&) {
        return {"none", std::nullopt};
    }
    bool bad = false;
    auto port = server_port(doc, bad);
    if (bad) return {"bad", std::nullopt};
    if (!port) return {"unset", std::nullopt};
    return {"set", port};
}

// Puts the port line directly below the first line that reads `[server]` once comment and blanks
// are stripped, or appends a new section when there is no such line. All other lines are copied as
// they are, with their line ends.
std::optional<std::string> pinned_port_text(const std::string& text, std::int64_t port) {
    auto lines = text_forms::splitlines(text, true);
    std::string line = port_line(port);
    std::string out;
    bool placed = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (!placed) {
            std::string s = text_forms::strip(l);
            auto hash = s.find('#');
            if (hash != std::string::npos) s = text_forms::strip(s.substr(0, hash));
            if (s == "[server]") {
                out += l;
                auto bare = text_forms::splitlines(l, false);
                // The bare form lacks the line end, so equal sizes mean there was none. A last
                // line `[server]` is 8 characters both ways and gets a line break first, or the
                // port would land on the header's own line.
                bool has_end = !bare.empty() && bare.front().size() != l.size();
                if (!has_end) out += "\n";
                out += line;
                placed = true;
                continue;
            }
        }
        out += l;
    }
    // A file may still define `server` in another form, such as an inline table. A second
    // definition is invalid TOML, which is left to the parse below to find.
    if (!placed) {
        out = text;
        if (!text.empty() && text.back() != '\n') out += "\n";
        out += "\n[server]\n" + line;
    }
    // The edit looks at lines and not at TOML structure, so `[server]` inside a multi-line string
    // would mislead it. Only a text that parses and yields exactly this port is returned.
    try {
        TomlTable doc = parse_toml(out);
        bool bad = false;
        const TomlValue* server = doc.find("server");
        if (server && !server->is_table()) return std::nullopt;
        auto got = server_port(doc, bad);
        if (got && *got == port) return out;
        // A port of another kind or range proves nothing either.
        return std::nullopt;
    } catch (const ParseError&) {
        return std::nullopt;
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

// A port in the file wins over the answered one: with 8080 in the file and 3600 in the answers,
// the result carries 8080 and no pin. "none" and "bad" keep the answers, and an uninstall does not
// look at the file at all.
std::pair<Answers, bool> settle_port(const Answers& a, const fs::path& data_dir) {
    if (a.action() == "uninstall") return {a, false};
    auto [state, port] = config_port(data_dir / "config.toml");
    if (state == "set") {
        if (*port == a.port()) return {a, false};
        return {a.with_port(*port), false};
    }
    if (state == "unset") return {a.with_port(paths::LEGACY_SERVER_PORT), true};
    return {a, false};
}

// A file that is not fit for the edit is left as it is with a warning, but a read that fails once
// the file has been accepted throws std::system_error, so a caller has to expect both.
void pin_legacy_port(const fs::path& cfg, Log& log) {
    const std::int64_t port = paths::LEGACY_SERVER_PORT;
    auto first = [&](const std::string& reason) {
        log.warn("could not keep the web port at " + std::to_string(port) + " in " + cfg.string() + " (" + reason +
                 "); it moves to the new default");
    };
#if defined(_WIN32)
    platform::EntryKind kind = platform::EntryKind::missing;
    try {
        kind = platform::entry_kind(cfg);
    } catch (const std::system_error& e) {
        first(e.code().message());
        return;
    }
    if (kind == platform::EntryKind::link) {
        first("it is a symbolic link");
        return;
    }
    if (kind == platform::EntryKind::missing) {
        first(std::make_error_code(std::errc::no_such_file_or_directory).message());
        return;
    }
    if (kind != platform::EntryKind::file) {
        log.warn(cfg.string() + " is not a regular file; the web port was not written into it");
        return;
    }
    const std::optional<std::string> bytes = platform::read_file_no_follow(cfg, file_read::RECORD_LIMIT + 1);
    if (!bytes) throw std::system_error(std::make_error_code(std::errc::io_error), cfg.string());
#else
    // The folder may be another account's, swapped for a link at any time: it is opened once without
    // following a link at its name, and the file is read and replaced inside what was opened.
    const fs::path folder = cfg.has_parent_path() ? cfg.parent_path() : fs::path(".");
    const std::string name = cfg.filename().string();
    // This descriptor must live until the write at the end: the lookups below are relative to it,
    // and the final path may go through its number.
    const posix::UniqueFd dir = posix::open_folder(folder);
    if (!dir) {
        first(errno == ELOOP || errno == ENOTDIR ? folder.string() + " is not a real folder" : std::strerror(errno));
        return;
    }
    struct stat lst {};
    // This lookup only gives a clearer message. O_NOFOLLOW in the open below is what stops a link
    // put there after it.
    if (::fstatat(dir.get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
        first("it is a symbolic link");
        return;
    }
    // Opened for writing too, never created: a file we could not rewrite is refused here, before any work.
    int fd = ::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        first(std::strerror(errno));
        return;
    }
    const posix::UniqueFd closer(fd);
    struct stat st {};
    // Judged on the open descriptor, so the owner and mode taken from `st` for the new file belong
    // to the file whose bytes are read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        log.warn(cfg.string() + " is not a regular file; the web port was not written into it");
        return;
    }
    int err = 0;
    const std::optional<std::string> bytes = file_read::read_rest(fd, file_read::RECORD_LIMIT + 1, &err);
    if (!bytes) throw std::system_error(err, std::generic_category(), cfg.string());
#endif
    // The reads above ask for one byte more than the limit, so an oversized file shows by its
    // size: with a limit of 100, 101 bytes would come back and be refused.
    if (bytes->size() > file_read::RECORD_LIMIT) {
        first("it is larger than " + std::to_string(file_read::RECORD_LIMIT) + " bytes");
        return;
    }
    std::string text = text_forms::decode_utf8(*bytes);
    auto pinned = pinned_port_text(text, port);
    if (!pinned) {
        log.warn("could not add [server] port to " + cfg.string() + "; set port = " + std::to_string(port) +
                 " there to keep the old address");
        return;
    }
    // A whole new file renamed into place: a crash leaves the old text or the new one, never a torn one.
#if defined(_WIN32)
    platform::write_replace(cfg, *pinned);
#else
    posix::AtomicWrite how;
    how.mode = st.st_mode & 07777;
    how.owner = posix::Owner{st.st_uid, st.st_gid};
    // An ordinary account usually may not give files away, so the owner is a requirement only when
    // running as root.
    how.owner_required = ::geteuid() == 0;
    struct stat proc {};
    // Where descriptor links exist, the write goes through the folder opened above even if its
    // name now leads elsewhere: descriptor 7 gives /proc/self/fd/7/config.toml. Otherwise the
    // plain path is used.
    const bool by_fd = ::stat("/proc/self/fd", &proc) == 0 && S_ISDIR(proc.st_mode);
    posix::atomic_write(by_fd ? fs::path("/proc/self/fd/" + std::to_string(dir.get())) / name : cfg, *pinned, how);
#endif
    log.info("Kept the web port at " + std::to_string(port) + ": wrote [server] port into " + cfg.string() +
             " (new installs use 3600).");
}

}  // namespace orvane::install::routine
