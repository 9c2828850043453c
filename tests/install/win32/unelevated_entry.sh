#!/bin/sh
# The installer's entry under Wine from a folder named outside ASCII, as a person starts a download:
#   unelevated_entry.sh WINE PROGRAM TEXTS
# 1. started without administrator rights, it plans its re-run for the program that runs and starts it
#    through the elevation prompt with the marker; the re-run's exit code is the run's;
# 2. a dry run reads the answers file (which accepts the licence and names a program folder of 45 Cyrillic
#    letters) and writes the log at the names given, in that folder.
set -u
wine=$1 program=$2 texts=$3
# Outside the build tree, where a program finds its texts beside itself.
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-entry-XXXXXX") || exit 1
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
win() { printf 'Z:%s' "$1" | tr / '\\'; }

downloads="$work/Downloads José"
mkdir -p "$downloads" || fail "cannot make $downloads"
cp "$program" "$downloads/orvane-installer.exe"
# The texts ship beside the program.
cp -r "$texts" "$downloads/text"
# A program folder of 45 Cyrillic letters: 90 bytes of UTF-8, 45 characters to the system.
folder="C:\\pr\\$(printf 'Орвейн%.0s' 1 2 3 4 5 6 7)Орв"
[ "$(printf '%s' "${folder#C:\\pr\\}" | wc -m)" -eq 45 ] || fail "the folder name is not 45 characters"
printf "accept_licence = true\ninstall_dir = '%s'\ndata_dir = '%s'\n" "$folder" 'C:\pd\José' > "$downloads/answers José.toml"

# 1. Unelevated, relative names, started in the folder.
(cd "$downloads" && "$wine" ./orvane-installer.exe --headless --answers "answers José.toml" --log "install José.log" \
    > "$work/1.out" 2>&1)
rc=$?
cat "$work/1.out"
[ "$rc" -eq 42 ] || fail "the unelevated run ended with $rc, not with the re-run's 42"
[ -f "$downloads/re-run.txt" ] || fail "no re-run was started"
echo "--- the re-run was given:"; cat "$downloads/re-run.txt"
wdl=$(win "$downloads")
# The account that started it is handed down: Wine's USERNAME.
user=$("$wine" cmd /c echo %USERNAME% | tr -d '\r')
expected=$(printf '%s\n' "$wdl\\orvane-installer.exe" --headless --answers "$wdl\\answers José.toml" --log \
    "$wdl\\install José.log" --invoking-user "$user" --elevated-reexec)
[ "$(cat "$downloads/re-run.txt")" = "$expected" ] || fail "the re-run's program and arguments are not the ones expected:
$expected"

# 2. A dry run with full names: the answers are read, the log is written at its name.
mkdir "$downloads/app files" && : > "$downloads/app files/orvane-core.exe"
(cd "$work" && "$wine" "$downloads/orvane-installer.exe" --headless --dry-run --answers "$wdl\\answers José.toml" \
    --log "$wdl\\install José.log" --payload "$wdl\\app files" > "$work/2.out" 2>&1)
rc=$?
cat "$work/2.out"
[ "$rc" -eq 0 ] || fail "the dry run ended with $rc"
[ -s "$downloads/install José.log" ] || fail "no log at $downloads/install José.log"
# The answers were read: the same run with an answers file that is not there ends with 2.
(cd "$work" && "$wine" "$downloads/orvane-installer.exe" --headless --dry-run --answers "$wdl\\answers Jose.toml" \
    --payload "$wdl\\app files" > "$work/3.out" 2>&1)
rc=$?
[ "$rc" -eq 2 ] || fail "a dry run with a missing answers file ended with $rc, not 2"
grep -F "log_fallback" "$work/2.out" && fail "the log went elsewhere"
# Nothing made at a name read byte by byte (José as JosÃ©).
mangled=$(find "$work" -name '*Ã*')
[ -z "$mangled" ] || fail "made at a mangled name: $mangled"
echo "PASS"
