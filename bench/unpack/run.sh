#!/usr/bin/env bash
# Payload unpack: the installer's own unpack (every member checked) beside GNU tar extracting the same
# archives, in one run. Prints the median wall time of each, their ratio and the peak resident memory, then
# shows that the unpack's memory does not grow with member size (archives holding a single zero-filled
# member of 1 MiB, 64 MiB and 1 GiB).
#
# Usage: run.sh [--quick] [--formats "xz gz"] [--files N] [--mb M] [--big-mb M] [--rounds R]
# The driver is $UNPACK_DRIVER, else build/bench/unpack/unpack_driver in this source tree. Everything is
# generated below one private temporary folder, removed at the end.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
driver=${UNPACK_DRIVER:-$here/../../build/bench/unpack/unpack_driver}
formats="xz gz"
files=20000
mb=300
big_mb=1024
rounds=3
while [ $# -gt 0 ]; do
    case $1 in
        --quick) rounds=1; formats=xz ;;
        --formats) formats=$2; shift ;;
        --files) files=$2; shift ;;
        --mb) mb=$2; shift ;;
        --big-mb) big_mb=$2; shift ;;
        --rounds) rounds=$2; shift ;;
        -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
        *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
[ -x "$driver" ] || { echo "run.sh: no driver at $driver (build the unpack_driver target)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "run.sh: /usr/bin/time is needed" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvane-unpack-bench.XXXXXX")
cleanup() { rm -rf "$tmp"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir "$tmp/stage"

# The build's own archive form: numeric root owner, sorted names, members relative to the payload folder.
pack() {  # pack FOLDER FORMAT OUT
    case $2 in
        xz) tar -C "$1" --owner=0 --group=0 --numeric-owner --sort=name -cf - . | xz -T0 --block-size=1MiB -3 > "$3" ;;
        gz) tar -C "$1" --owner=0 --group=0 --numeric-owner --sort=name -cf - . | gzip -6 > "$3" ;;
        *) echo "run.sh: unknown format $2" >&2; exit 2 ;;
    esac
}

# measure OUTVAR CMD...: runs CMD under /usr/bin/time; OUTVAR gets "wall rss_kib cpu_s".
measure() {
    local var=$1
    shift
    sync
    /usr/bin/time -f "%e %M %U %S" -o "$tmp/time" "$@" > "$tmp/cmd.out" 2> "$tmp/cmd.err" ||
        { cat "$tmp/cmd.err" >&2; echo "run.sh: failed: $*" >&2; exit 1; }
    printf -v "$var" '%s' "$(awk '{printf "%s %s %.2f", $1, $2, $3 + $4}' "$tmp/time")"
}

run_installer() {  # run_installer ARCHIVE OUT
    measure result "$driver" "$1" "$tmp/stage" "$2"
}
run_tar() {
    mkdir "$2"
    measure result tar -xf "$1" -C "$2"
}

# What both must produce: the same folders, files with their sizes, links with their targets.
listing() {
    (cd "$1" && find . -mindepth 1 \( -type d -printf 'd %P\n' \) -o \( -type f -printf 'f %s %P\n' \) \
        -o \( -type l -printf 'l %P -> %l\n' \) -o -printf '? %P\n' | LC_ALL=C sort)
}

median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

echo "machine: $(nproc) cores; $(tar --version | head -1); $(xz --version | head -1)"
echo "generating about $mb MiB in $files files ..."
python3 "$here/make_payload.py" "$tmp/tree" --files "$files" --mb "$mb"

printf '\n%-6s %-10s %10s %10s %14s\n' format tool "wall s" "cpu s" "peak RSS MiB"
summary=()
for fmt in $formats; do
    archive=$tmp/payload.tar.$fmt
    pack "$tmp/tree" "$fmt" "$archive"
    walls_i="" walls_t="" rss_i=0 rss_t=0 cpu_i="" cpu_t=""
    for ((r = 1; r <= rounds; r++)); do
        order="installer tar"
        [ $((r % 2)) -eq 0 ] && order="tar installer"
        for tool in $order; do
            out=$tmp/out-$tool
            if [ "$tool" = installer ]; then run_installer "$archive" "$out"; else run_tar "$archive" "$out"; fi
            read -r wall rss cpu <<< "$result"
            if [ "$tool" = installer ]; then
                walls_i+=" $wall"; cpu_i+=" $cpu"; [ "$rss" -gt "$rss_i" ] && rss_i=$rss
            else
                walls_t+=" $wall"; cpu_t+=" $cpu"; [ "$rss" -gt "$rss_t" ] && rss_t=$rss
            fi
        done
        if [ "$r" -eq 1 ]; then
            listing "$tmp/out-installer" > "$tmp/list-installer"
            listing "$tmp/out-tar" > "$tmp/list-tar"
            if ! cmp -s "$tmp/list-installer" "$tmp/list-tar"; then
                echo "run.sh: the two unpacks differ:" >&2
                diff "$tmp/list-installer" "$tmp/list-tar" | head -20 >&2
                exit 1
            fi
            entries=$(wc -l < "$tmp/list-tar")
        fi
        rm -rf "$tmp/out-installer" "$tmp/out-tar"
    done
    wi=$(median <<< "$walls_i"); wt=$(median <<< "$walls_t")
    printf '%-6s %-10s %10s %10s %14s\n' "$fmt" installer "$wi" "$(median <<< "$cpu_i")" "$(mib "$rss_i")"
    printf '%-6s %-10s %10s %10s %14s\n' "$fmt" "GNU tar" "$wt" "$(median <<< "$cpu_t")" "$(mib "$rss_t")"
    summary+=("$(awk -v a="$wi" -v b="$wt" -v f="$fmt" -v n="$entries" -v s="$(du -m "$archive" | cut -f1)" \
        'BEGIN {printf "%s (%d entries, archive %d MiB): installer/tar wall-time ratio %.2f", f, n, s, (b > 0 ? a / b : 0)}')")
    rm -f "$archive"
done
rm -rf "$tmp/tree"
echo
printf '%s\n' "${summary[@]}"
echo "(median of $rounds round(s); tar runs its decompressor as a second process: its cpu counts both, its peak"
echo " RSS is the larger of the two)"

# Memory against member size: one archive with a single small member, one with a single large one.
echo
echo "peak RSS against member size (one zero-filled member each; xz's 4 MiB dictionary is reached by 64 MiB):"
for fmt in $formats; do
    for size in $(printf "%s\n" 1 64 "$big_mb" | sort -nu); do
        mkdir -p "$tmp/m-$size"
        truncate -s "${size}M" "$tmp/m-$size/member.bin"
        pack "$tmp/m-$size" "$fmt" "$tmp/m-$size.tar.$fmt"
        rm -rf "$tmp/m-$size"
        run_installer "$tmp/m-$size.tar.$fmt" "$tmp/out-installer"
        read -r wall_i rss_i _ <<< "$result"
        [ "$(stat -c %s "$tmp/out-installer/member.bin")" -eq $((size << 20)) ] || { echo "run.sh: short member" >&2; exit 1; }
        rm -rf "$tmp/out-installer"
        run_tar "$tmp/m-$size.tar.$fmt" "$tmp/out-tar"
        read -r wall_t rss_t _ <<< "$result"
        rm -rf "$tmp/out-tar" "$tmp/m-$size.tar.$fmt"
        printf '  %-3s %5d MiB member: installer %7s MiB in %6s s   GNU tar %7s MiB in %6s s\n' \
            "$fmt" "$size" "$(mib "$rss_i")" "$wall_i" "$(mib "$rss_t")" "$wall_t"
    done
done
