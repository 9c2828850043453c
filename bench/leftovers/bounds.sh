#!/usr/bin/env bash
# The leftover tidy-up against what an ordinary user can plant, each case beside the same tidy-up
# without the plant, in one run (wall and processor time and peak memory of each):
#  1. names: N leftover-like names (empty files, default 100,000) in the scanned folder and K processes
#     (default 2) each mapping a small file M times (default 65,000) inside a leftover-like folder;
#  2. depth: a onefile leftover D levels deep (default 100,000) on a bind-mounted folder (skipped, saying
#     so, without the rights to bind-mount);
#  3. width: a onefile leftover of W entries (default 1,000,000) with 240-character names;
#  4. nested: the same W entries in four nested folders of W/4 each;
#  5. planted: P empty files named like unpack folders (default 1,000,000) in the scanned folder, as a
#     user can make them in /var/tmp: time, peak memory and the size of the log, which stay flat.
# Without the plant, the scanned folder holds one removable leftover of the same kind and little else.
#
# Usage: bounds.sh [--quick] [--names N] [--hogs K] [--maps M] [--depth D] [--width W] [--planted P]
#                  [--only names|depth|width|nested|planted]
# The driver is $LEFTOVERS_DRIVER, else build/bench/leftovers/leftovers_driver in this source tree; run
# it with another build's driver to compare two builds. Everything is made below one private temporary
# folder ($TMPDIR, else /tmp), removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
driver=${LEFTOVERS_DRIVER:-$here/../../build/bench/leftovers/leftovers_driver}
names=100000
nhogs=2
maps=65000
depth=100000
width=1000000
planted=1000000
only=
while [ $# -gt 0 ]; do
    case $1 in
        --quick) names=20000; maps=20000; depth=20000; width=100000; planted=100000 ;;
        --names) names=$2; shift ;;
        --hogs) nhogs=$2; shift ;;
        --maps) maps=$2; shift ;;
        --depth) depth=$2; shift ;;
        --width) width=$2; shift ;;
        --planted) planted=$2; shift ;;
        --only) only=$2; shift ;;
        -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
        *) echo "bounds.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[ -x "$driver" ] || { echo "bounds.sh: no driver at $driver (build the leftovers_driver target)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "bounds.sh: /usr/bin/time is needed" >&2; exit 2; }
