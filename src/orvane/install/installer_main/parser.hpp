#pragma once
// The installer's command line: a small option parser over glibc's getopt_long (unique-prefix
// abbreviation, ambiguity errors, "--opt=value" and values that start with "-"), with titled option
// groups, a usage line, a help text and the exit statuses of a command-line tool: 0 after the help,
// 2 after a usage error.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::install {

// The program name: the parser's name and the prefix of every line the entry writes on standard error.
inline constexpr std::string_view PROG = "orvane-installer";

// The help's closing text (catalogue text "installer.cli.windows_scripting"), looked up once.
const std::string& windows_scripting();

// One parsed value: a switch's flag, an integer option's number or a text option's text.
using OptionValue = std::variant<bool, std::int64_t, std::string>;

// The parsed options: one value per destination; a destination that nothing set is absent.
class ParsedOptions {
public:
    using Values = std::map<std::string, OptionValue, std::less<>>;

    ParsedOptions() = default;
    explicit ParsedOptions(Values values) : values_(std::move(values)) {}

    bool has(std::string_view dest) const { return values_.find(dest) != values_.end(); }
    // The value of a destination, or null when it is unset.
    const OptionValue* get(std::string_view dest) const;
    // A switch's value; false when unset.
    bool flag(std::string_view dest) const;
    // A text option's value; none when unset.
    std::optional<std::string> text(std::string_view dest) const;
    const Values& values() const noexcept { return values_; }

    ParsedOptions with(std::string dest, OptionValue value) const;

    friend bool operator==(const ParsedOptions&, const ParsedOptions&) = default;

private:
    Values values_;
};

// What a parse gives: the options, or the status with which the parser stopped the run (the help or
// the usage error is already written then).
struct ParseResult {
    std::optional<int> exit_status;
    ParsedOptions options;

    bool stopped() const noexcept { return exit_status.has_value(); }
};

class ArgumentParser {
public:
    enum class Kind { Switch, Text, Integer, Choice };

    struct Option {
        std::string name;  // with its leading "--"
        std::string dest;
        Kind kind = Kind::Switch;
        bool constant = true;  // the value a switch stores
        std::string metavar;   // shown after a value option's name
        std::vector<std::string> choices;
        std::optional<std::string> help;  // none: listed without a description
        std::size_t group = 0;
    };

    struct Group {
        std::string title;
        std::string description;  // printed as it stands, indented with the group
    };

    // The general options group (index 0) holds the parser's own "-h" / "--help".
    ArgumentParser(std::string prog, std::string description, std::string epilog);

    // A titled group of its own, listed after the groups added before it. Gives its index.
    std::size_t add_group(std::string title, std::string description);

    // A switch that stores `value` in `dest` when given.
    void add_switch(std::string name, std::string dest, bool value, std::optional<std::string> help,
                    std::size_t group = 0);
    // An option that takes a text; `metavar` defaults to the destination in upper case.
    void add_text(std::string name, std::string dest, std::optional<std::string> help, std::string metavar = {},
                  std::size_t group = 0);
    // An option that takes a whole number.
    void add_integer(std::string name, std::string dest, std::optional<std::string> help, std::string metavar = {},
                     std::size_t group = 0);
    // An option that takes one of a fixed list of texts.
    void add_choice(std::string name, std::string dest, std::vector<std::string> choices,
                    std::optional<std::string> help, std::size_t group = 0);

    // The value a destination has when none of its options is given (otherwise it stays unset).
    void set_default(std::string dest, OptionValue value);

    const std::string& prog() const noexcept { return prog_; }
    const std::vector<Option>& options() const noexcept { return options_; }
    const std::vector<Group>& groups() const noexcept { return groups_; }

    std::string format_usage() const;
    std::string format_help() const;

    // Parses the arguments (without the program name). "-h" / "--help" writes the help on `out` and
    // stops with 0; a usage error writes the usage and "<prog>: error: <reason>" on `err` and stops
    // with 2. Parsing is serialised: getopt_long keeps global state.
    ParseResult parse(const std::vector<std::string>& args) const;
    ParseResult parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) const;

private:
    void add(Option option);

    std::string prog_;
    std::string description_;
    std::string epilog_;
    std::vector<Group> groups_;
    std::vector<Option> options_;
    ParsedOptions::Values defaults_;
};

// Takes the positional words out of `argv` before `p` parses the options (a command whose positional
// action may stand between them): gives the option words in order and appends the others to `positionals`.
// Words after "--" are positional. A value option's word (its whole name, or a prefix that names only
// it, as the parser reads it) without "=" takes the next word as its value; a prefix that names several
// options takes none and is left to the parser, which refuses it as ambiguous.
std::vector<std::string> split_action(const ArgumentParser& p, const std::vector<std::string>& argv,
                                      std::vector<std::string>& positionals);

// Why the positional words split_action gave are not exactly one action of "install" and "uninstall", in
// the words of a usage error after "<prog>: error: "; none when they are.
std::optional<std::string> action_problem(const std::vector<std::string>& actions);

// The installer's parser: its own four options ("--headless", "--answers", "--dry-run", "--log") and
// the answer options of add_arguments. Built afresh on each call, with every text looked up now.
ArgumentParser build_parser();

}  // namespace orvane::install

// The parser belongs to the installer entry; the answers module needs its types, so they live one level
// up and are named here too.
namespace orvane::install::installer_main {
using orvane::install::action_problem;
using orvane::install::ArgumentParser;
using orvane::install::build_parser;
using orvane::install::OptionValue;
using orvane::install::ParsedOptions;
using orvane::install::ParseResult;
using orvane::install::PROG;
using orvane::install::split_action;
using orvane::install::windows_scripting;
}  // namespace orvane::install::installer_main
