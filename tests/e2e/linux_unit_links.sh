#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn), with the single-file
# installer of build/dist alone: the service unit as an administrator reshapes it with systemd's own tools.
#   - the unit moved away and linked in (`systemctl link`), enabled and running: an upgrade whose restart
#     fails leaves the same link, enabled and active, and says "put back" only then; one that succeeds
#     writes the file the link names and keeps the link;
#   - the unit an alias of orvane-main.service: the upgrade writes orvane-main.service, and only one unit
#     runs the program, also after an upgrade that fails and rolls back;
#   - the unit a link to a unit that runs something else: refused with code 2 naming the link, nothing
#     changed.
#   linux_unit_links.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root to reuse; else one is made)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
. "$(dirname "$0")/root.sh"
e2e_start "$1" "${2:-}" coreutils orvane-e2e-links

fail() { echo "FAILED: $*" >&2; $E tail -40 /var/log/orvane-installer.log >&2 2>/dev/null || true; exit 1; }
check() { local what=$1; shift; $E "$@" >/dev/null 2>&1 || fail "$what"; }
install() { $E /tmp/dist/orvane-installer --headless --accept-licence --no-tray "$@"; }
capture() { set +e; out=$($E "$@" 2>&1); rc=$?; set -e; }
upgrade() { capture /tmp/dist/orvane-installer --headless --accept-licence --no-tray --action upgrade; }
# A systemctl ahead of the real one on the installer's PATH, refusing to restart the service.
fail_restart() {
  $E sh -c 'printf "%s\n" "#!/bin/sh" "case \" \$* \" in *\" restart orvane\"*) echo \"restart refused\" >&2; exit 1;; esac" \
    "exec /usr/bin/systemctl \"\$@\"" >/usr/sbin/systemctl && chmod 0755 /usr/sbin/systemctl' \
    || fail "could not put the failing systemctl in place"
}
restore_restart() { $E rm -f /usr/sbin/systemctl; }
# What systemd and the unit folder say of the service: the link, enablement and running state of each
# name, and the content of the file the link ends in.
unit_state() {
  $E sh -c 'cd /etc/systemd/system
    for u in orvane.service orvane-main.service; do
      printf "%s %s %s %s\n" "$u" "$(readlink "$u" || echo file)" "$(systemctl is-enabled "$u" 2>&1)" "$(systemctl is-active "$u" 2>&1)"
    done
    sha256sum "$(readlink -f orvane.service)"'
}
# The active services that run the installed program (the updater's oneshot runs only on a request).
running_units() {
  $E sh -c 'systemctl list-units --type=service --state=active --no-legend --plain | while read -r u _; do
      case $(systemctl show -P ExecStart "$u") in *"/opt/orvane/app/orvane-core"*) echo "$u";; esac; done'
}
wait_active() {
  $E sh -c 'for _ in $(seq 100); do systemctl is-active --quiet "$1" && exit 0; sleep 0.1; done; exit 1' sh "$1" \
    || fail "$1 did not start"
}

echo "== install, then the unit moved to /root and linked in, enabled and running"
install >"$work/install.out" 2>&1 || { cat "$work/install.out" >&2; fail "the install exited with $?"; }
# The payload's stand-in program ends at once; as a oneshot that remains after its exit the service stays
# active, so its running state shows. The drop-in changes nothing the installer reads.
$E sh -c 'mkdir -p /etc/systemd/system/orvane.service.d && printf "[Service]\nType=oneshot\nRemainAfterExit=yes\n" \
  >/etc/systemd/system/orvane.service.d/stays.conf' || fail "could not add the drop-in"
$E sh -c 'systemctl disable --now orvane.service && mv /etc/systemd/system/orvane.service /root/orvane.service \
  && systemctl daemon-reload && systemctl link /root/orvane.service && systemctl enable --now orvane.service' \
  >/dev/null 2>&1 || fail "could not link the unit in"
wait_active orvane.service
before=$(unit_state)
grep -q "^orvane.service /root/orvane.service enabled active" <<<"$before" || { echo "$before" >&2; fail "the linked unit is not set up"; }

