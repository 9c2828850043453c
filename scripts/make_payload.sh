#!/usr/bin/env bash
# Assembles a release-like folder from the build: the installer with its texts and agreement, and beside
# it payload.tar.xz holding orvane-core, its runtime folder, the kernel module and a STAND-IN service
# program (the test fixture that only reports what it saw; the real service program is built elsewhere).
#   make_payload.sh SOURCE_DIR BUILD_DIR DIST_DIR INSTALLER CORE RUNTIME_DIR TICKSCAN STANDIN
set -euo pipefail
src=$1 build=$2 dist=$3 installer=$4 core=$5 runtime=$6 tickscan=$7 standin=$8

rm -rf "$dist"
mkdir -p "$dist/payload" "$dist/orvane_data"

# The installer program and what it reads beside itself.
install -m 0755 "$installer" "$dist/orvane-installer"
cp -R "$src/text" "$dist/orvane_data/text"
[ -f "$src/EULA.md" ] && install -m 0644 "$src/EULA.md" "$dist/EULA.md"

# The payload: the launcher with its runtime (links followed, so the archive holds only files), the
# compiled program module beside the launcher and the kernel module where the service program imports it.
p="$dist/payload"
install -m 0755 "$core" "$p/orvane-core"
cp -RL "$runtime" "$p/runtime"
find "$p/runtime" \( -name __pycache__ -o -name test -o -name tests -o -name idlelib -o -name tkinter \
  -o -name turtledemo -o -name ensurepip -o -name lib2to3 -o -name site-packages -o -name dist-packages \) \
  -prune -exec rm -rf {} +
install -m 0755 "$standin" "$p/$(basename "$standin")"
mkdir -p "$p/orvane/dsp"
install -m 0755 "$tickscan" "$p/orvane/dsp/$(basename "$tickscan")"
[ -f "$src/EULA.md" ] && install -m 0644 "$src/EULA.md" "$p/EULA.md"
# What the service program reads beside itself: the example configuration and its texts.
mkdir -p "$p/config" "$p/orvane_data"
install -m 0644 "$src/config/example.toml" "$p/config/example.toml"
cp -R "$src/text" "$p/orvane_data/text"
printf '%s\n' "This payload holds a stand-in for the service program, built from the test fixtures." > "$p/STAND-IN.txt"

tar -C "$p" --owner=0 --group=0 --numeric-owner --sort=name -cf - . | xz -T0 --block-size=1MiB -3 > "$dist/payload.tar.xz"
rm -rf "$p"
echo "payload: $dist/payload.tar.xz ($(du -h "$dist/payload.tar.xz" | cut -f1))"
