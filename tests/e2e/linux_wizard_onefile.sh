#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn) that has no Qt at all,
# only an X server (Xvfb): the single-file installer opens its setup wizard there from what it carries,
# and keys typed through the X server take it through a real install to the finish page and its Close.
# Root starts it from the download folder of an ordinary user, who swaps the file for a link to a file
# only root may read while the wizard waits for Install: the copy the install keeps is still the file
# that started.
#   linux_wizard_onefile.sh DIST_DIR [ROOT [SHOTS-DIR]]   (ROOT: an existing debootstrapped root with xvfb)
# With SHOTS-DIR each page is saved there as a PNG file (by the program ORVANE_PICTURE names, by default the
# build's tests/orvane_picture). Needs root, debootstrap, systemd-container and, on this machine, xdotool;
# never touches the host beyond its folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_need_tools xdotool xclip
[ -x "$1/orvane-installer" ] || { echo "no assembled payload in $1: build the orvane_payload target first" >&2; exit 1; }
dist=$(realpath "$1")
root=${2:-}
shots=${3:-}
picture=${ORVANE_PICTURE:-$dist/../tests/orvane_picture}
if [ -n "$shots" ] && [ ! -x "$picture" ]; then
  echo "FAILED: no picture program at $picture (build the orvane_picture target): the pages cannot be saved" >&2; exit 1
fi
work=$(mktemp -d /var/tmp/orvane-e2e-wizard-XXXXXX)
if [ -z "$root" ]; then
  root="$work/root"
  e2e_bootstrap "$root" xvfb
fi
[ -x "$root/usr/bin/Xvfb" ] || { echo "FAILED: the root $root has no Xvfb" >&2; exit 1; }
if chroot "$root" dpkg-query -W -f '${Package}\n' | grep -Ei '^(libqt|qt[0-9]|qt-)'; then
  echo "FAILED: the root has Qt packages: the check would prove nothing" >&2; exit 1
fi
mkdir "$work/release"
cp "$dist/orvane-installer" "$work/release/"
app=
cleanup() {
  if [ -n "$app" ]; then kill "$app" 2>/dev/null || true; fi
  e2e_shutdown
}
trap cleanup EXIT
e2e_boot "$root" orvane-e2e-wizard
wlog=/var/log/orvane-wizard.log
fail() {
  echo "FAILED: $*" >&2
  echo "--- installer output" >&2; cat "$work/out" >&2 2>/dev/null || true
  echo "--- log" >&2; $E tail -30 $wlog >&2 2>/dev/null || true
  exit 1
}
# The X server runs in the root; this machine's xdotool and picture program reach it from the root's network
# namespace, through the server's abstract socket.
$E systemd-run --unit=xvfb --quiet Xvfb :5 -screen 0 1280x800x24 -nolisten tcp -noreset || fail "no X server"
X="nsenter -t $L -n env DISPLAY=:5"
for _ in $(seq 100); do $X xdotool getmouselocation >/dev/null 2>&1 && break; sleep 0.1; done
$X xdotool getmouselocation >/dev/null 2>&1 || fail "the X server in the root does not answer"

$E sh -c 'useradd -m -s /bin/sh dave && runuser -u dave -- sh -c "mkdir ~/dl && cp /tmp/dist/orvane-installer ~/dl/"' ||
  fail "no download folder"
( set +e; $E DISPLAY=:5 /home/dave/dl/orvane-installer --log $wlog >"$work/out" 2>&1; echo $? >"$work/rc" ) &
app=$!
wid=
for _ in $(seq 300); do
  wid=$($X xdotool search --onlyvisible --name 'Orvane' 2>/dev/null | head -1 || true)
  [ -n "$wid" ] && break
  [ -f "$work/rc" ] && fail "the installer ended before its window showed"
  sleep 0.1
