#!/usr/bin/env bash
# Tree copy: the installer's copy_tree plus secure_tree beside `cp -a` of the same generated tree (about
# 20,000 entries: files, folders, links inside and out, a few set-id and group-writable files), in one run.
# Prints the median wall time of each and their ratio.
#
# Usage: run.sh [--quick] [--files N] [--folders N] [--mb M] [--rounds R]
# The driver is $TREE_DRIVER, else build/bench/tree/tree_driver in this source tree. Everything is generated
# below one private temporary folder, removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
driver=${TREE_DRIVER:-$here/../../build/bench/tree/tree_driver}
files=18000
folders=1900
mb=100
rounds=3
links=80
links_out=20
while [ $# -gt 0 ]; do
    case $1 in
        --quick) rounds=1 ;;
        --files) files=$2; shift ;;
        --folders) folders=$2; shift ;;
        --mb) mb=$2; shift ;;
        --rounds) rounds=$2; shift ;;
        -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
        *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[ -x "$driver" ] || { echo "run.sh: no driver at $driver (build the tree_driver target)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "run.sh: /usr/bin/time is needed" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvane-tree-bench.XXXXXX")
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

# measure CMD...: runs CMD under /usr/bin/time; `result` gets "wall rss_kib cpu_s".
measure() {
    sync
    /usr/bin/time -f "%e %M %U %S" -o "$tmp/time" "$@" > "$tmp/cmd.out" 2> "$tmp/cmd.err" ||
        { cat "$tmp/cmd.err" >&2; echo "run.sh: failed: $*" >&2; exit 1; }
    result=$(awk '{printf "%s %s %.2f", $1, $2, $3 + $4}' "$tmp/time")
}

listing() {
    (cd "$1" && find . -mindepth 1 \( -type d -printf 'd %P\n' \) -o \( -type f -printf 'f %s %P\n' \) \
        -o \( -type l -printf 'l %P -> %l\n' \) -o -printf '? %P\n' | LC_ALL=C sort)
}
median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "machine: $(nproc) cores; $(cp --version | head -1)"
python3 "$here/../unpack/make_payload.py" "$tmp/src" --files "$files" --folders "$folders" --mb "$mb" --large 2 \
    --links "$links" --links-out "$links_out" --odd-modes 40
entries=$(find "$tmp/src" -mindepth 1 | wc -l)

walls_i="" walls_c="" cpu_i="" cpu_c="" copy_s="" secure_s=""
for ((r = 1; r <= rounds; r++)); do
    order="installer cp"
    [ $((r % 2)) -eq 0 ] && order="cp installer"
    for tool in $order; do
        if [ "$tool" = installer ]; then
            measure "$driver" "$tmp/src" "$tmp/out-installer"
            read -r wall _ cpu <<< "$result"
            walls_i+=" $wall"; cpu_i+=" $cpu"
            copy_s+=" $(sed -n 's/.*copy_s=\([0-9.]*\).*/\1/p' "$tmp/cmd.out")"
            secure_s+=" $(sed -n 's/.*secure_s=\([0-9.]*\).*/\1/p' "$tmp/cmd.out")"
            removed=$(sed -n 's/.*removed=\([0-9]*\).*/\1/p' "$tmp/cmd.out")
        else
            measure cp -a "$tmp/src" "$tmp/out-cp"
            read -r wall _ cpu <<< "$result"
            walls_c+=" $wall"; cpu_c+=" $cpu"
        fi
    done
    if [ "$r" -eq 1 ]; then
        # The same tree, less the links that lead out; nothing set-id or group/other-writable left.
        listing "$tmp/out-installer" > "$tmp/list-installer"
        listing "$tmp/out-cp" | grep -v '^l .*\.out -> ' > "$tmp/list-cp" || true
        if ! cmp -s "$tmp/list-installer" "$tmp/list-cp"; then
            echo "run.sh: the copies differ:" >&2
            diff "$tmp/list-installer" "$tmp/list-cp" | head -20 >&2
            exit 1
        fi
        if [ -n "$(find "$tmp/out-installer" ! -type l -perm /6022 -print -quit)" ]; then
            echo "run.sh: the cleaned copy still holds set-id or group/other-writable entries" >&2
            exit 1
        fi
    fi
    rm -rf "$tmp/out-installer" "$tmp/out-cp"
done

wi=$(median <<< "$walls_i"); wc_=$(median <<< "$walls_c")
echo
printf '%-26s %10s %10s\n' tool "wall s" "cpu s"
printf '%-26s %10s %10s\n' "copy_tree + secure_tree" "$wi" "$(median <<< "$cpu_i")"
printf '%-26s %10s %10s\n' "  of which copy_tree" "$(median <<< "$copy_s")" ""
printf '%-26s %10s %10s\n' "  of which secure_tree" "$(median <<< "$secure_s")" ""
printf '%-26s %10s %10s\n' "cp -a" "$wc_" "$(median <<< "$cpu_c")"
echo
awk -v a="$wi" -v b="$wc_" -v n="$entries" -v s="$(du -sm "$tmp/src" | cut -f1)" -v k="$removed" -v r="$rounds" \
    'BEGIN {printf "%d entries, %d MiB (%d removed by the clean-up): copy_tree+secure_tree / cp -a wall-time ratio %.2f (median of %d)\n", n, s, k, (b > 0 ? a / b : 0), r}'
