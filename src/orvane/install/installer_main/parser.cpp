/*
 * Holds an option parser built on getopt_long, the usage and help text it prints, and the
 * installer's own set of options. Groups and options are registered first; parse then starts from
 * the defaults, overwrites them in command line order and returns either an exit code or a
 * ParsedOptions. An option's position in options_ ties the parts together: it becomes the
 * getopt_long value, and the returned value leads back to the option. parse rejects words that
 * belong to no option, so split_action has to take the action word out beforehand, and
 * action_problem judges what it took out. getopt_long works on process-wide globals, so parse
 * holds a mutex while it reads.
 */
#include "orvane/install/installer_main/parser.hpp"

#include <getopt.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "orvane/install/answers.hpp"
#include "orvane/text/text.hpp"
#include "orvane/text_forms.hpp"

namespace orvane::install {

namespace {

namespace tf = orvane::text_forms;

// Help layout: total width, where option help texts start, and the indent of a group's entries.
constexpr std::size_t kWidth = 78;
constexpr std::size_t kHelpColumn = 24;
constexpr std::size_t kIndent = 2;

// getopt_long values of our options start here, above every character value.
constexpr int kFirstVal = 0x100;

// Counts code points rather than bytes, so a translated help text with accented letters wraps and
// aligns by its characters.
std::size_t columns(std::string_view s) { return tf::to_u32(s).size(); }

// Changes only the bytes a to z, whatever the locale, so multi-byte UTF-8 characters come through
// intact.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Words of a help text filled into lines of at most `width` columns (a longer word keeps its line).
std::vector<std::string> fill(std::string_view text, std::size_t width) {
    // Splitting at white space first means that line breaks and runs of spaces in the help text
    // collapse to single spaces.
    std::vector<std::string> words;
    std::u32string cur;
    for (char32_t c : tf::to_u32(text)) {
        if (tf::is_space(c)) {
            if (!cur.empty()) words.push_back(tf::to_utf8(cur)), cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) words.push_back(tf::to_utf8(cur));
    std::vector<std::string> lines;
    std::string line;
    std::size_t used = 0;
    for (const auto& w : words) {
        std::size_t n = columns(w);
        // The 1 is the joining space. With a width of 54 and 50 columns used, a 3-column word
        // still fits (54) and a 4-column word starts a new line (55). An empty line accepts a word
        // of whatever length, so no empty line is ever pushed.
        if (!line.empty() && used + 1 + n > width) {
            lines.push_back(line);
            line.clear();
            used = 0;
        }
        if (!line.empty()) line += ' ', ++used;
        line += w;
        used += n;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// Text kept as it stands, each line indented.
std::string indent_lines(std::string_view text, std::size_t indent) {
    std::string out;
    std::size_t start = 0;
    // The comparison includes text.size(), so empty text still yields one line end, and text that
    // ends in a line break yields an additional empty line.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Empty lines get no indent, which keeps trailing blanks out of the help.
        if (!line.empty()) out.append(indent, ' ');
        out.append(line);
        out += '\n';
        start = end + 1;
    }
    return out;
}

// The form shown in both usage and help: "--dry-run" for a switch, "--log FILE" for an option that
// takes a value.
std::string invocation(const ArgumentParser::Option& o) {
    if (o.kind == ArgumentParser::Kind::Switch) return o.name;
    return o.name + " " + o.metavar;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// getopt_long keeps its position in globals.
std::mutex& getopt_mutex() {
    static std::mutex m;
    return m;
}

// Thrown inside parse and caught at its end, so it never leaves this code. The message carries
// neither usage nor program name; the handler puts both in front.
struct UsageError {
    std::string message;
};

}  // namespace

// The text is looked up once, on the first call, and kept for the rest of the process, so the
// returned reference stays valid.
const std::string& windows_scripting() {
    static const std::string text = t("installer.cli.windows_scripting");
    return text;
}

// ---- ParsedOptions --------------------------------------------------------------------------------

const OptionValue* ParsedOptions::get(std::string_view dest) const {
    auto it = values_.find(dest);
    return it == values_.end() ? nullptr : &it->second;
}

// False also when `dest` is absent or holds something other than a bool, so callers need no
// presence check.
bool ParsedOptions::flag(std::string_view dest) const {
    const OptionValue* v = get(dest);
    const bool* b = v ? std::get_if<bool>(v) : nullptr;
    return b && *b;
}

// None when `dest` is absent or holds another type, such as the integer of an Integer option. An
// option given with an empty value yields an empty string, not none.
std::optional<std::string> ParsedOptions::text(std::string_view dest) const {
    const OptionValue* v = get(dest);
    const std::string* s = v ? std::get_if<std::string>(v) : nullptr;
    if (!s) return std::nullopt;
    return *s;
}

// Works on a copy and leaves this object unchanged; a value already stored under `dest` is
// replaced in the copy.
ParsedOptions ParsedOptions::with(std::string dest, OptionValue value) const {
    Values v = values_;
    v.insert_or_assign(std::move(dest), std::move(value));
    return ParsedOptions(std::move(v));
}

// ---- ArgumentParser -------------------------------------------------------------------------------

ArgumentParser::ArgumentParser(std::string prog, std::string description, std::string epilog)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {
    // Group 0 exists from the start: format_help lists -h, --help under it.
    groups_.push_back(Group{"options", ""});
}

// The returned index is what the add functions take as `group`. Groups are only appended, so it
// stays valid; the first one added here gets 1.
std::size_t ArgumentParser::add_group(std::string title, std::string description) {
    groups_.push_back(Group{std::move(title), std::move(description)});
    return groups_.size() - 1;
}

// Every check comes before the push, so a throw leaves the parser as it was. The group must
// already exist. A shared `dest` is allowed: two switches may write opposite values to one key,
// and the later one on the command line wins.
void ArgumentParser::add(Option option) {
    if (option.name.size() < 3 || option.name.rfind("--", 0) != 0)
        throw std::invalid_argument("option names start with \"--\": " + option.name);
    if (option.group >= groups_.size()) throw std::out_of_range("no such option group");
    for (const auto& o : options_)
        if (o.name == option.name) throw std::invalid_argument("option given twice: " + option.name);
    if (option.name == "--help") throw std::invalid_argument("--help is the parser's own");
    options_.push_back(std::move(option));
}

// `value` is what parse stores under `dest` when the switch is given; the value for its absence
// comes from set_default.
void ArgumentParser::add_switch(std::string name, std::string dest, bool value, std::optional<std::string> help,
                                std::size_t group) {
    add(Option{std::move(name), std::move(dest), Kind::Switch, value, {}, {}, std::move(help), group});
}

void ArgumentParser::add_text(std::string name, std::string dest, std::optional<std::string> help, std::string metavar,
                              std::size_t group) {
    // Must run before `dest` is moved from below. An empty metavar becomes the upper-case key, so
    // "answers" would show as ANSWERS.
    if (metavar.empty()) metavar = upper_ascii(dest);
    add(Option{std::move(name), std::move(dest), Kind::Text, true, std::move(metavar), {}, std::move(help), group});
}

void ArgumentParser::add_integer(std::string name, std::string dest, std::optional<std::string> help,
                                 std::string metavar, std::size_t group) {
    if (metavar.empty()) metavar = upper_ascii(dest);
    // The `true` fills the constant, which parse reads for switches only.
    add(Option{std::move(name), std::move(dest), Kind::Integer, true, std::move(metavar), {}, std::move(help), group});
}

void ArgumentParser::add_choice(std::string name, std::string dest, std::vector<std::string> choices,
                                std::optional<std::string> help, std::size_t group) {
    // Built before `choices` is moved into the option. The choices a and b show as {a,b}.
    std::string metavar = "{" + join(choices, ",") + "}";
    add(Option{std::move(name), std::move(dest), Kind::Choice, true, std::move(metavar), std::move(choices),
               std::move(help), group});
}

// Replaces an earlier default for the same key. Whether an option writes to `dest` is not checked,
// so a misspelt key goes unnoticed.
void ArgumentParser::set_default(std::string dest, OptionValue value) {
    defaults_.insert_or_assign(std::move(dest), std::move(value));
}

std::string ArgumentParser::format_usage() const {
    std::vector<std::string> parts{"[-h]"};
    for (const auto& o : options_) parts.push_back("[" + invocation(o) + "]");
    const std::string head = "usage: " + prog_ + " ";
    std::string out = head;
    std::size_t used = columns(head);
    bool first = true;
    for (const auto& p : parts) {
        std::size_t n = columns(p);
        // With the program name "tool" the head takes 12 columns and "[-h]" brings it to 16. A
        // 61-column part still fits (16 + 1 + 61 = 78); a 62-column part moves to a new line,
        // indented by 12.
        if (!first && used + 1 + n > kWidth) {
            out += '\n';
            out.append(columns(head), ' ');
            used = columns(head);
            first = true;
        }
        if (!first) out += ' ', ++used;
        out += p;
        used += n;
        first = false;
    }
    out += '\n';
    return out;
}

std::string ArgumentParser::format_help() const {
    auto entry = [](std::string_view header, const std::optional<std::string>& help) {
        std::string out(kIndent, ' ');
        out += header;
        std::vector<std::string> lines;
        if (help) lines = fill(*help, kWidth - kHelpColumn);
        // Without a help text, or with one of white space only, the entry is just its header.
        if (lines.empty()) return out + '\n';
        std::size_t used = kIndent + columns(header);
        // At least two blanks must separate header and help. "--log FILE" ends at column 12 and is
        // padded to 24; a header of more than 20 columns stands on its own line with the help
        // below it.
        if (used + 2 <= kHelpColumn) {
            out.append(kHelpColumn - used, ' ');
        } else {
            out += '\n';
            out.append(kHelpColumn, ' ');
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) out.append(kHelpColumn, ' ');
            out += lines[i];
            out += '\n';
        }
        return out;
    };

    std::string out = format_usage();
    if (!description_.empty()) out += '\n' + indent_lines(description_, 0);
    for (std::size_t g = 0; g < groups_.size(); ++g) {
        out += '\n' + groups_[g].title + ":\n";
        // indent_lines already ends the last line, so the added line break leaves a blank line
        // between the description and the entries.
        if (!groups_[g].description.empty()) out += indent_lines(groups_[g].description, kIndent) + '\n';
        if (g == 0) out += entry("-h, --help", std::string("show this help message and exit"));
        for (const auto& o : options_)
            if (o.group == g) out += entry(invocation(o), o.help);
    }
    if (!epilog_.empty()) out += '\n' + indent_lines(epilog_, 0);
    return out;
}

ParseResult ArgumentParser::parse(const std::vector<std::string>& args) const {
    return parse(args, std::cout, std::cerr);
}

// The result carries 0 after help, 2 after a usage error, and no exit code when the options can be
// used. Arguments are handled strictly in order, so whichever comes first, a help request or a
// faulty option, decides the outcome.
ParseResult ArgumentParser::parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const {
    // getopt_long wants writable, null-terminated strings with the program name first. `argv` and
    // later optarg point into these copies, so `storage` must not change once the pointers are
    // taken.
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(prog_);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    std::vector<std::string> long_names;  // without "--"
    std::vector<option> longopts;
    long_names.reserve(options_.size() + 1);
    for (const auto& o : options_) long_names.push_back(o.name.substr(2));
    long_names.push_back("help");
    // Runs only after long_names is complete, because the table keeps pointers into its strings.
    // Option i gets the value 0x100 + i, which cannot collide with 'h' or with the codes 1, ':'
    // and '?'.
    for (std::size_t i = 0; i < options_.size(); ++i) {
        int has_arg = options_[i].kind == Kind::Switch ? no_argument : required_argument;
        longopts.push_back(option{long_names[i].c_str(), has_arg, nullptr, kFirstVal + static_cast<int>(i)});
    }
    longopts.push_back(option{long_names.back().c_str(), no_argument, nullptr, 'h'});
    longopts.push_back(option{nullptr, 0, nullptr, 0});

    auto name_of = [](std::string_view arg) {
        std::string_view name = arg.substr(2);
        return name.substr(0, name.find('='));
    };

    // Starting from the defaults means each option given simply overwrites its key, and the last
    // of several wins.
    ParsedOptions::Values values = defaults_;
    std::vector<std::string> extras;
    try {
        std::lock_guard lock(getopt_mutex());
        optind = 0;  // glibc: start afresh
        opterr = 0;
        // "-": non-options come back in order as value 1; ":": a missing value gives ':'.
        for (;;) {
            // optind is 0 only before the first call, which moves it to 1. Without this
            // adjustment, "-hx" as the first argument would leave optind at 1, differ from 0, and
            // pass for a plain "-h".
            const int before = optind == 0 ? 1 : optind;
            int c = getopt_long(argc, argv.data(), "-:h", longopts.data(), nullptr);
            if (c == -1) break;
            if (c == 1) {
                extras.emplace_back(optarg);
                continue;
            }
            // "-hx": getopt stays on the argument while letters follow, which would take "-hx" for help.
            if (c == 'h' && optind == before) {
                std::string rest = std::string(argv[optind]).substr(2);
                throw UsageError{"argument -h/--help: ignored explicit argument " + tf::quoted(rest)};
            }
            if (c == 'h') {
                out << format_help();
                out.flush();
                return ParseResult{0, {}};
            }
            if (c == ':') {
                // For a long option optopt holds the value from the table, so subtracting
                // kFirstVal gives its index in options_.
                std::string name = optopt >= kFirstVal ? options_[optopt - kFirstVal].name
                                                       : "-" + std::string(1, static_cast<char>(optopt));
                throw UsageError{"argument " + name + ": expected one argument"};
            }
            if (c == '?') {
                // A known option that takes no value was given one, as in "--dry-run=yes".
                // getopt_long has already moved past the word, so it stands at optind - 1.
                if (optopt >= kFirstVal) {
                    std::string_view arg = argv[optind - 1] ? argv[optind - 1] : "";
                    std::size_t eq = arg.find('=');
                    std::string value(eq == std::string_view::npos ? "" : arg.substr(eq + 1));
                    throw UsageError{"argument " + options_[optopt - kFirstVal].name + ": ignored explicit argument " +
                                     tf::quoted(value)};
                }
                std::string_view arg = optind >= 1 && optind <= argc ? argv[optind - 1] : "";
                if (optopt == 'h' && arg.rfind("--", 0) == 0) {  // "--help=value"
                    std::size_t eq = arg.find('=');
                    std::string value(eq == std::string_view::npos ? "" : arg.substr(eq + 1));
                    throw UsageError{"argument -h/--help: ignored explicit argument " + tf::quoted(value)};
                }
                if (optopt != 0)
                    throw UsageError{"unrecognized arguments: -" + std::string(1, static_cast<char>(optopt))};
                // With optopt at 0, the long name was either unknown or an ambiguous abbreviation.
                // Counting the names that begin with it tells the two apart: "--he" fits both
                // "--headless" and "--help".
                if (arg.rfind("--", 0) == 0) {
                    std::string_view name = name_of(arg);
                    std::vector<std::string> matches;
                    for (const auto& n : long_names)
                        if (n.rfind(name, 0) == 0) matches.push_back("--" + n);
                    if (matches.size() > 1)
                        throw UsageError{"ambiguous option: --" + std::string(name) + " could match " +
                                         join(matches, ", ")};
                    // Like a stray positional argument, an unknown long option is reported at the end,
                    // so a later "-h" still shows the help.
                    extras.emplace_back(arg);
                    continue;
                }
                throw UsageError{"unrecognized arguments: " + std::string(arg)};
            }
            const Option& o = options_.at(static_cast<std::size_t>(c - kFirstVal));
            switch (o.kind) {
                case Kind::Switch:
                    values.insert_or_assign(o.dest, o.constant);
                    break;
                case Kind::Text:
                    values.insert_or_assign(o.dest, std::string(optarg));
                    break;
                case Kind::Integer: {
                    int overflow = 0;
                    // A number that does not fit is refused like text that is no number, rather
                    // than stored cut short.
                    auto n = tf::parse_int(optarg, &overflow);
                    if (!n || overflow != 0)
                        throw UsageError{"argument " + o.name + ": invalid int value: " + tf::quoted(optarg)};
                    values.insert_or_assign(o.dest, static_cast<std::int64_t>(*n));
                    break;
                }
                case Kind::Choice: {
                    std::string v(optarg);
                    if (std::find(o.choices.begin(), o.choices.end(), v) == o.choices.end()) {
                        std::vector<std::string> quoted;
                        for (const auto& ch : o.choices) quoted.push_back(tf::quoted(ch));
                        throw UsageError{"argument " + o.name + ": invalid choice: " + tf::quoted(v) +
                                         " (choose from " + join(quoted, ", ") + ")"};
                    }
                    values.insert_or_assign(o.dest, std::move(v));
                    break;
                }
            }
        }
        for (int i = optind; i < argc; ++i) extras.emplace_back(argv[i]);  // after "--"
        // Checked only after the whole line was read, so all stray words appear in one message and
        // a faulty option value is reported ahead of them.
        if (!extras.empty()) throw UsageError{"unrecognized arguments: " + join(extras, " ")};
    } catch (const UsageError& e) {
        // By now the getopt lock has been released by the unwinding; only the caller's error
        // stream is written to.
        err << format_usage() << prog_ << ": error: " << e.message << '\n';
        err.flush();
        return ParseResult{2, {}};
    }
    return ParseResult{std::nullopt, ParsedOptions(std::move(values))};
}

// ---- The installer's parser -----------------------------------------------------------------------

std::vector<std::string> split_action(const ArgumentParser& p, const std::vector<std::string>& argv,
                                      std::vector<std::string>& positionals) {
    // Whether the option word `word` (no "=") takes the next word, read as getopt_long reads it: a whole
    // name wins over the longer names it begins; otherwise exactly one name may begin with it.
    auto takes_value = [&p](std::string_view word) {
        const ArgumentParser::Option* found = nullptr;
        // --help is not in options(), yet it counts as a candidate: it makes "--he" ambiguous, and
        // an ambiguous word takes no value.
        std::size_t matches = std::string_view("--help").starts_with(word) ? 1 : 0;
        for (const auto& o : p.options()) {
            if (o.name == word) return o.kind != ArgumentParser::Kind::Switch;
            if (std::string_view(o.name).starts_with(word)) {
                found = &o;
                ++matches;
            }
        }
        return matches == 1 && found != nullptr && found->kind != ArgumentParser::Kind::Switch;
    };
    std::vector<std::string> rest;
    bool options_done = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& word = argv[i];
        // After "--" every word is positional. A lone "-" and an empty word count as positional
        // too.
        if (options_done || word.size() < 2 || word.front() != '-') {
            positionals.push_back(word);
            continue;
        }
        if (word == "--") {
            options_done = true;
            continue;
        }
        rest.push_back(word);
        // The next word is taken even if it begins with "-", as getopt_long does. A word with "="
        // carries its value already. When nothing follows, the option stays last in the result and
        // parse reports the missing argument.
        if (word.size() > 2 && word.starts_with("--") && word.find('=') == std::string::npos && takes_value(word) &&
            i + 1 < argv.size())
            rest.push_back(argv[++i]);
    }
    return rest;
}

// Gives the message only, without usage or program name. The count is checked before the word
// itself, so {"foo", "bar"} complains about "bar" and not about the invalid "foo".
std::optional<std::string> action_problem(const std::vector<std::string>& actions) {
    if (actions.empty()) return "the following arguments are required: action";
    if (actions.size() > 1) return "unrecognized arguments: " + actions[1];
    if (actions[0] != "install" && actions[0] != "uninstall")
        return "argument action: invalid choice: '" + actions[0] + "' (choose from 'install', 'uninstall')";
    return std::nullopt;
}

ArgumentParser build_parser() {
    ArgumentParser parser(std::string(PROG), t("installer.cli.description"), windows_scripting());
    parser.add_switch("--headless", "headless", true, t("installer.cli.help_headless"));
    parser.add_text("--answers", "answers", t("installer.cli.help_answers"), "FILE");
    parser.add_switch("--dry-run", "dry_run", true, t("installer.cli.help_dry_run"));
    parser.add_text("--log", "log", t("installer.cli.help_log"), "FILE");
    // With these defaults both keys are present in the parsed values even when neither switch is
    // given.
    parser.set_default("headless", false);
    parser.set_default("dry_run", false);
    // Adds further options to the same parser; a name already registered above would make add
    // throw.
    add_arguments(parser);
    return parser;
}

}  // namespace orvane::install
