#!/usr/bin/env bash
# Shows the elevation windows (the sudo password prompt and the command to run by hand) on a virtual X
# display and saves them as PNG files, so a person can look at them.
#   scripts/elevation_screenshots.sh [BUILD-DIR] [OUTPUT-DIR]
# BUILD-DIR defaults to ./build, OUTPUT-DIR to BUILD-DIR/screenshots/elevation.
set -euo pipefail
build=${1:-build}
out=${2:-$build/screenshots/elevation}
shots=$build/tests/orvane_elevation_shots
if [ ! -x "$shots" ]; then
  echo "elevation_screenshots: $shots is missing; build the target orvane_elevation_shots first" >&2
  exit 2
fi
command -v Xvfb >/dev/null || { echo "elevation_screenshots: Xvfb is missing (scripts/setup.sh installs it)" >&2; exit 2; }
mkdir -p "$out"
work=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# The server picks a free display number itself and writes it out once it accepts clients, so several
# runs at once cannot end up on one display.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/displayfd" 2>"$work/xvfb.log" &
xvfb=$!
read -r -t 30 number <"$work/displayfd" || { cat "$work/xvfb.log" >&2; echo "elevation_screenshots: Xvfb did not start" >&2; exit 1; }
# A real X server, not Qt's offscreen platform: what the person would see.
env -u WAYLAND_DISPLAY -u XAUTHORITY DISPLAY=":$number" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work" \
  "$shots" "$out"
echo "elevation_screenshots: images in $out"
