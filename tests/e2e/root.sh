# Sourced by the end-to-end scripts: a throwaway Debian root booted with a real systemd (systemd-nspawn).
# The caller has made its scratch folder `$work`, which e2e_shutdown removes.

# Skips the test without root; fails it without a tool that scripts/setup.sh installs (each name given, and
# systemd-nspawn and debootstrap), so that a check is never left out unseen.
e2e_need_tools() {
  if [ "$(id -u)" != 0 ]; then
    echo "SKIPPED: needs root"; exit 77
  fi
  local tool
  for tool in systemd-nspawn debootstrap "$@"; do
    command -v "$tool" >/dev/null || { echo "FAILED: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
  done
}

# e2e_bootstrap ROOT PACKAGE: a minimal Debian 12 root with systemd and PACKAGE. Without the package mirror
# there is nothing to test against: the test is skipped rather than failed.
e2e_bootstrap() {
  local root=$1 extra=$2 mirror
  mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
  mirror=${mirror:-http://deb.debian.org/debian}
  debootstrap --variant=minbase \
    --include="systemd,systemd-sysv,dbus,libpam-systemd,python3,polkitd,udev,curl,procps,passwd,$extra" \
    bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
      tail -5 "$work/debootstrap.log"; echo "SKIPPED: could not bootstrap a Debian root"; rm -rf "$work"; exit 77; }
  rm -rf "$root"/var/cache/apt/archives/*.deb
  echo e2e >"$root/etc/hostname"
}

# e2e_boot ROOT MACHINE: boots ROOT with `$work/release` read-only at /tmp/dist and waits until its system
# runs. Sets `ns` (the container's process), `L` (its systemd) and `E`, the prefix that runs a command in
# the root with a clean environment of its own (plus the words in `E_ENV`): nothing of the caller's
# (ORVANE_TEST_NO_EXEC, which CTest sets for the unit tests, least of all) reaches the installer there.
e2e_boot() {
  local root=$1 machine=$2 log="$work/boot.log"
  setsid systemd-nspawn -D "$root" -b -M "$machine" --register=no --keep-unit --console=passive \
    --private-network --bind-ro="$work/release":/tmp/dist >"$log" 2>&1 &
  ns=$!
  L=
  for _ in $(seq 300); do L=$(pgrep -P "$ns" -x systemd || true); [ -n "$L" ] && break; sleep 0.1; done
  [ -n "$L" ] || { cat "$log"; echo "FAILED: the container did not boot" >&2; exit 1; }
  E="nsenter -t $L -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8${E_ENV:+ $E_ENV}"
  for _ in $(seq 600); do
    case $($E systemctl is-system-running 2>/dev/null || true) in running|degraded) break;; esac; sleep 0.1
  done
}

# Powers the root off, removes the empty cgroups that --keep-unit leaves behind at the roots of the
# hierarchies, then `$work`.
e2e_shutdown() {
  if [ -n "${E:-}" ]; then $E systemctl poweroff >/dev/null 2>&1 || true; fi
  if [ -n "${ns:-}" ]; then wait "$ns" 2>/dev/null || true; fi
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

# e2e_snapshot ROOT OUT: the tree as files, modes, owners and contents, without the kernel's and the run's
# own folders, and without shadow-utils' backups of the account files, which keep a removed account.
e2e_snapshot() {
  local root=$1
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp \
      -o -path ./var/log/journal -o -path ./var/tmp -o -path ./var/cache -o -path ./var/lib/systemd \) -prune \
    -o \( -type d -printf '%p\td\t%m\t%U:%G\n' \) -o \( -type l -printf '%p\tl\t%m\t%U:%G\t->%l\n' \) \
    -o \( -type f -printf '%p\tf\t%m\t%U:%G\t%s\n' \) -o -printf '%p\t%y\t%m\t%U:%G\n' | LC_ALL=C sort
   find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run -o -path ./tmp -o -path ./var/log/journal \
      -o -path ./var/tmp -o -path ./var/cache -o -path ./var/lib/systemd \) -prune -o -type f -print0 \
    | LC_ALL=C sort -z | xargs -0 sha256sum) \
  | grep -Ev '^\./etc/(passwd|group|shadow|gshadow)-?\s|^[0-9a-f]+  \./etc/(passwd|group|shadow|gshadow)-$' >"$2"
}

# e2e_start DIST ROOT PACKAGES MACHINE [FILE…]: the start most runs share. Checks the tools and that DIST
# holds an assembled single file, makes `$work`, bootstraps a root with PACKAGES unless ROOT names one to
# reuse, lays the single file (and each FILE) into the release folder and boots the root as MACHINE, to be
# shut down when the script exits. Sets `dist`, `root` and `work` besides what e2e_boot sets.
e2e_start() {
  local packages=$3 machine=$4 file
  e2e_need_tools
  [ -x "$1/orvane-installer" ] || { echo "no assembled payload in $1: build the orvane_payload target first" >&2; exit 1; }
  dist=$(realpath "$1")
  root=$2
  work=$(mktemp -d "/var/tmp/$machine-XXXXXX")
  if [ -z "$root" ]; then
    root="$work/root"
    e2e_bootstrap "$root" "$packages"
  fi
  mkdir "$work/release"
  cp "$dist/orvane-installer" "$work/release/"
  for file in "${@:5}"; do cp "$file" "$work/release/"; done
  trap e2e_shutdown EXIT
  E_ENV="TERM=dumb" e2e_boot "$root" "$machine"
}
