#!/usr/bin/env bash
# Sets up and builds everything, assembles the payload from the build, and runs the installer's headless
# dry run of an install against it: it unpacks the payload into a private temporary folder, shows the plan,
# and changes nothing on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
build=${ORVANE_BUILD_DIR:-build}
cmake --build "$build" --target orvane_payload -j "$(nproc)"
dist="$build/dist"
exec "$dist/orvane-installer" --headless --dry-run --accept-licence --log "$PWD/$dist/dry-run.log"
