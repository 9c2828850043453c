#include "orvane/install/routine/wrapper.hpp"

#include <vector>

#include "orvane/platform/quoting.hpp"
#include "orvane/text/text.hpp"

namespace orvane::install::routine {

namespace fs = std::filesystem;

using platform::refuse_line_breaks;
using platform::shell_single;

namespace {

// A catalogue text whose fields the script fills in when it runs: `fields` maps each field to the shell
// word that gives its value ("$orvane_at"). Gives the words of a printf '%s' that writes the text.
std::string printf_words(std::string_view key, const std::vector<std::pair<std::string, std::string>>& fields) {
    // Each field is rendered as a mark no catalogue text holds, then the text is cut at the marks.
    text::Fields marked;
    for (std::size_t i = 0; i < fields.size(); ++i)
        marked.emplace_back(fields[i].first, std::string("\x01") + char('A' + i) + "\x02");
    const std::string text = t(key, marked);
    refuse_line_breaks(text, "the message");
    std::string out = "printf '%s'";
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t mark = text.find('\x01', at);
        const std::size_t end = mark == std::string::npos ? text.size() : mark;
        if (end > at) out += " " + shell_single(text.substr(at, end - at));
        if (mark == std::string::npos) break;
        out += " \"" + fields.at(static_cast<std::size_t>(text.at(mark + 1) - 'A')).second + "\"";
        at = mark + 3;
    }
    return out;
}

// The shell functions that judge a program before root's command starts it, as the installer judges the
// program folder (untrusted_folder): every folder the path's lookup enters from the root down, every link
// it reads and the program itself must be root's, and writable by nobody else unless it is a sticky
// folder. A refusal names what fails, its owner and the command that mends it, and ends the script with 2.
std::string trust_functions(uid_t owner) {
    const std::string uid = std::to_string(owner);
    const std::string message =
        printf_words("installer.routine.untrusted_program",
                     {{"program", "$orvane_program"}, {"reason", "$orvane_reason"}, {"mend", "$orvane_mend"}});
    std::string s;
    s += "orvane_refuse() {\n";
    // The name as a word of a command line, quoted as the installer quotes one (shell_word).
    s += "  case $1 in\n";
    s += "    *[!A-Za-z0-9_@%+=:,./-]*)\n";
    s += "      orvane_mend=$(printf '%s\\n' \"$1\" | command -p sed \"s/'/'\\\"'\\\"'/g\")\n";
    s += "      orvane_mend=\"'$orvane_mend'\" ;;\n";
    s += "    *) orvane_mend=$1 ;;\n";
    s += "  esac\n";
    s += "  case $2 in\n";
    s += "    owner)\n";
    s += "      set -- \"$1\" \"$2\" \"$3\" $(LC_ALL=C command -p ls -ld -- \"$1\" 2>/dev/null)\n";
    s += "      if [ \"${6:-$3}\" = \"$3\" ]; then\n";
    s += "        orvane_owner=" +
         printf_words("installer.routine.folder_doubt.owner_id", {{"uid", "$3"}}).insert(0, "$(").append(")") + "\n";
    s += "      else\n";
    s += "        orvane_owner=\"$6 ($3)\"\n";
    s += "      fi\n";
    s += "      orvane_reason=$(" +
         printf_words("installer.routine.folder_doubt.owner", {{"folder", "$1"}, {"owner", "$orvane_owner"}}) + ")\n";
    s += "      case $4 in\n";
    s += "        l*) orvane_command=\"chown -h root:root $orvane_mend\" ;;\n";
    s += "        d????????[tT]*) orvane_command=\"chown root:root $orvane_mend\" ;;\n";
    s +=
        "        ?????w* | ????????w*) orvane_command=\"chown root:root $orvane_mend && chmod go-w $orvane_mend\" ;;\n";
    s += "        *) orvane_command=\"chown root:root $orvane_mend\" ;;\n";
    s += "      esac ;;\n";
    s += "    writable)\n";
    s += "      orvane_reason=$(" + printf_words("installer.routine.folder_doubt.writable", {{"folder", "$1"}}) + ")\n";
    s += "      orvane_command=\"chmod go-w $orvane_mend\" ;;\n";
    s += "    *)\n";
    s += "      orvane_reason=$(" + printf_words("installer.routine.folder_doubt.unreadable", {{"folder", "$1"}}) +
         ") ;;\n";
    s += "  esac\n";
    s += "  if [ \"$2\" = unreadable ]; then\n";
    s += "    orvane_mend=$(" + printf_words("installer.routine.folder_mend.unreadable", {{"folder", "$1"}}) + ")\n";
    s += "  else\n";
    s += "    orvane_mend=$(" +
         printf_words("installer.routine.folder_mend.command", {{"command", "$orvane_command"}}) + ")\n";
    s += "  fi\n";
    s += "  " + message + " >&2\n";
    s += "  echo >&2\n";
    s += "  exit 2\n";
    s += "}\n";
    // One name: its status without following a link; 1 when nothing is there.
    s += "orvane_judge() {\n";
    s += "  orvane_line=$(LC_ALL=C command -p ls -ldn -- \"$1\" 2>/dev/null) || {\n";
    s += "    [ -e \"$1\" ] || [ -h \"$1\" ] || return 1\n";
    s += "    orvane_refuse \"$1\" unreadable\n";
    s += "  }\n";
    s += "  set -- \"$1\" $orvane_line\n";
    s += "  orvane_mode=$2\n";
    s += "  case $4 in\n";
    s += std::string("    ") + (owner == 0 ? "0" : "0 | " + uid) + ") ;;\n";
    s += "    *) orvane_refuse \"$1\" owner \"$4\" ;;\n";
    s += "  esac\n";
    s += "  case $orvane_mode in\n";
    s += "    l* | d????????[tT]*) ;;\n";
    s += "    ?????w* | ????????w*) orvane_refuse \"$1\" writable ;;\n";
    s += "  esac\n";
    s += "  return 0\n";
    s += "}\n";
    // The walk a path lookup makes; links followed as the system follows them.
    s += "orvane_trusted() {\n";
    s += "  set -f\n";
    s += "  orvane_program=$1 orvane_rest=$1 orvane_at= orvane_links=0\n";
    s += "  orvane_judge / || return 0\n";
    s += "  while [ -n \"$orvane_rest\" ]; do\n";
    s += "    orvane_part=${orvane_rest%%/*}\n";
    s += "    case $orvane_rest in */*) orvane_rest=${orvane_rest#*/} ;; *) orvane_rest= ;; esac\n";
    s += "    case $orvane_part in '' | .) continue ;; ..) orvane_at=${orvane_at%/*}; continue ;; esac\n";
    s += "    orvane_next=$orvane_at/$orvane_part\n";
    s += "    orvane_judge \"$orvane_next\" || return 0\n";
    s += "    case $orvane_mode in\n";
    s += "      l*)\n";
    s += "        orvane_links=$((orvane_links + 1))\n";
    s += "        [ \"$orvane_links\" -le 40 ] || return 0\n";
    s += "        orvane_target=$(command -p readlink -- \"$orvane_next\") || orvane_refuse \"$orvane_next\" "
         "unreadable\n";
    s += "        case $orvane_target in /*) orvane_at= ;; esac\n";
    s += "        orvane_rest=$orvane_target/$orvane_rest ;;\n";
    s += "      d*) orvane_at=$orvane_next ;;\n";
    s += "      *) return 0 ;;\n";
    s += "    esac\n";
    s += "  done\n";
    s += "}\n";
    return s;
}

}  // namespace

