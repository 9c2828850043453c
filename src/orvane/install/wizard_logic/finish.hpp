#pragma once
// The texts at the end of a run: the roll-back question after a failed step, and the finish page's heading
// and lines (outcome, web address, where the program opens, and after a failure the last error and the log).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvane/install/answers.hpp"
#include "orvane/platform/platform.hpp"

namespace orvane::install::wizard_logic {

// A finish line that is a web address: shown clickable, with a button that copies it.
struct Link {
    std::string url;
    friend bool operator==(const Link&, const Link&) = default;
};

// One finish line: a text or a web address.
using FinishLine = std::variant<std::string, Link>;

struct FinishPage {
    std::string heading;
    std::vector<FinishLine> lines;
    friend bool operator==(const FinishPage&, const FinishPage&) = default;
};

// The host name of the finish page's web address.
inline constexpr std::string_view LOOPBACK_HOST = "localhost";

// The sign-in line of a finished install; looked up once.
const std::string& sign_in_line();

// What the finish page knows beyond the answers, the exit code and the log path; none where unknown.
struct FinishFacts {
    std::optional<std::string> last_error = std::nullopt;  // the log's last error line
    std::optional<bool> browser = std::nullopt;            // whether the web page was opened for the person
    std::optional<std::string> platform = std::nullopt;    // "win32", "darwin", else Linux; none: the running system
    std::optional<std::filesystem::path> data_dir = std::nullopt;  // the data folder of the run
    std::optional<bool> ready = std::nullopt;                      // whether the web service answered within its wait
    std::optional<std::string> note = std::nullopt;                // the log's roll-back note
    std::optional<bool> kept_uninstaller = std::nullopt;           // whether a copy was kept to uninstall from
    std::optional<bool> data_removed = std::nullopt;  // whether the uninstall found a data folder and deleted it
};

// The roll-back question for the failed step of a run.
std::string failure_question(std::string_view action, std::string_view step, std::string_view error);

// The finish page of a run that ended with `code`.
FinishPage finish_lines(const Answers& a, int code, const std::filesystem::path& log_path,
                        const FinishFacts& facts = {});

// The lines after a removal: what happened to the data, and on keeping it how to delete it later.
// `data_removed` false: asked to delete the data, the uninstall found none.
std::vector<std::string> uninstall_lines(const Answers& a, const std::optional<std::filesystem::path>& data_dir,
                                         platform::Platform on, std::optional<bool> data_removed = std::nullopt);

// The sentence on how to open the web page again.
std::string reopen_line(const Answers& a, platform::Platform on);

// Where on the desktop the program opens: the menu, then the tray icon unless the tray is off.
std::vector<std::string> open_places(const Answers& a, platform::Platform on);

namespace detail {

// The text trimmed, its first character in upper case and a full stop added unless it ends in ".", "!" or
// "?"; empty stays empty.
std::string as_sentence(std::string_view text);

}  // namespace detail

}  // namespace orvane::install::wizard_logic
