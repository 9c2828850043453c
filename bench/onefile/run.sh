#!/usr/bin/env bash
# The single-file start beside the unpacked entry, in one run: `--help` of build/dist/orvane-installer
# (which unpacks its own files into a private folder, runs the entry there and removes the folder) and
# `--help` of the entry in build/dist/unpacked run directly. Median wall time of each and their ratio;
# the payload archive is not unpacked by either.
#
# Usage: run.sh [--quick] [DIST]   (DIST: the assembled release folder, default build/dist)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rounds=15
dist=$here/../../build/dist
while [ $# -gt 0 ]; do
    case $1 in
        --quick) rounds=5 ;;
        -h|--help) sed -n '2,7p' "$0"; exit 0 ;;
        *) dist=$1 ;;
    esac
    shift
done
single=$dist/orvane-installer
entry=$dist/unpacked/orvane-installer
[ -x "$single" ] && [ -x "$entry" ] ||
    { echo "run.sh: no single file and unpacked entry in $dist (build the orvane_payload target)" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvane-onefile-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

wall() {  # wall CMD...: prints the seconds CMD took
    local t0 t1
    t0=$(date +%s.%N)
    "$@" > "$tmp/out" 2> "$tmp/err" || { cat "$tmp/err" >&2; echo "run.sh: failed: $*" >&2; exit 1; }
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", b - a}'
}
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

carried=$(du -sm --exclude=payload.tar.xz "$dist/unpacked" | cut -f1)
echo "machine: $(nproc) cores; single file $(du -m "$single" | cut -f1) MiB, unpacked at start $carried MiB"
# One run of each first, so both start with warm caches.
TMPDIR=$tmp wall "$single" --help > /dev/null
wall "$entry" --help > /dev/null
runs_s="" runs_e=""
for ((r = 1; r <= rounds; r++)); do
    runs_s+=" $(TMPDIR=$tmp wall "$single" --help)"
    runs_e+=" $(wall "$entry" --help)"
done
left=$(ls -A "$tmp" | grep -c '^orvane-installer-' || true)
[ "$left" -eq 0 ] || { echo "run.sh: the single file left $left unpack folders" >&2; exit 1; }
ws=$(median <<< "$runs_s"); we=$(median <<< "$runs_e")
printf '%-34s %8s s\n' "single file --help (unpack + run)" "$ws" "unpacked entry --help" "$we"
awk -v a="$ws" -v b="$we" -v r="$rounds" \
    'BEGIN {printf "single-file start: single file / unpacked entry wall-time ratio %.2f (median of %d)\n", (b > 0 ? a / b : 0), r}'
