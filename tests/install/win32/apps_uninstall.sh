#!/bin/sh
# An install under Wine into a program folder named outside ASCII, then its uninstall as the installed-apps
# list starts it:
#   apps_uninstall.sh WINE PROGRAM TEXTS WINEPREFIX
# 1. started without administrator rights by Jörg, whose re-run is an administrator's (Wine's own
#    USERNAME), it installs into "C:\Program Files\Орвейн & Jörg" with Jörg as the operator;
# 2. the registered command names the folder, and its words are the ones the apps list's start splits;
# 3. that command as an earlier version wrote it (no --install-dir), started from a copy in a folder with
#    no install, ends with 2, names both folders and deletes nothing;
# 4. the registered command itself, from the kept copy: the install goes, and the machine-wide entries
#    with it; the kept copy's folder is left to the clean-up at the next sign-in.
set -u
wine=$1 program=$2 texts=$3 prefix=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-apps-XXXXXX") || exit 1
folder='C:\Program Files\Орвейн & Jörg'
local_folder="$prefix/drive_c/Program Files/Орвейн & Jörg"
elsewhere="$prefix/drive_c/elsewhere"
cleanup() {
    [ -n "${KEEP:-}" ] && return
    rm -rf "$work" "$local_folder" "$elsewhere" "$prefix/drive_c/ProgramData/Ж"
    "$wine" sc delete Orvane >/dev/null 2>&1
    "$wine" reg delete 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Orvane' /f >/dev/null 2>&1
    "$wine" reg delete 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce' /v OrvaneCleanup /f >/dev/null 2>&1
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
win() { printf 'Z:%s' "$1" | tr / '\\'; }
export LC_ALL=C.UTF-8
cleanup
mkdir -p "$work"

downloads="$work/Downloads José"
mkdir -p "$downloads" "$work/machine" "$work/payload/runtime" || fail "cannot make the folders"
cp "$program" "$downloads/orvane-installer.exe"
cp -r "$texts" "$downloads/text"
printf 'MZ' > "$work/payload/orvane-core.exe"
printf 'MZ' > "$work/payload/runtime/pythonw.exe"
printf 'MZ' > "$work/machine/winsw.exe"
export ORVANE_TEST_MACHINE="$(win "$work/machine")"
m="$work/machine"
show() { echo "--- $1:"; cat "$m/$1"; }

# 1. The install, started without rights by Jörg.
admin=$("$wine" cmd /c echo %USERNAME% | tr -d '\r')
[ -n "$admin" ] && [ "$admin" != 'Jörg' ] || fail "Wine's own account is not another one: '$admin'"
(cd "$downloads" && ORVANE_TEST_STARTED_BY='Jörg' ORVANE_TEST_UNELEVATED=1 "$wine" ./orvane-installer.exe --headless \
    --accept-licence --install-dir "$folder" --data-dir 'C:\ProgramData\Ж' --payload "$(win "$work/payload")" \
    --no-tray --no-start --no-w32time --log "$(win "$work/install.log")" > "$work/1.out" 2>&1)
rc=$?
cat "$work/1.out"
[ "$rc" -eq 0 ] || { cat "$work/install.log"; fail "the install ended with $rc"; }
[ -f "$local_folder/install.json" ] || fail "no install in $local_folder"
[ -f "$local_folder/uninstall/orvane-installer.exe" ] || fail "no kept copy"
show net.txt
grep -qxF 'localgroup|Orvane Operators|Jörg|/add' "$m/net.txt" || fail "Jörg, who started the installer, is no operator"
[ "$(grep -c '/add$' "$m/net.txt")" -eq 1 ] || fail "another account than Jörg became an operator"
"$wine" "$downloads/orvane-installer.exe" --test-registered
show registered.txt
cp "$m/registered.txt" "$work/installed.txt"
grep -qxF "entry=$folder" "$m/registered.txt" || fail "no entry in the installed apps for the folder"
grep -qF "service=\"$folder\\service\\OrvaneService.exe\"" "$m/registered.txt" || fail "no service"
[ "$(grep -c '^task=' "$m/registered.txt")" -ge 2 ] || fail "no tasks"

# The program finds its texts beside itself; the single file carries them.
cp -r "$texts" "$local_folder/uninstall/text"

# 3. The command as an earlier version registered it, from a copy in a folder with no install.
mkdir -p "$elsewhere/uninstall"
cp "$local_folder/uninstall/orvane-installer.exe" "$elsewhere/uninstall/orvane-installer.exe"
cp -r "$texts" "$elsewhere/uninstall/text"
before=$(cd "$prefix/drive_c" && find "Program Files/Орвейн & Jörg" ProgramData/Ж | sort)
"$wine" "$downloads/orvane-installer.exe" --test-apps-list --old-form --program 'C:\elsewhere\uninstall\orvane-installer.exe' \
    > "$work/3.out" 2>&1
rc=$?
cat "$work/3.out"
show uninstall-string.txt
# 2. The registered command and its words.
[ "$(sed -n 1p "$m/uninstall-string.txt")" = "\"$folder\\uninstall\\orvane-installer.exe\" --action uninstall --install-dir \"$folder\"" ] ||
    fail "the registered command is not the one expected"
[ "$(sed -n 2,6p "$m/uninstall-string.txt")" = "$(printf '%s\n' "$folder\\uninstall\\orvane-installer.exe" --action uninstall --install-dir "$folder")" ] ||
    fail "the registered command does not split into the kept copy, the action and the folder"
[ "$rc" -eq 2 ] || fail "the uninstall from a copy in a folder with no install ended with $rc, not 2"
grep -qF 'There is no Orvane installation in C:\elsewhere' "$work/3.out" || fail "the refusal does not name the folder"
grep -qF "Orvane is installed in $folder" "$work/3.out" || fail "the refusal does not name the install"
grep -qF -- '--install-dir' "$work/3.out" || fail "the refusal does not say how to name the folder"
"$wine" "$downloads/orvane-installer.exe" --test-registered
cmp -s "$m/registered.txt" "$work/installed.txt" || { show registered.txt; fail "the refused uninstall changed the machine"; }
after=$(cd "$prefix/drive_c" && find "Program Files/Орвейн & Jörg" ProgramData/Ж | sort)
[ "$before" = "$after" ] || fail "the refused uninstall changed files"

# 4. The registered command, as the apps list starts it, from the kept copy.
"$wine" "$downloads/orvane-installer.exe" --test-apps-list > "$work/4.out" 2>&1
rc=$?
cat "$work/4.out"
[ "$rc" -eq 0 ] || fail "the uninstall from the apps list ended with $rc"
"$wine" "$downloads/orvane-installer.exe" --test-registered
show registered.txt
for what in entry run aumid service; do
    grep -qxF "$what=(none)" "$m/registered.txt" || fail "$what is still registered"
done
grep -q '^task=' "$m/registered.txt" && fail "a task is still there"
grep -q '^firewall=' "$m/registered.txt" && fail "the firewall rule is still there"
grep -qF "cleanup=cmd /c rmdir /s /q \"$folder\\uninstall\" & rmdir \"$folder\"" "$m/registered.txt" ||
    fail "no clean-up of the program folder at the next sign-in"
[ -e "$local_folder/app" ] && fail "the program files are still there"
[ -e "$local_folder/install.json" ] && fail "the manifest is still there"
[ -f "$local_folder/uninstall/orvane-installer.exe" ] || fail "the running kept copy was deleted"
[ -d "$prefix/drive_c/ProgramData/Ж" ] || fail "the data went without --remove-data"
echo "PASS"
