#!/usr/bin/env bash
# The real setup wizard on a virtual X display, driven through the X server by key events only, from the
# welcome page through a dry-run install of the built payload to the finish page and its Close: the exit
# code is 0, the log shows the run's plan, and nothing was made in the folders the form names.
#   wizard_dry_run_test.sh PROGRAM ARCHIVE [SHOTS-DIR]
# With SHOTS-DIR every page is saved there as PAGE.png (the run holds on the progress page for it), by the
# program ORVANE_PICTURE names (by default tests/orvane_picture beside PROGRAM).
set -euo pipefail
program=$1 archive=$2 shots=${3:-}
for tool in Xvfb xdotool; do
  command -v $tool >/dev/null || { echo "FAILED: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
picture=${ORVANE_PICTURE:-$(dirname "$program")/orvane_picture}
if [ -n "$shots" ]; then
  [ -x "$picture" ] || { echo "FAILED: no picture program at $picture (build the orvane_picture target)" >&2; exit 1; }
  mkdir -p "$shots"
fi
[ -f "$archive" ] || { echo "no payload archive $archive: build the orvane_payload target first" >&2; exit 1; }
work=$(mktemp -d)
# The form's folders lie beside the program in the build tree, not in the shared temporary folder, below
# which no program folder is taken. A build tree below a folder others may write to (a clone in /tmp)
# cannot hold them either: then they are a name below / that the dry run must never make.
folders=$(mktemp -d "$(cd "$(dirname "$program")" && pwd -P)/wizard-folders-XXXXXX")
shared_way() {
  local d=$1
  while [ "$d" != / ]; do
    d=$(dirname "$d")
    [ -z "$(find "$d" -maxdepth 0 -perm /022)" ] || return 0
  done
  return 1
}
made=1
if shared_way "$folders"; then
  rmdir "$folders"
  folders=/orvane-wizard-folders-$$
  made=
  [ ! -e "$folders" ] || { echo "FAILED: $folders is there already" >&2; exit 1; }
fi
xvfb= app=
cleanup() {
  if [ -n "$app" ]; then kill "$app" 2>/dev/null || true; wait "$app" 2>/dev/null || true; fi
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
  if [ -n "$made" ]; then rm -rf "$folders"; fi
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*" >&2
  echo "--- wizard output" >&2; cat "$work/out" >&2 || true
  echo "--- log" >&2; tail -30 "$work/wizard.log" >&2 || true
  exit 1
}
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/displayfd" 2>"$work/xvfb.log" &
xvfb=$!
read -r -t 30 number <"$work/displayfd" || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
export DISPLAY=":$number"
unset WAYLAND_DISPLAY XAUTHORITY
mkdir -m 0700 "$work/runtime" "$work/tmp"
# The form's folders are refused unless the service account could reach them.
chmod 0755 "$work"
if [ -n "$made" ]; then chmod 0755 "$folders"; fi
hold=()
[ -n "$shots" ] && hold=("$work/release")
# The payload's staging folder goes in the test's own folder, so that a failed run leaves nothing in /tmp.
QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" TMPDIR="$work/tmp" \
  "$program" "$archive" "$work/wizard.log" "$folders" "${hold[@]}" >"$work/out" 2>"$work/err" &
app=$!

wid=$(timeout 30 xdotool search --sync --onlyvisible --name '.' 2>/dev/null | head -1) || true
[ -n "$wid" ] || fail "no wizard window appeared"
# There is no window manager to activate the window: one click on its empty top-left corner does, as a
# person's click would. Everything after it is keys.
xdotool mousemove --window "$wid" 4 4 click 1
wait_page() {
  for _ in $(seq 600); do
    grep -qx "page $1" "$work/out" && break
    kill -0 "$app" 2>/dev/null || fail "the wizard ended before the page $1"
    sleep 0.05
  done
  grep -qx "page $1" "$work/out" || fail "the page $1 did not show"
  # Let the page settle (focus, fit) before keys reach it or it is saved.
  sleep 0.3
  if [ -n "$shots" ]; then "$picture" grab "$wid" "$shots/$1.png" || fail "the page $1 was not saved"; fi
}
key() { xdotool key --delay 50 "$@"; }

# A fresh machine starts on the licence page; a machine with an install on the welcome page.
for _ in $(seq 600); do grep -Eqx "page (welcome|licence)" "$work/out" && break; sleep 0.05; done
if grep -qx "page welcome" "$work/out"; then
  wait_page welcome
  key Return
fi
wait_page licence
key Return                    # Next is off until the agreement is accepted: nothing happens
sleep 0.3
grep -qx "page folders" "$work/out" && fail "Return left the licence page before the agreement was accepted"
key space                     # the accept switch has the focus
key Return
wait_page folders
key Return
wait_page options
key Return
if grep -q "page sharing" "$work/out" || { sleep 0.5; grep -q "page sharing" "$work/out"; }; then
  wait_page sharing
  key Return
fi
wait_page summary
key Return                    # Next reads "Install" here
wait_page progress
[ -n "$shots" ] && touch "$work/release"
wait_page finish
key Return                    # Close
for _ in $(seq 200); do kill -0 "$app" 2>/dev/null || break; sleep 0.05; done
set +e
wait "$app"
rc=$?
set -e
app=
[ "$rc" = 0 ] || fail "the wizard ended with $rc"
grep -qx "exit 0" "$work/out" || fail "no exit line"
grep -q "Unpacking the app files from $archive" "$work/wizard.log" || fail "the payload was not unpacked in the background"
grep -q '\[plan 1/' "$work/wizard.log" || fail "the log shows no plan"
if [ -n "$made" ]; then
  [ -z "$(ls -A "$folders")" ] || fail "the dry run made something in the form's folders: $(ls -A "$folders")"
else
  [ ! -e "$folders" ] || fail "the dry run made the form's folder $folders"
fi
pages=$(sed -n 's/^page //p' "$work/out" | tr '\n' ' ')
echo "wizard dry run: pages $pages; exit 0"
