#!/usr/bin/env bash
# Builds everything with a sanitizer in a build folder of its own and runs every test there:
#   scripts/sanitize.sh asan   AddressSanitizer with UndefinedBehaviorSanitizer, in build-asan
#   scripts/sanitize.sh tsan   ThreadSanitizer, in build-tsan
# The end-to-end tests are not part of these builds (a throwaway root has no sanitizer runtime), and the
# kernel module and the other modules loaded by the interpreter stay unsanitized. Any sanitizer report
# fails its test. ORVANE_SANITIZE_BUILD_DIR names another build folder; ORVANE_JOBS (6) is the build's
# width, ORVANE_TEST_JOBS (6) the number of tests run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
case ${1:-} in
  asan) option=ORVANE_ASAN ;;
  tsan) option=ORVANE_TSAN ;;
  *) echo "usage: scripts/sanitize.sh asan|tsan" >&2; exit 2 ;;
esac
build=${ORVANE_SANITIZE_BUILD_DIR:-build-$1}
jobs=${ORVANE_JOBS:-6}
cmake -S . -B "$build" -D"$option"=ON -DPython3_EXECUTABLE=/usr/bin/python3 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
cmake --build "$build" --target orvane_payload -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "${ORVANE_TEST_JOBS:-6}" --timeout 1500
