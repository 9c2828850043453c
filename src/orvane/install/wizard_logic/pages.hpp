#pragma once
// What the setup wizard walks through and what it hands to the plan executor: the pages of a run, the
// heading of an action, the check of the two folder fields, the question asked on leaving, and the answers
// built from the form. No state, no files touched, nothing shown.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvane/install/answers.hpp"

namespace orvane::install::wizard_logic {

// What quit_prompt answers while the plan runs; the window's cancel handler compares against it.
inline constexpr std::string_view BUSY = "busy";

// The page names, in the order in which they can appear.
inline constexpr std::string_view PAGES[] = {"welcome", "licence", "folders",  "options",
                                             "sharing", "summary", "progress", "finish"};

// One field of the window's form: unset, a switch state or a field text.
using FormValue = std::variant<std::monostate, bool, std::string>;
// The window's form: field name -> current value. Names build_answers does not know are ignored.
using Form = std::map<std::string, FormValue, std::less<>>;

// The home folder of an account name; the empty name is the person who started the installer (not the
// elevated account). None when there is no such account.
using HomeLookup = std::function<std::optional<std::filesystem::path>(const std::string& user)>;

// The real lookup behind an empty HomeLookup: the invoking user from the elevation's hand-over, else the
// account running us; a named account through the password database.
std::optional<std::filesystem::path> invoking_home(const std::string& user);

// How the folder fields are read: Windows or POSIX rules, and where "~" leads on POSIX.
struct FolderRules {
    bool windows = false;
    HomeLookup home;  // empty: invoking_home
};

// The pages of a run for an action and whether an installation was found.
std::vector<std::string> page_list(std::string_view action, bool found_install);

// The heading of an action; KeyError for anything but the four actions.
std::string heading(std::string_view action);

// The field text as the run uses it: stripped, and on POSIX a leading "~" or "~name" replaced by that
// account's home folder (unchanged when there is no such account).
std::string expanded_folder(std::string_view text, const FolderRules& rules = {});

// The first fault of the two folder fields: (field key "install_dir" or "data_dir", message), or none.
std::optional<std::pair<std::string, std::string>> folder_error(std::string_view install, std::string_view data,
                                                                bool windows = false, const HomeLookup& home = {});

// BUSY on the progress page, none on the finish page, else the question to ask; KeyError for an unknown
// action.
std::optional<std::string> quit_prompt(std::string_view page, std::string_view action);

// Truth of a form value: unset and the empty text are false.
bool truth(const FormValue& v);

// `base` with the form's choices applied and consent_by "installer-wizard"; `base` is not altered. A blank
// folder keeps the base's folder; a given one is used as expanded_folder gives it.
Answers build_answers(const Form& form, const Answers& base, const FolderRules& rules = {});

}  // namespace orvane::install::wizard_logic
