#!/usr/bin/env bash
# The setup wizard started from the single-file installer of build/dist alone, in a throwaway Debian root
# that has nothing beyond a minimal base and the Xvfb display server (no Qt, no X libraries of its own):
# the window comes up on that display, a screenshot of it is kept, and ending the run leaves no unpack
# or staging folder behind.
#   wizard_root.sh DIST_DIR [SHOT.png] [ROOT]   (ROOT: an existing root with Xvfb to reuse)
# Needs root and debootstrap; never touches the host beyond its own folders and a private mount namespace.
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "SKIPPED: needs root"; exit 77; }
for tool in debootstrap unshare; do
  command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$1/orvane-installer" ] || { echo "no assembled release in $1: build the orvane_payload target first" >&2; exit 1; }
dist=$(realpath "$1")
# The screenshot is read with the program on the project's ImageMagick library (ORVANE_PICTURE, by default
# the build's tests/orvane_picture), never a `convert` found on the search path.
picture=${ORVANE_PICTURE:-$dist/../tests/orvane_picture}
[ -x "$picture" ] || { echo "FAILED: no picture program at $picture (build the orvane_picture target): the screenshot cannot be checked" >&2; exit 1; }
shot=${2:-}
root=${3:-}
work=$(mktemp -d /var/tmp/orvane-wizard-root-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
if [ -z "$root" ]; then
  root="$work/root"
  . "$(dirname "$0")/root.sh"
  e2e_root "$root" xvfb bare
fi
# Nothing the single file carries may already be in the root.
for lib in libQt6Core.so.6 libQt6Widgets.so.6 libxcb-icccm.so.4 libarchive.so.13; do
  [ -z "$(find "$root/usr/lib" -name "$lib" 2>/dev/null)" ] || fail "the root already has $lib"
done
mkdir -p "$root/opt/release" "$root/tmp/fb"
cp "$dist/orvane-installer" "$root/opt/release/"

# In a private mount namespace: /proc and /dev for the root, then the display, then the wizard; the
# screen is read from Xvfb's frame-buffer file while the window shows, then the run is ended.
rm -rf "$root/tmp/fb" "$root/tmp/shot.xwd" "$root/tmp/wizard."*
mkdir -p "$root/tmp/fb"
unshare -m --fork sh -c '
  set -e
  root=$1
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 sh -c "
    Xvfb :42 -screen 0 1024x768x24 -fbdir /tmp/fb -nolisten tcp >/tmp/wizard.xvfb 2>&1 &
    x=\$!
    for i in \$(seq 100); do [ -S /tmp/.X11-unix/X42 ] && break; sleep 0.1; done
    DISPLAY=:42 TMPDIR=/tmp /opt/release/orvane-installer --log /tmp/wizard.log >/tmp/wizard.out 2>&1 &
    w=\$!
    for i in \$(seq 150); do grep -q \"Setup window ready\" /tmp/wizard.log 2>/dev/null && break; sleep 0.1; done
    sleep 2
    cp /tmp/fb/Xvfb_screen0 /tmp/shot.xwd
    kill -0 \$w 2>/dev/null && echo running >/tmp/wizard.state || echo ended >/tmp/wizard.state
    kill -TERM \$w 2>/dev/null || true
    for i in \$(seq 100); do kill -0 \$w 2>/dev/null || break; sleep 0.1; done
    kill -0 \$w 2>/dev/null && { echo stuck >>/tmp/wizard.state; kill -KILL \$w; }
    wait \$w; echo \$? >/tmp/wizard.rc
    kill \$x; wait \$x 2>/dev/null || true
  "
' _ "$root"
cat "$root/tmp/wizard.out"
[ "$(head -1 "$root/tmp/wizard.state")" = running ] || fail "the wizard ended by itself: $(tail -5 "$root/tmp/wizard.out")"
grep -q stuck "$root/tmp/wizard.state" && fail "the wizard did not end on SIGTERM"
[ "$(cat "$root/tmp/wizard.rc")" -eq 143 ] || fail "after SIGTERM the exit code is $(cat "$root/tmp/wizard.rc")"
grep -q "interrupted (SIGTERM)" "$root/tmp/wizard.log" || fail "the log does not name the interruption"
left=$(ls -A "$root/tmp" | grep -E '^orvane-(installer|payload)-' || true)
[ -z "$left" ] || fail "left behind: $left"
out=${shot:-$work/shot.png}
"$picture" convert "xwd:$root/tmp/shot.xwd" "$out" || fail "the screenshot could not be read"
colours=$("$picture" colours "$out") || fail "the screenshot's colours could not be counted"
[ "$colours" -gt 16 ] || fail "the screen shows next to nothing ($colours colours)"
echo "screenshot: $out ($colours colours)"
echo "wizard from the single file alone on a root with only Xvfb: shown, ended, nothing left behind"
