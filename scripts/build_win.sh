#!/usr/bin/env bash
# Configures and builds the Windows build of the platform layer into ./build-win (or $ORVANE_WIN_BUILD_DIR):
# MinGW-w64 compilers, tests run under Wine by CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVANE_WIN_BUILD_DIR:-build-win}
cmake -S win -B "$build" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "${ORVANE_JOBS:-8}"
