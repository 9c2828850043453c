#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# One style for the whole tree: a source clang-format would change fails the run before the build.
bash scripts/check_format.sh
bash scripts/build.sh
build=${ORVANE_BUILD_DIR:-build}
cmake --build "$build" --target orvane_payload -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 600
# The platform layer's real Win32 calls: cross-built with MinGW-w64, run under Wine.
bash scripts/build_win.sh
ctest --test-dir "${ORVANE_WIN_BUILD_DIR:-build-win}" --output-on-failure --timeout 600
# The fuzz harnesses, each for a short fixed time; a crash fails the run.
bash scripts/fuzz.sh
