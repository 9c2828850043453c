/*
 * Builds the launchd property lists, the starting TOML configuration and the launcher's shell
 * script, and returns them as strings without writing a file itself. A property list is first put
 * together as a tree of Plist values; plist_bytes then adds the XML header and hands the root to
 * write_value, which walks the tree recursively. Each output format has its own quoting step: XML
 * escaping for property lists, toml_path for configuration paths and single-quoted words for the
 * shell. The Options argument supplies the command, folders, port and account, and the only state
 * kept between calls is the cached microphone text.
 */
#include "orvane/install/routine/macos/texts.hpp"

#include <algorithm>
#include <numeric>

#include "orvane/errors.hpp"
#include "orvane/install/routine/macos/utilities.hpp"
#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine::macos_os {

namespace fs = std::filesystem;

Plist Plist::boolean(bool b) {
    Plist p;
    p.kind = Kind::boolean;
    p.flag = b;
    return p;
}

Plist Plist::integer(long long n) {
    Plist p;
    p.kind = Kind::integer;
    p.number = n;
    return p;
}

Plist Plist::string(std::string s) {
    Plist p;
    p.kind = Kind::string;
    p.text = std::move(s);
    return p;
}

Plist Plist::array(std::vector<Plist> items) {
    Plist p;
    p.kind = Kind::array;
    p.items = std::move(items);
    return p;
}

// Splits the pairs into two parallel vectors, so keys[i] names items[i]. write_value indexes both
// with the same number, so the two must stay equally long. Repeated keys are not merged here.
Plist Plist::dict(std::vector<std::pair<std::string, Plist>> entries) {
    Plist p;
    p.kind = Kind::dict;
    for (auto& [k, v] : entries) {
        p.keys.push_back(std::move(k));
        p.items.push_back(std::move(v));
    }
    return p;
}

namespace {

std::string xml_text(const std::string& s) { return platform::xml_text(s); }

// Each call writes one value at its own depth and ends it with a line break; containers call it
// again with depth + 1 for their children. A true flag at depth 1 comes out as one tab, the tag
// and a line break.
void write_value(std::string& out, const Plist& v, int depth) {
    std::string tabs(static_cast<std::size_t>(depth), '\t');
    switch (v.kind) {
        case Plist::Kind::boolean:
            out += tabs + (v.flag ? "<true/>\n" : "<false/>\n");
            break;
        case Plist::Kind::integer:
            out += tabs + "<integer>" + std::to_string(v.number) + "</integer>\n";
            break;
        case Plist::Kind::string:
            out += tabs + platform::plist_string(v.text) + "\n";
            break;
        case Plist::Kind::array:
            if (v.items.empty()) {
                out += tabs + "<array/>\n";
                break;
            }
            out += tabs + "<array>\n";
            for (const auto& item : v.items) write_value(out, item, depth + 1);
            out += tabs + "</array>\n";
            break;
        case Plist::Kind::dict: {
            if (v.keys.empty()) {
                out += tabs + "<dict/>\n";
                break;
            }
            // Sorts positions instead of the entries, because v is const and its two vectors must
            // stay paired. For the keys Label, KeepAlive the positions start as 0, 1 and become 1,
            // 0, so KeepAlive is written first. Equal keys keep their insertion order.
            std::vector<std::size_t> order(v.keys.size());
            std::iota(order.begin(), order.end(), std::size_t{0});
            // Byte order of UTF-8 is code-point order.
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return v.keys[a] < v.keys[b]; });
            out += tabs + "<dict>\n";
            for (std::size_t i : order) {
                // The key gets one extra tab so that it lines up with its value, which is written
                // at depth + 1.
                out += tabs + "\t<key>" + xml_text(v.keys[i]) + "</key>\n";
                write_value(out, v.items[i], depth + 1);
            }
            out += tabs + "</dict>\n";
            break;
        }
    }
}

Plist string_array(const std::vector<std::string>& words) {
    std::vector<Plist> items;
    for (const auto& w : words) items.push_back(Plist::string(w));
    return Plist::array(std::move(items));
}

// Takes the list by value, so the caller's command stays as it is. The new word becomes an
// argument of its own and is not joined to the last one.
std::vector<std::string> with_word(std::vector<std::string> words, std::string last) {
    words.push_back(std::move(last));
    return words;
}

// A path as a TOML string: a literal string when it can be one (so paths read as written), else a
// basic string with escapes. Control characters are refused.
std::string toml_path(const fs::path& path, std::string_view what) {
    std::string text = detail::_s(path);
    for (char c : text) {
        // Plain char may be signed: the byte 0xC3 of an accented letter would then be negative,
        // fall below 0x20 and get a valid path refused.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            throw ValueError(std::string(what) + " holds a line break or another control character and cannot be " +
                             "written into the configuration file: '" + text + "'");
    }
    return platform::toml_literal_or_basic(text, what);
}

std::string server_lines(const Options& o) {
    return "[server]\nhost = \"" + std::string(o.lan ? "0.0.0.0" : "127.0.0.1") +
           "\"\nport = " + std::to_string(o.port) + "\n";
}

}  // namespace

std::string plist_bytes(const Plist& root) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    write_value(out, root, 0);
    out += "</plist>\n";
    return out;
}

