#!/bin/sh
# One Orvane install per machine, under Wine with the installer's entry as a Windows program:
#   one_install.sh WINE PROGRAM TEXTS WINEPREFIX
# 1. an install into "C:\Orvane Eins"; a second one into another folder ends with 2, names the commands
#    that upgrade or remove the first, and changes nothing;
# 2. an earlier version's folder left beside it without an entry ("C:\Orvane Alt", holding a manifest and
#    its kept copy) is uninstalled with --remove-data from its kept copy: the service and the data folder
#    the registered install uses stay, with a line saying why, and its clean-up at the next sign-in is
#    kept by a repair of the registered install;
# 3. an empty drive (D:, mapped to an empty folder, whose root lists no entries at all) as the data folder
#    and as the program folder installs, or is refused with a message of the installer's own.
set -u
wine=$1 program=$2 texts=$3 prefix=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-one-XXXXXX") || exit 1
first='C:\Orvane Eins' second='C:\Orvane Zwei' earlier='C:\Orvane Alt'
c="$prefix/drive_c"
cleanup() {
    [ -n "${KEEP:-}" ] && return
    rm -rf "$work" "$c/Orvane Eins" "$c/Orvane Zwei" "$c/Orvane Alt" "$c/ProgramData/Orvane" "$c/ProgramData/OrvaneSetup"
    rm -f "$prefix/dosdevices/d:"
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

downloads="$work/Downloads"
mkdir -p "$downloads" "$work/machine" "$work/payload/runtime" || fail "cannot make the folders"
cp "$program" "$downloads/orvane-installer.exe"
cp -r "$texts" "$downloads/text"
printf 'MZ' > "$work/payload/orvane-core.exe"
printf 'MZ' > "$work/payload/runtime/pythonw.exe"
printf 'MZ' > "$work/machine/winsw.exe"
export ORVANE_TEST_MACHINE="$(win "$work/machine")"
m="$work/machine"
installer() { (cd "$downloads" && "$wine" ./orvane-installer.exe --headless "$@"); }
install_into() {
    dir=$1
    shift
    installer --accept-licence --install-dir "$dir" --payload "$(win "$work/payload")" --no-tray --no-start \
        --no-w32time "$@"
}
registered() { "$wine" "$downloads/orvane-installer.exe" --test-registered && cat "$m/registered.txt"; }
tree() { (cd "$c" && find 'Orvane Eins' 'Orvane Zwei' 'Orvane Alt' ProgramData/Orvane 2>/dev/null | sort); }

# 1. One install, then a second into another folder.
install_into "$first" > "$work/1.out" 2>&1 || { cat "$work/1.out"; fail "the first install failed"; }
[ -f "$c/Orvane Eins/install.json" ] || fail "no install in $first"
registered > "$work/registered-1.txt"
before=$(tree)
install_into "$second" > "$work/2.out" 2>&1
rc=$?
cat "$work/2.out"
[ "$rc" -eq 2 ] || fail "the second install ended with $rc, not 2"
grep -qF "Orvane is already installed in $first" "$work/2.out" || fail "the refusal does not name the install"
grep -qF -- "--action upgrade (or --action repair) --install-dir \"$first\"" "$work/2.out" ||
    fail "the refusal does not say how to upgrade it"
grep -qF -- "--action uninstall --install-dir \"$first\"" "$work/2.out" || fail "the refusal does not say how to remove it"
registered > "$work/registered-2.txt"
cmp -s "$work/registered-1.txt" "$work/registered-2.txt" || fail "the refused install changed the registrations"
[ "$before" = "$(tree)" ] || fail "the refused install changed files"

# 2. An earlier version's folder beside it, with no entry: its own copy of an install.
cp -r "$c/Orvane Eins" "$c/Orvane Alt"
cp -r "$texts" "$c/Orvane Alt/uninstall/text"
sed -i 's/Orvane Eins/Orvane Alt/g' "$c/Orvane Alt/install.json"
[ -d "$c/ProgramData/Orvane" ] || fail "the install made no data folder"
"$wine" "$c/Orvane Alt/uninstall/orvane-installer.exe" --headless --action uninstall --install-dir "$earlier" \
    --remove-data > "$work/3.out" 2>&1
rc=$?
cat "$work/3.out"
[ "$rc" -eq 0 ] || fail "the earlier folder's uninstall ended with $rc"
grep -qF "Left the service Orvane in place" "$work/3.out" || fail "the service of the registered install was not left"
[ -d "$c/ProgramData/Orvane" ] || fail "the data folder the registered install uses was removed"
grep -qF "Kept the data in C:\\ProgramData\\Orvane: the install in $first" "$work/3.out" ||
    fail "no line says why the data stays"
[ -f "$c/Orvane Eins/install.json" ] || fail "the registered install's files went"
[ -e "$c/Orvane Alt/app" ] && fail "the earlier folder's program files are still there"
registered > "$work/registered-3.txt"
grep -qxF "entry=$first" "$work/registered-3.txt" || fail "the registered install lost its entry"
grep -qF "cleanup=cmd /c rmdir /s /q \"$earlier\\uninstall\"" "$work/registered-3.txt" ||
    fail "no clean-up of the earlier folder at the next sign-in"
installer --accept-licence --action repair --install-dir "$first" --payload "$(win "$work/payload")" --no-tray \
    --no-start --no-w32time > "$work/4.out" 2>&1 || { cat "$work/4.out"; fail "the repair failed"; }
registered > "$work/registered-4.txt"
grep -qF "cleanup=cmd /c rmdir /s /q \"$earlier\\uninstall\"" "$work/registered-4.txt" ||
    fail "the repair of another folder cancelled the earlier folder's clean-up"

# 3. An empty drive's root, which lists nothing (not even "." and ".."), as the data and as the program folder.
installer --action uninstall --install-dir "$first" --remove-data > "$work/5.out" 2>&1 ||
    { cat "$work/5.out"; fail "the uninstall of the registered install failed"; }
mkdir -p "$work/drive_d"
ln -s "$work/drive_d" "$prefix/dosdevices/d:"
for option in --data-dir --install-dir; do
    rm -rf "$work/drive_d"/* "$work/drive_d"/.[!.]* 2>/dev/null
    if [ "$option" = --data-dir ]; then
        install_into "$first" --data-dir 'D:\' > "$work/6.out" 2>&1
    else
        install_into 'D:\' > "$work/6.out" 2>&1
    fi
    rc=$?
    cat "$work/6.out"
    grep -qi "filesystem error\|directory iterator" "$work/6.out" && fail "an empty D:\\ as $option escaped as an error"
    if [ "$rc" -eq 0 ]; then
        installer --action uninstall --install-dir "$([ "$option" = --install-dir ] && echo 'D:\' || echo "$first")" \
            > "$work/7.out" 2>&1 || { cat "$work/7.out"; fail "the uninstall after $option D:\\ failed"; }
    else
        [ "$rc" -eq 2 ] || fail "an empty D:\\ as $option ended with $rc"
    fi
done
echo "PASS"
