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
command -v xvfb-run >/dev/null || { echo "elevation_screenshots: xvfb-run is missing (scripts/setup.sh installs it)" >&2; exit 2; }
mkdir -p "$out"
# A real X server, not Qt's offscreen platform: what the person would see.
env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$shots" "$out"
echo "elevation_screenshots: images in $out"
