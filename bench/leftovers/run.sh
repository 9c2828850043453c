#!/usr/bin/env bash
# The leftover tidy-up as root meets it when a user plays against it, in one run:
#  1. a process with N mappings (default 65,000) of a path of about 3,800 bytes beside a leftover
#     candidate: the tidy-up with the bounded listing of the found folders against the listing that keeps
#     every path (as the tidy-up once did): wall time and peak memory of each, and what became of the
#     candidate;
#  2. a onefile leftover 30,000 levels deep: wall time, peak memory and the outcome of the tidy-up.
#
# Usage: run.sh [--quick] [--maps N] [--depth D]
# The driver is $LEFTOVERS_DRIVER, else build/bench/leftovers/leftovers_driver in this source tree.
# Everything is made below one private temporary folder, removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
driver=${LEFTOVERS_DRIVER:-$here/../../build/bench/leftovers/leftovers_driver}
maps=65000
depth=30000
while [ $# -gt 0 ]; do
    case $1 in
        --quick) maps=20000; depth=10000 ;;
        --maps) maps=$2; shift ;;
        --depth) depth=$2; shift ;;
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
        *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[ -x "$driver" ] || { echo "run.sh: no driver at $driver (build the leftovers_driver target)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "run.sh: /usr/bin/time is needed" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvane-leftovers-bench.XXXXXX")
hog=
results=()
cleanup() {
    [ -n "$hog" ] && kill "$hog" 2>/dev/null && wait "$hog" 2>/dev/null
    # A chain deeper than any path (what a failed tidy-up left) is moved up a level at a time.
    for top in "$tmp"/deep/*; do [ -d "$top" ] && "$driver" unchain "$top"; done
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# measure NAME CMD...: runs CMD under /usr/bin/time and prints its wall time, peak memory and outcome.
measure() {
    local name=$1; shift
    /usr/bin/time -f '%e %M' -o "$tmp/time" "$@" > "$tmp/out" 2>&1 || true
    read -r wall rss < <(tail -1 "$tmp/time")
    results+=("$wall $rss")
    printf '  %-34s %7s s %9s MiB   %s\n' "$name" "$wall" "$((rss / 1024))" \
        "$(grep -E '^(Left|Removed) ' "$tmp/out" | head -1 | sed "s|$tmp/||g" | cut -c1-70)"
}

# 1. Mappings beside a candidate.
scan=$tmp/scan
# The candidate, made anew before each tidy-up (one that passes removes it): older than the run.
candidate() {
    mkdir -p "$scan/orvane-payload-aaaaaaaa/payload"
    chmod 0700 "$scan/orvane-payload-aaaaaaaa"
    touch -d '1 hour ago' "$scan/orvane-payload-aaaaaaaa"
}
long=$scan/orvane-payload-aaaaaaaa2
for i in $(seq 1 15); do long=$long/$(printf 'x%.0s' $(seq 1 250)); done
mkdir -p "$scan" "$long"
head -c 4096 /dev/zero > "$long/f"
"$driver" hog "$long/f" "$maps" > "$tmp/hog.out" &
hog=$!
for _ in $(seq 1 600); do grep -q ready "$tmp/hog.out" 2>/dev/null && break; sleep 0.1; done
grep -q ready "$tmp/hog.out" || { echo "run.sh: the mapping process did not start" >&2; exit 1; }
echo "== $maps mappings of a $(( ${#long} + 2 ))-byte path beside a candidate (process $hog)"
candidate
measure "every path kept (the old listing)" "$driver" tidy "$scan" whole
candidate
measure "bounded listing of found folders" "$driver" tidy "$scan"
read -r old_wall old_rss <<< "${results[0]}"
read -r new_wall new_rss <<< "${results[1]}"
awk -v ow="$old_wall" -v orss="$old_rss" -v nw="$new_wall" -v nrss="$new_rss" 'BEGIN {
    printf "  ratio every path kept / bounded: time %.1fx, peak memory %.1fx\n", ow / (nw > 0 ? nw : 0.01), orss / nrss }'
kill "$hog"; wait "$hog" 2>/dev/null || true; hog=
candidate
measure "bounded, the process gone" "$driver" tidy "$scan"

# 2. A very deep leftover of the onefile kind.
mkdir -p "$tmp/deep/orvane-installer-999999-1-x"
"$driver" chain "$tmp/deep/orvane-installer-999999-1-x" "$depth"
chmod 0700 "$tmp/deep/orvane-installer-999999-1-x"
touch -d '1 hour ago' "$tmp/deep/orvane-installer-999999-1-x"
echo "== a onefile leftover $depth levels deep"
measure "tidy-up" "$driver" tidy "$tmp/deep" deep
