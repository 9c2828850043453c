#!/usr/bin/env bash
# End to end on a throwaway Debian root booted with a real systemd (systemd-nspawn): a headless install
# from the assembled build/dist, checks of what it set up, then an uninstall with --remove-data.
#   linux_install.sh DIST_DIR [ROOT]   (ROOT: an existing debootstrapped root to reuse; else one is made)
# Needs root, debootstrap and systemd-container; never touches the host beyond its own folders.
set -euo pipefail
if [ "$(id -u)" != 0 ] || ! command -v systemd-nspawn >/dev/null || ! command -v debootstrap >/dev/null; then
  echo "SKIPPED: needs root, systemd-nspawn and debootstrap"; exit 77
fi
[ -x "$1/orvane-installer" ] || { echo "no assembled payload in $1: build the orvane_payload target first" >&2; exit 1; }
dist=$(realpath "$1")
root=${2:-}
work=$(mktemp -d /var/tmp/orvane-e2e-XXXXXX)
if [ -z "$root" ]; then
  root="$work/root"
  mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
  mirror=${mirror:-http://deb.debian.org/debian}
  # Without the package mirror there is nothing to test against: skip rather than fail.
  debootstrap --variant=minbase \
    --include=systemd,systemd-sysv,dbus,libpam-systemd,python3,polkitd,udev,curl,procps,passwd,libtomlplusplus3,libicu72,libspdlog1.10,libfmt9,libssl3,libarchive13,libcurl4,libqt6widgets6 \
    bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
      tail -5 "$work/debootstrap.log"; echo "SKIPPED: could not bootstrap a Debian root"; rm -rf "$work"; exit 77; }
  rm -rf "$root"/var/cache/apt/archives/*.deb
  echo e2e >"$root/etc/hostname"
fi
log="$work/boot.log"
setsid systemd-nspawn -D "$root" -b -M orvane-e2e --register=no --keep-unit --console=passive \
  --private-network --bind-ro="$dist":/tmp/dist >"$log" 2>&1 &
ns=$!
cleanup() {
  if [ -n "${E:-}" ]; then $E systemctl poweroff >/dev/null 2>&1 || true; fi
  wait "$ns" 2>/dev/null || true
  # --keep-unit leaves the container's empty cgroups behind at the roots of the hierarchies.
  for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    for g in payload supervisor; do
      [ -d "$h/$g" ] || continue
      find "$h/$g" -depth -type d 2>/dev/null | while read -r d; do
        [ -s "$d/cgroup.procs" ] || rmdir "$d" 2>/dev/null || true
      done
    done
  done
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 300); do L=$(pgrep -P "$ns" -x systemd || true); [ -n "$L" ] && break; sleep 0.1; done
[ -n "$L" ] || { cat "$log"; echo "FAILED: the container did not boot" >&2; exit 1; }
# Commands in the root get a clean environment of their own: nothing of the caller's (ORVANE_TEST_NO_EXEC,
# which CTest sets for the unit tests, least of all) reaches the installer there.
E="nsenter -t $L -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TERM=dumb"
for _ in $(seq 600); do
  case $($E systemctl is-system-running 2>/dev/null || true) in running|degraded) break;; esac; sleep 0.1
done

fail() { echo "FAILED: $*" >&2; $E cat /var/log/orvane-installer.log 2>/dev/null | tail -40 >&2 || true; exit 1; }
# The tree as files, modes, owners and contents, without the kernel's and the run's own folders.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
      -o -path ./var/log/journal -o -path ./var/tmp -o -path ./var/cache -o -path ./var/lib/systemd \) -prune \
    -o \( -type d -printf '%p\td\t%m\t%U:%G\n' \) -o \( -type l -printf '%p\tl\t%m\t%U:%G\t->%l\n' \) \
    -o \( -type f -printf '%p\tf\t%m\t%U:%G\t%s\n' \) -o -printf '%p\t%y\t%m\t%U:%G\n' | LC_ALL=C sort
   find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp -o -path ./var/log/journal \
      -o -path ./var/tmp -o -path ./var/cache -o -path ./var/lib/systemd \) -prune -o -type f -print0 \
    | LC_ALL=C sort -z | xargs -0 sha256sum) \
  | grep -Ev '^\./etc/(passwd|group|shadow|gshadow)-?\s|^[0-9a-f]+  \./etc/(passwd|group|shadow|gshadow)-$' >"$1"
}
check() { local what=$1; shift; $E "$@" >/dev/null 2>&1 || fail "$what"; }

snapshot "$work/before"
echo "== install"
$E /tmp/dist/orvane-installer --headless --accept-licence --no-tray || fail "install exited with $?"
check "the service account exists" id orvane
check "the operators group exists" getent group orvane
check "the launcher is in place" test -x /opt/orvane/app/orvane-core
check "the install manifest is written" test -f /opt/orvane/install.json
check "the unit is written" test -f /etc/systemd/system/orvane.service
check "the unit is enabled" systemctl is-enabled orvane.service
check "the first configuration is written" test -f /var/lib/orvane/config.toml
check "the polkit rule is written" test -f /etc/polkit-1/rules.d/50-orvane.rules
check "the command wrapper is written" test -x /usr/local/bin/orvane
check "the agreement is recorded" test -f /var/lib/orvane/eula.json
check "the consent is recorded" test -f /var/lib/orvane/telemetry/consent.json
owner=$($E stat -c %U /var/lib/orvane)
[ "$owner" = orvane ] || fail "the data folder belongs to $owner"

echo "== uninstall"
$E /tmp/dist/orvane-installer --headless --action uninstall --remove-data || fail "uninstall exited with $?"
$E test -e /etc/systemd/system/orvane.service && fail "the unit is still there"
$E test -e /opt/orvane/app && fail "the program folder is still there"
$E test -e /var/lib/orvane && fail "the data folder is still there"
$E id orvane >/dev/null 2>&1 && fail "the service account is still there"
snapshot "$work/after"
if ! diff -u "$work/before" "$work/after" >"$work/diff"; then
  cat "$work/diff" >&2
  fail "the uninstall left the machine different from before the install"
fi
echo "e2e: install and uninstall passed; $(wc -l <"$work/before") tree lines compared, nothing left behind"