command -v python3 >/dev/null || { echo "bounds.sh: python3 is needed" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvane-leftovers-bounds.XXXXXX")
hogs=()
results=()
bound=
cleanup() {
    for h in "${hogs[@]}"; do kill "$h" 2>/dev/null && wait "$h" 2>/dev/null; done
    for top in "$tmp"/*/orvane-installer-*; do [ -d "$top" ] && "$driver" unchain "$top"; done
    [ -n "$bound" ] && umount "$bound" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# measure NAME CMD...: runs CMD under /usr/bin/time and prints its wall time, peak memory, the lines and
# bytes of its log and the first line about the planted leftover (or the first line of all).
measure() {
    local name=$1; shift
    /usr/bin/time -f '%e %U %S %M' -o "$tmp/time" "$@" > "$tmp/out" 2>&1 || true
    read -r wall user sys rss < <(tail -1 "$tmp/time")
    local bytes
    bytes=$(grep -v -E '^removed [0-9]+ in ' "$tmp/out" | wc -c || true)
    results+=("$wall $user $sys $rss $bytes")
    local line
    line=$(grep -E "^(Left|Removed) .*orvane-installer-999998-1-" "$tmp/out" | head -1 || true)
    [ -n "$line" ] || line=$(grep -E '^(Left|Removed) ' "$tmp/out" | head -1 || true)
    printf '  %-18s %8s s (cpu %7s s) %6s MiB %7s lines %10s bytes  %s\n' "$name" "$wall" \
        "$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')" "$((rss / 1024))" \
        "$(grep -c -v -E '^removed [0-9]+ in ' "$tmp/out" || true)" "$bytes" \
        "$(echo "$line" | sed "s|$tmp/||g" | cut -c1-80)"
}

# ratio: the last two measures, with the plant against without it.
ratio() {
    read -r w0 u0 s0 r0 b0 <<< "${results[-2]}"
    read -r w1 u1 s1 r1 b1 <<< "${results[-1]}"
    awk -v w0="$w0" -v c0="$(awk -v u="$u0" -v s="$s0" 'BEGIN { print u + s }')" -v r0="$r0" -v b0="$b0" \
        -v w1="$w1" -v c1="$(awk -v u="$u1" -v s="$s1" 'BEGIN { print u + s }')" -v r1="$r1" -v b1="$b1" 'BEGIN {
        printf "  ratio with / without the plant: time %.1fx (processor %.1fx), peak memory %.1fx, log %.1fx\n",
            w1 / (w0 > 0.01 ? w0 : 0.01), c1 / (c0 > 0.01 ? c0 : 0.01), r1 / r0, b1 / (b0 > 0 ? b0 : 1) }'
}

# old NAME FOLDER: a removable onefile leftover (made an hour ago) in FOLDER.
old() {
    mkdir -p "$2/$1"
    : > "$2/$1/orvane-installer"
    : > "$2/$1/payload.tar"
    chmod 0700 "$2/$1"
    touch -d '1 hour ago' "$2/$1"
}

echo "driver: $driver"

if [ -z "$only" ] || [ "$only" = names ]; then
    echo "== $names leftover-like names and $nhogs processes of $maps mappings inside a leftover-like folder"
    scan=$tmp/names
    mkdir -p "$scan"
    old orvane-installer-999999-1-plain "$scan"
    measure "without the plant" "$driver" tidy "$scan"
    old orvane-installer-999999-1-plain "$scan"
    mkdir -p "$scan/orvane-installer-999998-1-hog"
    head -c 4096 /dev/zero > "$scan/orvane-installer-999998-1-hog/f"
    chmod 0700 "$scan/orvane-installer-999998-1-hog"
    touch -d '1 hour ago' "$scan/orvane-installer-999998-1-hog"
    for h in $(seq 1 "$nhogs"); do
        "$driver" hog "$scan/orvane-installer-999998-1-hog/f" "$maps" > "$tmp/hog.$h" &
        hogs+=($!)
    done
    for h in $(seq 1 "$nhogs"); do
        for _ in $(seq 1 600); do grep -q ready "$tmp/hog.$h" 2>/dev/null && break; sleep 0.1; done
        grep -q ready "$tmp/hog.$h" || { echo "bounds.sh: a mapping process did not start" >&2; exit 1; }
    done
    python3 - "$scan" "$names" <<'PY'
import os, sys
scan, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    os.close(os.open(os.path.join(scan, f"orvane-installer-{i}-1-plant"), os.O_CREAT | os.O_WRONLY, 0o600))
PY
    measure "with the plant" "$driver" tidy "$scan"
    ratio
    for h in "${hogs[@]}"; do kill "$h"; wait "$h" 2>/dev/null || true; done
    hogs=()
    rm -rf "$scan"
fi

if [ -z "$only" ] || [ "$only" = depth ]; then
    echo "== a onefile leftover $depth levels deep on a bind-mounted folder"
    mkdir -p "$tmp/bind-source" "$tmp/depth"
    if [ "$(id -u)" = 0 ] && mount --bind "$tmp/bind-source" "$tmp/depth" 2>/dev/null; then
        bound=$tmp/depth
        scan=$tmp/depth
        old orvane-installer-999999-1-plain "$scan"
        mkdir -p "$scan/orvane-installer-999998-1-deep"
        "$driver" chain "$scan/orvane-installer-999998-1-deep" 10
        chmod 0700 "$scan/orvane-installer-999998-1-deep"
        touch -d '1 hour ago' "$scan/orvane-installer-999998-1-deep"
        measure "without the plant" "$driver" tidy "$scan" deep
        old orvane-installer-999999-1-plain "$scan"
        mkdir -p "$scan/orvane-installer-999998-1-deep"
        "$driver" chain "$scan/orvane-installer-999998-1-deep" "$depth"
        chmod 0700 "$scan/orvane-installer-999998-1-deep"
        touch -d '1 hour ago' "$scan/orvane-installer-999998-1-deep"
        measure "with the plant" "$driver" tidy "$scan" deep
        ratio
        for top in "$scan"/orvane-installer-*; do [ -d "$top" ] && "$driver" unchain "$top"; done
        umount "$bound"
        bound=
    else
        echo "  skipped: bind-mounting a folder needs root in a namespace that allows mounts"
    fi
fi

for case in width nested; do
    [ -z "$only" ] || [ "$only" = "$case" ] || continue
    levels=1
    [ "$case" = nested ] && levels=4
    echo "== a onefile leftover of $width entries with 240-character names in $levels nested folder(s)"
    scan=$tmp/width
    mkdir -p "$scan"
    plant() {
        old orvane-installer-999999-1-plain "$scan"
        old orvane-installer-999998-1-wide "$scan"
        python3 - "$scan/orvane-installer-999998-1-wide" "$1" "$2" <<'PY'
import os, sys
top, n, levels = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for level in range(levels):
    for i in range(n // levels):
        name = f"{i:09d}".rjust(237, "x") + ".so"
        os.close(os.open(os.path.join(top, name), os.O_CREAT | os.O_WRONLY, 0o600))
    if level + 1 < levels:
        top = os.path.join(top, "tcl86")
        os.mkdir(top)
PY
        touch -d '1 hour ago' "$scan/orvane-installer-999998-1-wide"
    }
    plant 8 "$levels"
    measure "without the plant" "$driver" tidy "$scan"
    plant "$width" "$levels"
    measure "with the plant" "$driver" tidy "$scan"
    ratio
done

if [ -z "$only" ] || [ "$only" = planted ]; then
    echo "== $planted empty files named like unpack folders in the scanned folder"
    scan=$tmp/planted
    mkdir -p "$scan"
    old orvane-installer-999999-1-plain "$scan"
    measure "without the plant" "$driver" tidy "$scan"
    old orvane-installer-999999-1-plain "$scan"
    python3 - "$scan" "$planted" <<'PY'
import os, sys
scan, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    os.close(os.open(os.path.join(scan, f"orvane-installer-{i}-1-plant"), os.O_CREAT | os.O_WRONLY, 0o600))
PY
    measure "with the plant" "$driver" tidy "$scan"
    ratio
    rm -rf "$scan"
fi
