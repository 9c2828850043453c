#!/usr/bin/env bash
# Icon drawing: our driver drawing the nine-frame ICO and the nine PNG sizes of the desktop icon theme,
# beside ImageMagick's convert resizing one master image (our 256-pixel icon) to the same ICO frames and
# PNG sizes with the Lanczos filter, in one run. Prints the median wall time of each and their ratio.
#
# Usage: run.sh [--quick] [--rounds R]
# The driver is $ICON_DRIVER, else build/bench/icon/icon_driver in this source tree; the peer is
# $CONVERT, else /usr/bin/convert.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
driver=${ICON_DRIVER:-$here/../../build/bench/icon/icon_driver}
convert=${CONVERT:-/usr/bin/convert}
rounds=7
while [ $# -gt 0 ]; do
    case $1 in
        --quick) rounds=3 ;;
        --rounds) rounds=$2; shift ;;
        -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
        *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[ -x "$driver" ] || { echo "run.sh: no driver at $driver (build the icon_driver target)" >&2; exit 2; }
[ -x "$convert" ] || { echo "run.sh: ImageMagick's convert is needed at $convert" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvane-icon-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

now() { date +%s.%N; }
median() { tr ' ' '\n' | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

"$driver" master "$tmp/master.png"
png_sizes="16 22 24 32 48 64 128 256 512"
ico_sizes="256 16 20 24 32 40 48 64 128"

peer() {
    local args=("$tmp/master.png" -filter Lanczos)
    for s in $ico_sizes; do args+=("(" -clone 0 -resize "${s}x${s}!" ")"); done
    args+=(-delete 0 "$tmp/peer/orvane.ico")
    "$convert" "${args[@]}"
    for s in $png_sizes; do
        "$convert" "$tmp/master.png" -filter Lanczos -resize "${s}x${s}!" "png32:$tmp/peer/orvane-$s.png"
    done
}

echo "machine: $(nproc) cores; $("$convert" -version | head -1)"
ours="" theirs=""
for ((r = 1; r <= rounds; r++)); do
    mkdir -p "$tmp/ours" "$tmp/peer"
    t0=$(now); "$driver" draw "$tmp/ours" > /dev/null; t1=$(now)
    peer; t2=$(now)
    ours+=" $(echo "$t1 - $t0" | bc -l)"
    theirs+=" $(echo "$t2 - $t1" | bc -l)"
done
mo=$(echo "$ours" | median)
mt=$(echo "$theirs" | median)
printf 'ours (draw ICO + %d PNG sizes):  %.3f s median of %d\n' 9 "$mo" "$rounds"
printf 'convert (resize master):       %.3f s median of %d\n' "$mt" "$rounds"
printf 'ratio ours/convert: %.2f\n' "$(echo "$mo / $mt" | bc -l)"