echo "== an upgrade whose restart fails puts the link back, enabled and active"
fail_restart
upgrade
restore_restart
[ "$rc" = 1 ] || { echo "$out" >&2; fail "the failing upgrade exited with $rc"; }
wait_active orvane.service
after=$(unit_state)
[ "$after" = "$before" ] || { printf 'before:\n%s\nafter:\n%s\n' "$before" "$after" >&2; fail "the unit is not as it was"; }
grep -q "Rolled back: the previous installation was put back." <<<"$out" \
  || { echo "$out" >&2; fail "the roll-back did not say it put the previous installation back"; }

echo "== an upgrade that succeeds writes the linked file and keeps the link"
$E sh -c 'echo "# the administrator was here" >>/root/orvane.service && systemctl daemon-reload'
upgrade
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the upgrade exited with $rc"; }
[ "$($E readlink /etc/systemd/system/orvane.service)" = /root/orvane.service ] || fail "the link was replaced"
! $E grep -q "the administrator was here" /root/orvane.service || fail "the linked file was not written"
[ "$(running_units)" = orvane.service ] || { running_units >&2; fail "not exactly one unit runs the program"; }

echo "== the unit an alias of orvane-main.service"
$E sh -c 'systemctl disable --now orvane.service && mv /root/orvane.service /etc/systemd/system/orvane-main.service \
  && ln -s orvane-main.service /etc/systemd/system/orvane.service && systemctl daemon-reload \
  && systemctl enable --now orvane-main.service && echo "# the administrator was here" >>/etc/systemd/system/orvane-main.service \
  && systemctl daemon-reload' >/dev/null 2>&1 || fail "could not make the alias"
wait_active orvane-main.service
before=$(unit_state)
fail_restart
upgrade
restore_restart
[ "$rc" = 1 ] || { echo "$out" >&2; fail "the failing upgrade over the alias exited with $rc"; }
wait_active orvane-main.service
after=$(unit_state)
[ "$after" = "$before" ] || { printf 'before:\n%s\nafter:\n%s\n' "$before" "$after" >&2; fail "the alias is not as it was"; }
grep -q "Rolled back: the previous installation was put back." <<<"$out" || { echo "$out" >&2; fail "no put-back note"; }
[ "$(running_units)" = orvane-main.service ] || { running_units >&2; fail "not exactly one unit runs the program"; }
upgrade
[ "$rc" = 0 ] || { echo "$out" >&2; fail "the upgrade over the alias exited with $rc"; }
[ "$($E readlink /etc/systemd/system/orvane.service)" = orvane-main.service ] || fail "the alias was replaced"
! $E grep -q "the administrator was here" /etc/systemd/system/orvane-main.service || fail "the named unit was not written"
check "the named unit is enabled" systemctl is-enabled orvane-main.service
[ "$(running_units)" = orvane-main.service ] || { running_units >&2; fail "not exactly one unit runs the program"; }

echo "== the unit a link to a unit that runs something else"
$E sh -c 'systemctl disable --now orvane-main.service && printf "[Service]\nExecStart=/bin/sleep infinity\n" \
  >/etc/systemd/system/other.service && ln -sfn other.service /etc/systemd/system/orvane.service \
  && systemctl daemon-reload' >/dev/null 2>&1 || fail "could not link the unit elsewhere"
e2e_snapshot "$root" "$work/before.tree"
upgrade
[ "$rc" = 2 ] || { echo "$out" >&2; fail "the upgrade over a foreign link exited with $rc"; }
grep -q "/etc/systemd/system/orvane.service is a link to /etc/systemd/system/other.service" <<<"$out" \
  || { echo "$out" >&2; fail "the refusal does not name the link"; }
e2e_snapshot "$root" "$work/after.tree"
diff <(grep -v "var/log/orvane-installer.log" "$work/before.tree") <(grep -v "var/log/orvane-installer.log" "$work/after.tree") >&2 \
  || fail "the refused upgrade changed the tree"
echo "e2e: linked unit, alias unit and a foreign link: passed"
