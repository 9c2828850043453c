#!/usr/bin/env bash
# The main job end to end: the single-file installer of build/dist, copied alone into an empty folder,
# shows its real texts in --help and runs a headless dry run of an install against the payload it
# carries: it shows the plan, exits 0, and leaves neither its own unpack folder nor a staging folder
# behind. Also checks that what it carries needs nothing beyond a base system.
set -euo pipefail
dist=$1
if [ ! -x "$dist/orvane-installer" ] || [ ! -f "$dist/unpacked/payload.tar.xz" ]; then
  echo "no assembled release in $dist: build the orvane_payload target first" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
mkdir "$work/tmp" "$work/alone"
cp "$dist/orvane-installer" "$work/alone/"
installer="$work/alone/orvane-installer"
left() { ls -A "$work/tmp" | grep -E '^orvane-(installer|payload)-' || true; }

# Help and a usage error need no unpacked payload, and show texts, not catalogue keys.
TMPDIR="$work/tmp" "$installer" --help >"$work/help" 2>&1 || fail "--help exited with $?"
grep -q "Run without the setup wizard" "$work/help" || fail "the help shows no real texts: $(head -5 "$work/help")"
grep -Eq '(^|[^[:alnum:]])installer\.[a-z_]+\.[a-z_]+' "$work/help" && fail "the help shows catalogue keys"
set +e
TMPDIR="$work/tmp" "$installer" --action nonsense >"$work/usage" 2>&1
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "a usage error exited with $rc"
[ -z "$(left)" ] || fail "help or a usage error left $(left)"
# ... and they never write the payload: in a temporary folder with room for what is unpacked at start
# but not for the payload archive as well they still work, while a run that needs the payload cannot.
# Needs a private mount namespace (root) for the small folder.
if unshare -m true 2>/dev/null; then
  need=$(find "$dist/unpacked" -type f ! -name payload.tar.xz -printf '%s\n' | awk '{n += int(($1 + 4095) / 4096)} END {print n}')
  half=$(( $(stat -c %s "$dist/unpacked/payload.tar.xz") / 8192 ))
  mkdir "$work/small"
  in_small() {  # in_small ARGS...: the single file's exit code with TMPDIR on the small folder
    unshare -m bash -c 'mount -t tmpfs -o size=$(( ($1 + $2) * 4096 )) tmpfs "$3" && d=$3 && shift 3 && TMPDIR="$d" "$@"' \
      _ "$need" "$half" "$work/small" "$installer" "$@" >"$work/small.out" 2>&1
  }
  in_small --help || fail "--help in a folder without room for the payload: $(tail -3 "$work/small.out")"
  set +e
  in_small --action nonsense
  rc=$?
  in_small --headless --dry-run --accept-licence
  rc_dry=$?
  set -e
  [ "$rc" -eq 2 ] || fail "a usage error in a folder without room for the payload exited with $rc"
  [ "$rc_dry" -ne 0 ] && grep -q "No space left on device" "$work/small.out" &&
    grep -q "payload.tar.xz" "$work/small.out" || fail "the small folder has room for the payload, so it shows nothing"
else
  echo "no private mount namespace here: that help and usage errors leave the payload alone is not checked"
fi

set +e
TMPDIR="$work/tmp" "$installer" --headless --dry-run --accept-licence --log "$work/dry-run.log" \
  >"$work/out" 2>"$work/err"
rc=$?
set -e
cat "$work/out" "$work/err"
[ "$rc" -eq 0 ] || fail "exit status $rc"
grep -Eq "Unpacking the app files from $work/tmp/orvane-installer-[0-9]+-[0-9]+-[A-Za-z0-9]+/payload.tar.xz" \
  "$work/dry-run.log" || fail "the carried archive was not unpacked"
grep -q '\[plan 1/' "$work/dry-run.log" || fail "no plan was shown"
grep -q 'Done\.' "$work/dry-run.log" && fail "a dry run must not report Done."
grep -Eq '(^|[^[:alnum:]])installer\.[a-z_]+\.[a-z_]+' "$work/out" && fail "the plan shows catalogue keys"
[ -z "$(left)" ] || fail "left behind: $(left)"

# The payload carries what the Linux steps look for: the menu icons and the chrony drop-in pair.
contents=$(tar -tJf "$dist/unpacked/payload.tar.xz")
for f in orvane-chrony/chrony-orvane.conf orvane-chrony/chrony-orvane.sources orvane-icons/16x16/apps/orvane.png \
         orvane-icons/512x512/apps/orvane.png orvane-icons/scalable/apps/orvane.svg; do
  grep -qx "./$f" <<<"$contents" || fail "the payload lacks $f"
done

# Every program and library carried needs only the C library's own or what is carried beside it.
for f in "$dist/unpacked"/* "$dist/unpacked"/platforms/*; do
  [ -f "$f" ] && head -c 4 "$f" | grep -q 'ELF' || continue
  for lib in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case "$lib" in
      libc.so.6|libm.so.6|ld-linux-x86-64.so.2|libpthread.so.0|libdl.so.2|librt.so.1|libresolv.so.2) ;;
      *) [ -f "$dist/unpacked/$lib" ] || fail "$(basename "$f") needs $lib, which is not carried" ;;
    esac
  done
done
set +e
TMPDIR="$work/tmp" "$installer" --headless --dry-run --action uninstall --remove-data --data-dir /home \
  --log "$work/remove.log" >/dev/null 2>&1
rc=$?
set -e
[ "$rc" -ne 0 ] || fail "a dry run that would remove /home must fail"
grep -q "Not removing /home" "$work/remove.log" || fail "the refusal to remove /home was not logged"
echo "single file alone: real texts, plan shown, nothing left behind, nothing needed beyond a base system"
