#!/usr/bin/env bash
# Every benchmark in its quick form, one after the other, then one table of the ratios against each
# benchmark's named peer. Not part of the tests; run after a full build (scripts/build.sh and the
# orvane_payload target).
#
# Usage: bench/run_all.sh [BUILD]   (default: build)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
logs=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench.XXXXXX")
trap 'rm -rf "$logs"' EXIT

# name | peer | command
benches=(
    "unpack|GNU tar -xJf|$build/bench/unpack/unpack_bench --quick"
    "dry run|tar -xJf of the payload|$root/bench/dryrun/run.sh --quick $build/dist"
    "single file|the unpacked entry|$root/bench/onefile/run.sh --quick $build/dist"
    "tree copy|cp -a|$build/bench/tree/tree_bench --quick"
    "leftover tidy-up|the listing that keeps every path|$build/bench/leftovers/leftovers_bench --quick"
    "leftover bounds|the tidy-up without a user's plant|$build/bench/leftovers/leftovers_bounds --quick"
    "kernels|NumPy, plain Python, crossing kernel|$build/bench/dsp/tickscan_bench --quick"
    "icons|ImageMagick convert|$build/bench/icon/icon_bench --quick"
    "text lookups|(none: absolute time)|$build/bench/text_bench --benchmark_min_time=0.1"
)

failed=0
for entry in "${benches[@]}"; do
    IFS='|' read -r name peer cmd <<< "$entry"
    prog=${cmd%% *}
    log=$logs/${name// /_}.log
    if [ ! -x "$prog" ]; then
        echo "== $name: not built ($prog)" | tee "$log"
        continue
    fi
    echo "== $name (against $peer)"
    if ! $cmd > "$log" 2>&1; then
        echo "   failed; its last lines:"; tail -5 "$log" | sed 's/^/   /'
        failed=1
    fi
done

echo
echo "Benchmark report: $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')"
printf '%-14s %s\n' benchmark result
for entry in "${benches[@]}"; do
    IFS='|' read -r name peer cmd <<< "$entry"
    log=$logs/${name// /_}.log
    [ -f "$log" ] || continue
    lines=$(grep -E 'ratio|us \(aim' "$log" || true)
    [ "$name" = "text lookups" ] && lines=$(grep -E '^BM_' "$log" || true)
    if [ -z "$lines" ]; then
        printf '%-14s %s\n' "$name" "$(tail -1 "$log")"
        continue
    fi
    while IFS= read -r line; do printf '%-14s %s\n' "$name" "$line"; done <<< "$lines"
done
exit $failed
