#!/bin/sh
# Lays out the link fixture of the Win32 file tests in $1: Wine shows a POSIX link to a folder as a
# reparse point, and the test program cannot make links itself (CreateSymbolicLinkW is a stub in Wine).
set -eu
rm -rf "$1"
mkdir -p "$1/outside" "$1/tree/sub"
echo kept >"$1/outside/keep.txt"
echo x >"$1/tree/sub/file.txt"
echo y >"$1/tree/readonly.txt"
chmod 444 "$1/tree/readonly.txt"
ln -s ../../outside "$1/tree/sub/out"
ln -s outside "$1/dirlink"
ln -s outside "$1/alone"
# A tray log behind the folder link: the tray-log removal must not reach it.
mkdir -p "$1/outside/Logs"
echo log >"$1/outside/Logs/tray.log"
