#pragma once
// Quoting of values for every syntax the installer writes: POSIX shell words, the Windows command line,
// PowerShell literals, XML character data, property-list strings, TOML strings, systemd unit settings and
// desktop-entry Exec words. Every generated script or file takes its values through these. A value that a
// syntax cannot carry safely (a line break in a unit setting, a control character in XML) is refused with
// ValueError.
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

// ValueError "<what> holds a line break and cannot be written into a system file: <value>" for a value
// holding LF, CR or NUL.
void refuse_line_breaks(std::string_view value, std::string_view what);

// ---- POSIX shell ----
// The word as it stands when it holds only letters, digits and "_@%+=:,./-", else in single quotes (an
// empty word is '').
std::string shell_word(std::string_view word);
// Words quoted by shell_word, joined by blanks.
std::string shell_join(const std::vector<std::string>& words);
// The word always in single quotes, an embedded single quote written as '"'"'.
std::string shell_single(std::string_view word);
// The word always in single quotes, an embedded single quote written as '\'' (the form of hand-written
// scripts).
std::string shell_single_backslashed(std::string_view word);

// ---- Windows command line ----
// One argument as the Microsoft C run-time (and CommandLineToArgvW) splits a command line: quoted when it
// is empty or holds a blank or tab; backslashes doubled only before a quote.
std::string windows_argument(std::string_view arg);
// The arguments quoted by windows_argument, joined by blanks: the text CreateProcessW is handed.
std::string windows_command_line(const std::vector<std::string>& argv);

// ---- PowerShell ----
// A single-quoted literal: each character PowerShell reads as a single quote (U+0027, U+2018, U+2019,
// U+201A, U+201B) is doubled, so no value can end the literal. NUL is refused.
std::string ps_literal(std::string_view text);

// ---- XML and property lists ----
// Whether every character can stand in XML 1.0 character data once escaped: well-formed UTF-8 without
// U+FFFE, U+FFFF or C0 controls other than tab, line feed and carriage return. Lets a plan refuse a value
// up front rather than have a step's xml_text throw halfway through an install.
bool xml_text_ok(std::string_view utf8);
// What markup's own characters stand as in a text; an empty entry keeps the character.
struct MarkupEntities {
    std::string_view amp, lt, gt, quot, apos, cr;
};
// `text` with each of & < > " ' and CR written as `entities` says, every other byte as it is.
std::string markup_escaped(std::string_view text, const MarkupEntities& entities);
// Character data with "&", "<" and ">" escaped; characters XML 1.0 cannot hold are refused.
std::string xml_text(std::string_view text);
// An attribute value's content: as xml_text, and both quote characters escaped.
std::string xml_attribute(std::string_view text);
// A property-list string element: "<string>" + xml_text + "</string>".
std::string plist_string(std::string_view text);

// ---- TOML ----
// A basic string; control characters other than tab cannot stand on one line and are refused with
// "<what> holds a control character and cannot be written into <file>".
std::string toml_basic(std::string_view value, std::string_view what, std::string_view file = "config.toml");
// A literal string when the value can be one (keeps a Windows path's backslashes as they stand), else
// toml_basic.
std::string toml_literal_or_basic(std::string_view value, std::string_view what, std::string_view file = "config.toml");

// ---- systemd units ----
// A setting's value: "%" starts a specifier, so it is doubled; line breaks are refused.
std::string unit_value(std::string_view value, std::string_view what = "the path");
// One word of an Exec or Environment line: as unit_value, quoted with C escapes when it holds a blank, a
// quote or a backslash.
std::string unit_word(std::string_view word, std::string_view what = "the value");

// ---- desktop entries ----
// One argument of an Exec line: reserved characters quote it (with `"`, "`", "$" and "\" escaped inside the
// quotes), "%" is doubled, and the result is escaped once more as a desktop-entry string.
std::string desktop_exec_word(std::string_view word, std::string_view what = "the path");

}  // namespace orvane::platform
