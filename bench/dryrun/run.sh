#!/usr/bin/env bash
# The README's main job (a headless dry run that unpacks the payload and prints the plan) beside GNU tar
# extracting the same payload.tar.xz, in one run: median wall time of each and their ratio.
#
# Usage: run.sh [--quick] [DIST]   (DIST: the assembled release folder, default build/dist)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=5
dist=$here/../../build/dist
while [ $# -gt 0 ]; do
    case $1 in
        --quick) rounds=3 ;;
        -h|--help) sed -n '2,5p' "$0"; exit 0 ;;
        *) dist=$1 ;;
    esac
    shift
done
installer=$dist/orvane-installer
[ -x "$installer" ] && [ -f "$dist/payload.tar.xz" ] ||
    { echo "run.sh: no installer and payload in $dist (build the orvane_payload target)" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvane-dryrun-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

wall() {  # wall CMD...: prints the seconds CMD took
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > "$tmp/out" 2> "$tmp/err" || { cat "$tmp/err" >&2; echo "run.sh: failed: $*" >&2; exit 1; }
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}'
}
untar() { mkdir "$tmp/x" && tar -xJf "$dist/payload.tar.xz" -C "$tmp/x" && rm -rf "$tmp/x"; }
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "machine: $(nproc) cores; payload $(du -m "$dist/payload.tar.xz" | cut -f1) MiB"
runs_i="" runs_t=""
for ((r = 1; r <= rounds; r++)); do
    runs_i+=" $(TMPDIR=$tmp wall "$installer" --headless --dry-run --accept-licence)"
    runs_t+=" $(wall untar)"
done
wi=$(median <<< "$runs_i"); wt=$(median <<< "$runs_t")
printf '%-28s %8s s\n' "dry run (orvane-installer)" "$wi" "tar -xJf of its payload" "$wt"
awk -v a="$wi" -v b="$wt" -v r="$rounds" \
    'BEGIN {printf "dry run: installer dry run / tar -xJf wall-time ratio %.2f (median of %d)\n", (b > 0 ? a / b : 0), r}'