std::string wrapper_script(const fs::path& app_exe, const std::optional<fs::path>& installer,
                           const std::optional<fs::path>& install_dir, std::optional<uid_t> owner) {
    std::string exe = app_exe.string();
    refuse_line_breaks(exe, "the app path");
    std::string out = "#!/bin/sh\n";
    if (owner) out += trust_functions(*owner);
    out += "if [ \"$1\" = \"uninstall\" ]; then\n  shift\n";
    if (installer) {
        std::string inst = installer->string();
        refuse_line_breaks(inst, "the installer path");
        std::string folder;
        if (install_dir) {
            folder = install_dir->string();
            refuse_line_breaks(folder, "the program folder");
            folder = " --install-dir " + shell_single(folder);
        }
        if (owner) out += "  orvane_trusted " + shell_single(inst) + "\n";
        out += "  exec " + shell_single(inst) + " --action uninstall" + folder + " \"$@\"\n";
    } else {
        std::string msg = t("installer.routine.uninstaller_not_kept");
        refuse_line_breaks(msg, "the message");
        out += "  echo " + shell_single(msg) + " >&2; exit 1\n";
    }
    out += "fi\n";
    // Root's own command runs the installed program only as root's alone too.
    if (owner) out += "[ \"$(command -p id -u)\" != 0 ] || orvane_trusted " + shell_single(exe) + "\n";
    out += "exec " + shell_single(exe) + " \"$@\"\n";
    return out;
}

}  // namespace orvane::install::routine
