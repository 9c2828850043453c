#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang in their own build folder ($ORVANE_FUZZ_BUILD_DIR,
# default build-fuzz) and runs each, all at once, for $ORVANE_FUZZ_SECONDS (default 20) seconds from its
# seed corpus. A crash, a sanitizer report or a hang fails the run; the failing input is kept in
# <build>/fuzz-artifacts/. A harness's own libFuzzer flags, one a line, stand in fuzz/<name>.options.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORVANE_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${ORVANE_FUZZ_SECONDS:-20}
CC=clang CXX=clang++ cmake -S . -B "$build" -DORVANE_FUZZ=ON -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
pids=()
names=()
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  opts=()
  if [[ -f fuzz/$name.options ]]; then mapfile -t opts < <(grep -v -e '^#' -e '^$' "fuzz/$name.options"); fi
  # New inputs go to the build folder's copy; the seeds in the tree stay as they are.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${opts[@]}" \
    -artifact_prefix="$build/fuzz-artifacts/$name-" "$work" "$seeds" >"$build/fuzz-logs/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
failed=0
crashed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-logs/${names[$i]}.log" | grep -o '[0-9]*$') runs, no crash"
  else
    echo "fuzz ${names[$i]}: FAILED (log: $build/fuzz-logs/${names[$i]}.log)" >&2
    tail -n 40 "$build/fuzz-logs/${names[$i]}.log" >&2
    failed=1
    crashed=$((crashed + 1))
  fi
done
echo "fuzz: $((${#pids[@]} - crashed)) passed, $crashed failed"
exit $failed