done
[ -n "$wid" ] || fail "no wizard window appeared"
# No window manager: one click on the window's empty corner makes it the active one; then only keys.
$X xdotool mousemove --window "$wid" 4 4 click 1
n=0
shot() {
  n=$((n + 1))
  if [ -n "$shots" ]; then mkdir -p "$shots"; $X "$picture" grab "$wid" "$shots/$n-$1.png" || fail "page $1 not saved"; fi
}
key() { sleep 1; $X xdotool key --delay 80 "$@"; }
sleep 1; shot licence
# The licence page's text as the person can copy it: click into the agreement, select all, copy; the
# clipboard is read through the X server. Tab then goes on to the accept switch.
$X xdotool mousemove --window "$wid" 380 300 click 1
key ctrl+a ctrl+c
sleep 0.5
$X timeout 10 xclip -o -selection clipboard >"$work/licence-page.txt" 2>"$work/xclip.err" ||
  fail "the licence page's text could not be copied: $(cat "$work/xclip.err")"
carried="$dist/unpacked/EULA.md"
[ -s "$carried" ] || fail "the release carries no EULA.md"
python3 - "$carried" "$work/licence-page.txt" <<'PY' || fail "the licence page does not show the carried agreement"
import sys
carried = open(sys.argv[1], encoding="utf-8").read().splitlines()
shown = open(sys.argv[2], encoding="utf-8").read().splitlines()
if any("was not found in this installer" in line for line in shown):
    sys.exit("the page shows the missing-agreement notice")
# The title, and every line of the body from its first section on, headings without their marks.
body = carried[carried.index(next(l for l in carried if l.startswith("## "))):]
want = [carried[0].lstrip("# ")] + [l[3:] if l.startswith("## ") else l for l in body if l.strip()]
missing = [l for l in want if l not in shown]
if missing:
    sys.exit("not on the page: " + "; ".join(missing[:3]))
print(f"licence page: the carried agreement, {len(want)} lines")
PY
key Tab space Return; sleep 1; shot folders
key Return; sleep 1; shot options
key Return; sleep 1; shot sharing
key Return; sleep 1; shot summary
$E runuser -u dave -- sh -c 'cd ~/dl && mv orvane-installer aside && ln -s /etc/shadow orvane-installer' ||
  fail "the swap did not happen"
key Return                      # Install
for _ in $(seq 1200); do
  $E grep -q 'Installed successfully\|Done\.' $wlog 2>/dev/null && break
  [ -f "$work/rc" ] && break
  sleep 0.25
done
sleep 1.5; shot finish
key Return                      # Close
for _ in $(seq 100); do [ -f "$work/rc" ] && break; sleep 0.1; done
[ -f "$work/rc" ] || fail "the wizard did not close on Return at the finish page"
app=
rc=$(cat "$work/rc")
[ "$rc" = 0 ] || fail "the wizard ended with $rc"
$E grep -q 'Setup window ready' $wlog || fail "the log shows no wizard window"
$E systemctl is-enabled orvane.service >/dev/null 2>&1 || fail "the wizard's install left no enabled service"
$E test -x /opt/orvane/app/orvane-core || fail "the wizard's install left no launcher"
$E cmp -s /opt/orvane/orvane-installer /tmp/dist/orvane-installer ||
  fail "the kept installer copy is not the file that started (its path was swapped while the wizard waited)"
# The record names the agreement the page showed: the carried text's version and digest.
$E cat /var/lib/orvane/eula.json >"$work/eula.json" 2>/dev/null || fail "the install recorded no agreement"
python3 - "$carried" "$work/eula.json" <<'PY' || fail "the record does not name the carried agreement"
import hashlib, json, sys
text = open(sys.argv[1], encoding="utf-8").read().lstrip("\ufeff").replace("\r\n", "\n").replace("\r", "\n")
canonical = text.rstrip("\n") + "\n"
version = next(l.split(":", 1)[1].strip() for l in text.splitlines() if l.lower().startswith("version:"))
record = json.load(open(sys.argv[2], encoding="utf-8"))
want = (version, hashlib.sha256(canonical.encode("utf-8")).hexdigest())
got = (record.get("version"), record.get("sha256"))
if got != want:
    sys.exit(f"recorded {got}, carried {want}")
print(f"record: the carried agreement, version {version}")
PY
echo "e2e: the single file's wizard ran without any Qt package and installed"
