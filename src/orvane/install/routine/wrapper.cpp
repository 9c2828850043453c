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

// The shell functions that judge a program before root's command starts it, as the installer judges a
// program it starts (untrusted_program_problem): every folder the path's lookup enters from the root down,
// every link it reads and the program itself must be there, be root's, and be writable by nobody else
// unless it is a sticky folder. A refusal names what fails, its owner and what mends it, and ends the
// script with 2. The walk enters each folder it judges and judges the one it then holds, so a folder
// swapped in between is caught, and the program is started through the descriptor that was judged.
std::string trust_functions(uid_t owner) {
    const std::string uid = std::to_string(owner);
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"program", "$orvane_program"}, {"reason", "$orvane_reason"}, {"mend", "$orvane_mend"}};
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
    s += "    missing)\n";
    s += "      orvane_reason=$(" + printf_words("installer.routine.folder_doubt.missing", {{"folder", "$1"}}) + ")\n";
    s += "      orvane_mend=$(" + printf_words("installer.routine.folder_mend.missing", {}) + ")\n";
    s += "      " + printf_words("installer.routine.missing_program", fields) + " >&2\n";
    s += "      echo >&2\n";
    s += "      exit 2 ;;\n";
    s += "    changed)\n";
    s += "      orvane_reason=$(" + printf_words("installer.routine.folder_doubt.changed", {{"folder", "$1"}}) +
         ") ;;\n";
    s += "    *)\n";
    s += "      orvane_reason=$(" + printf_words("installer.routine.folder_doubt.unreadable", {{"folder", "$1"}}) +
         ") ;;\n";
    s += "  esac\n";
    s += "  case $2 in\n";
    s += "    unreadable) orvane_mend=$(" +
         printf_words("installer.routine.folder_mend.unreadable", {{"folder", "$1"}}) + ") ;;\n";
    s += "    changed) orvane_mend=$(" + printf_words("installer.routine.folder_mend.changed", {{"folder", "$1"}}) +
         ") ;;\n";
    s += "    *) orvane_mend=$(" +
         printf_words("installer.routine.folder_mend.command", {{"command", "$orvane_command"}}) + ") ;;\n";
    s += "  esac\n";
    s += "  " + printf_words("installer.routine.untrusted_program", fields) + " >&2\n";
    s += "  echo >&2\n";
    s += "  exit 2\n";
    s += "}\n";
    // The refusal of a name ($1, shown as $2) that could not be used: not there, or not to be inspected.
    s += "orvane_failed() {\n";
    s += "  [ -e \"$1\" ] || [ -h \"$1\" ] || orvane_refuse \"$2\" missing\n";
    s += "  orvane_refuse \"$2\" unreadable\n";
    s += "}\n";
    // One name ($2, in the folder the shell holds; `ls` options in $1), shown as $3: its status without
    // following a link (the held program's, with -L). Sets orvane_ino and orvane_mode.
    s += "orvane_judge() {\n";
    s += "  orvane_line=$(LC_ALL=C command -p ls \"$1\" -- \"$2\" 2>/dev/null) || orvane_failed \"$2\" \"$3\"\n";
    s += "  set -- \"$3\" $orvane_line\n";
    s += "  orvane_ino=$2 orvane_mode=$3\n";
    s += "  case $5 in\n";
    s += std::string("    ") + (owner == 0 ? "0" : "0 | " + uid) + ") ;;\n";
    s += "    *) orvane_refuse \"$1\" owner \"$5\" ;;\n";
    s += "  esac\n";
    s += "  case $orvane_mode in\n";
    s += "    l* | d????????[tT]*) ;;\n";
    s += "    ?????w* | ????????w*) orvane_refuse \"$1\" writable ;;\n";
    s += "  esac\n";
    s += "}\n";
    // Enters the folder $1 (in the held one), shown as $2, and judges the folder it then holds: the one
    // judged by name, or the walk is refused.
    s += "orvane_enter() {\n";
    s += "  orvane_seen=$orvane_ino\n";
    s += "  cd -P -- \"$1\" 2>/dev/null || orvane_failed \"$1\" \"$2\"\n";
    s += "  orvane_judge -ldin . \"$2\"\n";
    s += "  [ \"$orvane_ino\" = \"$orvane_seen\" ] || orvane_refuse \"$2\" changed\n";
    s += "}\n";
    // The walk a path lookup makes, links followed as the system follows them, each folder held as it is
    // judged. Ends with the program open as descriptor 9 (0), or where the system will refuse the path
    // itself (1: a link loop, a file in the way, a folder at the program's name).
    s += "orvane_walk() {\n";
    s += "  orvane_rest=$1 orvane_at= orvane_links=0\n";
    s += "  cd -P / 2>/dev/null || orvane_refuse / unreadable\n";
    s += "  orvane_judge -ldin . /\n";
    s += "  while [ -n \"$orvane_rest\" ]; do\n";
    s += "    orvane_part=${orvane_rest%%/*}\n";
    s += "    case $orvane_rest in */*) orvane_rest=${orvane_rest#*/} ;; *) orvane_rest= ;; esac\n";
    s += "    case $orvane_part in '' | .) continue ;; esac\n";
    s += "    if [ \"$orvane_part\" = .. ]; then\n";
    s += "      orvane_at=${orvane_at%/*}\n";
    s += "      orvane_judge -ldin .. \"${orvane_at:-/}\"\n";
    s += "      orvane_enter .. \"${orvane_at:-/}\"\n";
    s += "      continue\n";
    s += "    fi\n";
    s += "    orvane_next=$orvane_at/$orvane_part\n";
    s += "    orvane_judge -ldin \"./$orvane_part\" \"$orvane_next\"\n";
    s += "    case $orvane_mode in\n";
    s += "      l*)\n";
    s += "        orvane_links=$((orvane_links + 1))\n";
    s += "        [ \"$orvane_links\" -le 40 ] || return 1\n";
    s += "        orvane_target=$(command -p readlink -- \"./$orvane_part\") ||\n";
    s += "          orvane_failed \"./$orvane_part\" \"$orvane_next\"\n";
    s += "        case $orvane_target in\n";
    s += "          /*) orvane_at=\n";
    s += "              orvane_judge -ldin / /\n";
    s += "              orvane_enter / / ;;\n";
    s += "        esac\n";
    s += "        orvane_rest=$orvane_target/$orvane_rest ;;\n";
    s += "      d*)\n";
    s += "        orvane_enter \"./$orvane_part\" \"$orvane_next\"\n";
    s += "        orvane_at=$orvane_next ;;\n";
    s += "      -*)\n";
    s += "        [ -z \"$orvane_rest\" ] || return 1\n";
    s += "        orvane_seen=$orvane_ino\n";
    s += "        { command exec 9<\"./$orvane_part\"; } 2>/dev/null || orvane_failed \"./$orvane_part\" "
         "\"$orvane_next\"\n";
    // Without /proc the program can only be started by its name, judged as it is.
    s += "        [ -e /proc/self/fd/9 ] || return 1\n";
    s += "        orvane_judge -ldinL /proc/self/fd/9 \"$orvane_next\"\n";
    s += "        [ \"$orvane_ino\" = \"$orvane_seen\" ] || orvane_refuse \"$orvane_next\" changed\n";
    s += "        return 0 ;;\n";
    s += "      *) return 1 ;;\n";
    s += "    esac\n";
    s += "  done\n";
    s += "  return 1\n";
    s += "}\n";
    // Starts the program $1 with the other arguments once it is judged, through the judged descriptor,
    // from the folder the command was given in.
    s += "orvane_start() {\n";
    s += "  set -f\n";
    s += "  orvane_program=$1 orvane_pwd=$PWD orvane_oldpwd=${OLDPWD-} orvane_had_old=${OLDPWD+1}\n";
    s += "  if { command exec 8<.; } 2>/dev/null; then orvane_back=/proc/self/fd/8; else orvane_back=$PWD; fi\n";
    s += "  orvane_walk \"$1\"\n";
    s += "  orvane_held=$?\n";
    s += "  cd -P -- \"$orvane_back\" 2>/dev/null || cd -P -- \"$orvane_pwd\" 2>/dev/null || :\n";
    s += "  exec 8<&-\n";
    s += "  PWD=$orvane_pwd\n";
    s += "  if [ -n \"$orvane_had_old\" ]; then OLDPWD=$orvane_oldpwd; else unset OLDPWD; fi\n";
    s += "  set +f\n";
    s += "  shift\n";
    s += "  [ \"$orvane_held\" != 0 ] || exec /proc/self/fd/9 \"$@\"\n";
    s += "  exec \"$orvane_program\" \"$@\"\n";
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
        out += std::string("  ") + (owner ? "orvane_start" : "exec") + " " + shell_single(inst) +
               " --action uninstall" + folder + " \"$@\"\n";
    } else {
        std::string msg = t("installer.routine.uninstaller_not_kept");
        refuse_line_breaks(msg, "the message");
        out += "  echo " + shell_single(msg) + " >&2; exit 1\n";
    }
    out += "fi\n";
    // Root's own command runs the installed program only as root's alone too.
    if (owner) out += "[ \"$(command -p id -u)\" != 0 ] || orvane_start " + shell_single(exe) + " \"$@\"\n";
    out += "exec " + shell_single(exe) + " \"$@\"\n";
    return out;
}

}  // namespace orvane::install::routine
