#!/usr/bin/env bash
# The picture program reads Xvfb's frame buffer (an XWD file) and windows of a running X server, writes PNG,
# counts colours, and fails with a message on what is not a picture.
#   picture_test.sh PICTURE
set -euo pipefail
picture=$1
work=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
is_png() { head -c 8 "$1" | od -An -tx1 | tr -d ' \n' | grep -qx 89504e470d0a1a0a; }
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 320x200x24 -fbdir "$work" -nolisten tcp 3>"$work/displayfd" 2>"$work/xvfb.log" &
xvfb=$!
read -r -t 30 number <"$work/displayfd" || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }

"$picture" convert "xwd:$work/Xvfb_screen0" "$work/screen.png" || fail "the frame buffer was not read"
is_png "$work/screen.png" || fail "convert wrote no PNG"
[ "$("$picture" colours "$work/screen.png")" = 1 ] || fail "an empty screen shows more than one colour"
DISPLAY=":$number" "$picture" grab root "$work/root.png" || fail "the root window was not grabbed"
is_png "$work/root.png" || fail "grab wrote no PNG"

echo "not a picture" >"$work/text.png"
if "$picture" colours "$work/text.png" 2>"$work/err"; then fail "a text file counted as a picture"; fi
grep -q "orvane_picture:" "$work/err" || fail "no message for a file that is no picture"
"$picture" nonsense 2>/dev/null && fail "an unknown command was accepted"
echo ok