std::string server_plist(const Options& o) {
    std::vector<std::pair<std::string, Plist>> d;
    d.emplace_back("Label", Plist::string(std::string(SERVICE_LABEL)));
    // launchd receives the words as an array with no shell in between, so a space in the program
    // path needs no quoting.
    d.emplace_back("ProgramArguments", string_array(with_word(o.command(), "supervise")));
    d.emplace_back("WorkingDirectory", Plist::string(detail::_s(o.app_dir())));
    d.emplace_back("RunAtLoad", Plist::boolean(true));
    // With SuccessfulExit false, launchd starts the job again only after an unsuccessful exit; a
    // supervisor that ends with code 0 stays stopped.
    d.emplace_back("KeepAlive", Plist::dict({{"SuccessfulExit", Plist::boolean(false)}}));
    // At least 10 seconds pass between two starts, so a program that fails at once is not
    // restarted in a tight loop.
    d.emplace_back("ThrottleInterval", Plist::integer(10));
    // On a stop, launchd waits up to 60 seconds after SIGTERM before it kills the process.
    d.emplace_back("ExitTimeOut", Plist::integer(60));
    d.emplace_back("ProcessType", Plist::string("Interactive"));
    fs::path logs = o.run_data_dir() / "logs";
    d.emplace_back("StandardOutPath", Plist::string(detail::_s(logs / "supervisor.out.log")));
    d.emplace_back("StandardErrorPath", Plist::string(detail::_s(logs / "supervisor.err.log")));
    if (!o.dev_source)
        d.emplace_back("EnvironmentVariables", Plist::dict({{"WORKER_CONFIG", Plist::string(detail::_s(o.config()))}}));
    auto account = o.server_account();
    // An absent account and an empty one are treated alike: neither name is written. GroupName
    // appears only beside UserName, and not for a dev_source run.
    if (account && !account->empty()) {
        d.emplace_back("UserName", Plist::string(*account));
        if (!o.dev_source) d.emplace_back("GroupName", Plist::string(std::string(GROUP)));
    }
    return plist_bytes(Plist::dict(std::move(d)));
}

// The Aqua session type limits the agent to graphical logins, where a tray can be shown. As with
// the server, a tray that exits with code 0 is not started again by KeepAlive.
std::string tray_plist(const Options& o) {
    return plist_bytes(Plist::dict({
        {"Label", Plist::string(std::string(TRAY_LABEL))},
        {"ProgramArguments", string_array(with_word(o.command(), "tray"))},
        {"WorkingDirectory", Plist::string(detail::_s(o.app_dir()))},
        {"RunAtLoad", Plist::boolean(true)},
        {"KeepAlive", Plist::dict({{"SuccessfulExit", Plist::boolean(false)}})},
        {"LimitLoadToSessionType", Plist::string("Aqua")},
        {"ProcessType", Plist::string("Interactive")},
    }));
}

std::string config_text(const Options& o) {
    std::string writer = o.frozen ? "the Orvane installer" : "install-macos";
    std::string out = "# Written by " + writer + ". Every key is documented in config/example.toml.\n";
    out += server_lines(o);
    // A TOML header applies to every key after it, so the server keys have to be written before
    // this line and the path keys after it.
    out += "\n[paths]\n";
    if (o.frozen)
        out += "data_dir = " + toml_path(o.data_dir, "the data folder") + "\n";
    else
        out += "web_bundle_dir = " + toml_path(o.data_dir / "web_dist", "the data folder") + "\n";
    out += "plugins_dir = " + toml_path(o.data_dir / "plugins", "the data folder") + "\n";
    return out;
}

std::string source_config_text(const Options& o) {
    return "# Written by install-macos. Every key is documented in config/example.toml.\n" + server_lines(o);
}

// The static is filled on the first call and keeps that wording for the rest of the process, so
// the returned reference stays valid.
const std::string& microphone_usage() {
    static const std::string text = t("installer.macos.microphone_usage");
    return text;
}

// LSUIElement keeps the launcher out of the Dock. macOS shows the microphone text in its
// permission prompt and ends a program that asks for the microphone without one.
std::string launcher_info_plist() {
    return plist_bytes(Plist::dict({
        {"CFBundleName", Plist::string("Orvane")},
        {"CFBundleDisplayName", Plist::string("Orvane")},
        {"CFBundleIdentifier", Plist::string(std::string(LAUNCHER_BUNDLE_ID))},
        {"CFBundleExecutable", Plist::string("Orvane")},
        {"CFBundleIconFile", Plist::string("Orvane")},
        {"CFBundlePackageType", Plist::string("APPL")},
        {"CFBundleVersion", Plist::string("1")},
        {"LSUIElement", Plist::boolean(true)},
        {"NSMicrophoneUsageDescription", Plist::string(microphone_usage())},
    }));
}

std::string detail::_sh_quote(std::string_view word) { return platform::shell_single_backslashed(word); }

std::string launcher_script(const Options& o) {
    // The && keeps the program from starting in the wrong folder when cd fails, and exec replaces
    // the shell instead of leaving it as a parent. For the folder /A b and the command /x the
    // second line reads: cd '/A b' && exec '/x' tray --open-ui.
    std::string line = "#!/bin/sh\ncd " + detail::_sh_quote(detail::_s(o.app_dir())) + " && exec";
    // Every word is quoted, whatever it starts with, so no word of the command is read by the shell.
    for (const auto& word : o.command()) line += " " + detail::_sh_quote(word);
    return line + " tray --open-ui\n";
}

}  // namespace orvane::install::routine::macos_os
