#!/usr/bin/env bash
# The installer with something that is no file at one of its catalogue files' names (a FIFO, a socket, a
# link to an endless device, a file one byte over the bound): its dry run and its help stop at once with
# a message naming that file and exit status 1, never a hang, never a plan of raw catalogue keys.
# Usage: catalogue_plants_test.sh INSTALLER TEXT_FOLDER
set -euo pipefail
installer=$1
texts=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
# Outside the build tree the installer reads the text folder beside it.
mkdir "$work/app" "$work/payload" "$work/tmp"
cp "$installer" "$work/app/orvane-installer"
cp -r "$texts" "$work/app/text"
printf '#!/bin/sh\n' >"$work/payload/orvane-core"
chmod +x "$work/payload/orvane-core"
planted="$work/app/text/installer/planted.en.ini"
for kind in fifo socket zero oversized; do
  rm -f "$planted"
  case $kind in
    fifo) mkfifo "$planted"; why="it is not a regular file (a pipe, a device or a socket)" ;;
    socket) python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$planted"
            why="it is not a regular file (a pipe, a device or a socket)" ;;
    zero) ln -s /dev/zero "$planted"; why="it is not a regular file (a pipe, a device or a socket)" ;;
    oversized) truncate -s $((4 * 1024 * 1024 + 1)) "$planted"; why="it is larger than 4 MiB" ;;
  esac
  for args in "--headless --dry-run --accept-licence --payload $work/payload" "--help"; do
    set +e
    # shellcheck disable=SC2086
    TMPDIR="$work/tmp" timeout 60 "$work/app/orvane-installer" $args --log "$work/log" >"$work/out" 2>"$work/err"
    rc=$?
    set -e
    [ "$rc" -eq 1 ] || fail "$kind, $args: exit status $rc"
    [ "$(cat "$work/out" "$work/err")" = "orvane-installer: cannot read the catalogue file $planted: $why" ] ||
      fail "$kind, $args: $(head -c 400 "$work/out" "$work/err")"
    [ ! -e "$work/log" ] || fail "$kind, $args: the refusal wrote a log"
  done
done
echo "each planted catalogue file stops the installer at once, naming it"
