#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn), with the single-file
# installer of build/dist alone: the unit reader takes what systemd 252 takes.
#   - ExecStart lines systemd reads with escapes, quotes inside words, prefixes inside quotes, "@" and
#     unknown escapes: systemctl show gives each program and argument vector of the reader's table, and a
#     dry-run uninstall finds the install in /opt/orvane rather than refusing two readings;
#   - a folder named "*.conf" and a hidden drop-in beside the unit: listed (or not) as systemd lists them;
#   - without systemd (its runtime folder hidden), a unit's own drop-in in /usr/lib wins over a
#     "service.d" one of the same name in /etc;
#   - a drop-in named "10 my local.conf" that sets the unit's folder back, alone and beside a runtime
#     property (systemctl set-property --runtime): upgrade, repair and uninstall run as without it, and the
#     machine is as before.
#   linux_unit_reading.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_start "$1" "${2:-}" coreutils orvane-e2e-reader

fail() { echo "FAILED: $*" >&2; $E tail -40 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
installer() { set +e; out=$($E /tmp/dist/orvane-installer --headless "$@" 2>&1); rc=$?; set -e; }
expect() { [ "$rc" = "$1" ] || { echo "$out" >&2; fail "$2 exited with $rc, not $1"; }; }
done_() { grep -qx "Done." <<<"$out" || { echo "$out" >&2; fail "$1 did not say Done."; }; }
told() { ! grep -qF "cannot be told" <<<"$out" || { echo "$out" >&2; fail "$1: the readings were taken for two"; }; }
same_as_before() {
  e2e_snapshot "$root" "$work/after"
  if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
    cat "$work/diff" >&2
    fail "$1: the machine is not as it was before the install"
  fi
}
unit=/etc/systemd/system/orvane.service
dropins=/etc/systemd/system/orvane.service.d
core=/opt/orvane/app/orvane-core
show() { $E systemctl show -p "$1" --value orvane.service; }
# Sets the unit file's ExecStart to $1, as written.
set_exec() {
  $E python3 -c 'import re, sys; p = "/etc/systemd/system/orvane.service"; t = open(p).read()
open(p, "w").write(re.sub(r"(?m)^ExecStart=.*$", lambda m: "ExecStart=" + sys.argv[1], t))' "$1" ||
    fail "could not set ExecStart"
  $E systemctl daemon-reload
}
# Replaces every "/opt/orvane/app" of the unit file with $1.
edit_unit() { $E sed -i "s|/opt/orvane/app|$1|g" $unit || fail "could not edit the unit"; $E systemctl daemon-reload; }
dry_uninstall() {
  installer --dry-run --action uninstall "$@"
  expect 0 "the dry-run uninstall of ExecStart=$value"
  told "the dry-run uninstall of ExecStart=$value"
}

# apt's daily timers would write their lock file into the tree while the test runs.
$E systemctl stop apt-daily.timer apt-daily-upgrade.timer >/dev/null 2>&1 || true
e2e_snapshot "$root" "$work/before"
installer --accept-licence --no-tray
expect 0 "the install"
$E cp $unit /root/unit.orig

echo "== ExecStart as systemd reads it"
# value <TAB> the path systemd shows <TAB> its argv[] (the unit test's table holds the same cases)
while IFS=$'\t' read -r value path argv; do
  set_exec "$value"
  [ "$(show LoadState)" = loaded ] || fail "systemd did not load ExecStart=$value: $(show LoadState)"
  got=$(show ExecStart)
  want="{ path=$path ; argv[]=$argv ; "
  [ "${got#"$want"}" != "$got" ] || fail "systemd reads ExecStart=$value as $got, not $want"
  dry_uninstall
done <<'TABLE'
/opt/orv\141ne/app/orvane-core sup\145rvise	/opt/orvane/app/orvane-core	/opt/orvane/app/orvane-core supervise
/opt/orv\u0061ne/app/orvane-core sup\u0065rvise	/opt/orvane/app/orvane-core	/opt/orvane/app/orvane-core supervise
/opt/orv\U00000061ne/app/orvane-core supervise \u00e9	/opt/orvane/app/orvane-core	/opt/orvane/app/orvane-core supervise é
/opt/"orvane"/app/orvane-core super"vi"se	/opt/orvane/app/orvane-core	/opt/orvane/app/orvane-core supervise
/opt/or'van'e/app/orvane-core "a b"c 'it''s'	/opt/orvane/app/orvane-core	/opt/orvane/app/orvane-core a bc its
"-/opt/orvane/app/orvane-core" supervise	/opt/orvane/app/orvane-core	/opt/orvane/app/orvane-core supervise
@/opt/orvane/app/orvane-core argzero supervise	/opt/orvane/app/orvane-core	argzero supervise
-!!/opt//orvane/./app/orvane-core supervise	/opt/orvane/app/orvane-core	/opt//orvane/./app/orvane-core supervise
/opt/orvane/app/orvane-core "q\"q" 'a\'b' \q \x00 \777	/opt/orvane/app/orvane-core	/opt/orvane/app/orvane-core q"q a'b \q \x00 \777
/opt/orvane/app/orvane-core \; x	/opt/orvane/app/orvane-core	/opt/orvane/app/orvane-core ; x
/opt/%p/app/orvane-core supervise \x25n	/opt/orvane/app/orvane-core	/opt/orvane/app/orvane-core supervise orvane.service
/opt/orvane/app/orvane-core supervise ; -/opt/%Z/x	/opt/orvane/app/orvane-core	/opt/orvane/app/orvane-core supervise
TABLE
$E cp /root/unit.orig $unit
$E systemctl daemon-reload

echo "== a folder named *.conf and a hidden drop-in"
$E mkdir -p "$dropins/20-folder.conf"
$E sh -c "printf '[Service]\nWorkingDirectory=/opt/hidden/app\n' >$dropins/.30-hidden.conf"
$E systemctl daemon-reload
[ "$(show DropInPaths)" = "$dropins/20-folder.conf" ] || fail "systemd lists the drop-ins as $(show DropInPaths)"
value="(a folder named 20-folder.conf)"
dry_uninstall
$E rm -r $dropins

echo "== without systemd: the unit's own drop-in in /usr/lib before service.d's in /etc"
$E sh -c "mkdir -p /usr/lib/systemd/system/orvane.service.d /etc/systemd/system/service.d
  printf '[Service]\nWorkingDirectory=/opt/orvane/app\n' >/usr/lib/systemd/system/orvane.service.d/10-x.conf
  printf '[Service]\nWorkingDirectory=-/opt/elsewhere/app\n' >/etc/systemd/system/service.d/10-x.conf"
$E systemctl daemon-reload
[ "$(show DropInPaths)" = /usr/lib/systemd/system/orvane.service.d/10-x.conf ] ||
  fail "systemd takes the drop-ins $(show DropInPaths)"
[ "$(show WorkingDirectory)" = /opt/orvane/app ] || fail "systemd runs in $(show WorkingDirectory)"
set +e
out=$($E unshare -m sh -c 'mount -t tmpfs none /run/systemd && exec /tmp/dist/orvane-installer --headless --dry-run --action uninstall' 2>&1)
rc=$?
set -e
value="(offline, service.d beside the unit's own)"
expect 0 "the dry-run uninstall without systemd"
told "the dry-run uninstall without systemd"
$E rm -r /usr/lib/systemd/system/orvane.service.d /etc/systemd/system/service.d
$E systemctl daemon-reload

echo "== a drop-in named '10 my local.conf'"
$E mkdir -p $dropins
$E sh -c "printf '%s\n' '[Service]' 'WorkingDirectory=/opt/orvane/app' 'ExecStart=' \
  'ExecStart=/opt/orvane/app/orvane-core supervise' >'$dropins/10 my local.conf'"
for runtime in no yes; do
  if [ $runtime = yes ]; then
    $E systemctl set-property --runtime orvane.service CPUWeight=50 || fail "no runtime property"
    show DropInPaths | grep -qF '"'"$dropins/10 my local.conf"'"' || fail "systemd does not quote: $(show DropInPaths)"
    show DropInPaths | grep -qF "50-CPUWeight.conf" || fail "no runtime drop-in: $(show DropInPaths)"
  fi
  for action in upgrade repair; do
    # The unit file names another folder, which the drop-in sets back: read without it, the files and
    # systemd would differ.
    edit_unit /opt/old/app
    [ "$(show WorkingDirectory)" = /opt/orvane/app ] || fail "systemd does not take the drop-in: $(show WorkingDirectory)"
    installer --accept-licence --no-tray --action $action
    expect 0 "the $action with the spaced drop-in (runtime property: $runtime)"
    done_ "the $action with the spaced drop-in (runtime property: $runtime)"
  done
done
edit_unit /opt/old/app
installer --action uninstall --remove-data
expect 0 "the uninstall with the spaced drop-in and the runtime property"
done_ "the uninstall with the spaced drop-in and the runtime property"
# The drop-in is the machine owner's own file, which no uninstall takes.
$E rm -r $dropins /root/unit.orig
same_as_before "the spaced drop-in"
echo "e2e: the unit reader takes what systemd takes: passed"
