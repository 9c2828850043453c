#!/usr/bin/env bash
# Shows each page of the setup wizard (a dry install with a stand-in backend) on a virtual X display and
# saves them as PNG files, so a person can look at them.
#   scripts/wizard_screenshots.sh [BUILD-DIR] [OUTPUT-DIR]
# BUILD-DIR defaults to ./build, OUTPUT-DIR to BUILD-DIR/screenshots/wizard.
set -euo pipefail
build=${1:-build}
out=${2:-$build/screenshots/wizard}
shots=$build/tests/orvane_wizard_shots
if [ ! -x "$shots" ]; then
  echo "wizard_screenshots: $shots is missing; build the target orvane_wizard_shots first" >&2
  exit 2
fi
command -v xvfb-run >/dev/null || { echo "wizard_screenshots: xvfb-run is missing (scripts/setup.sh installs it)" >&2; exit 2; }
mkdir -p "$out"
env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$shots" "$out"
echo "wizard_screenshots: images in $out"
