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

# e2e_debootstrap ROOT INCLUDE: a minimal Debian 12 root with the packages INCLUDE (commas) at ROOT. Without
# the package mirror there is nothing to test against: the test is skipped rather than failed.
e2e_debootstrap() {
  local root=$1 include=$2 mirror log
  mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1)
  mirror=${mirror:-http://deb.debian.org/debian}
  log=$(mktemp /var/tmp/orvane-debootstrap-XXXXXX.log)
  debootstrap --variant=minbase ${include:+--include="$include"} bookworm "$root" "$mirror" >"$log" 2>&1 || {
    tail -5 "$log"; rm -f "$log"; echo "SKIPPED: could not bootstrap a Debian root"; rm -rf "$root" "${work:-}"
    exit 77; }
  rm -f "$log"
  rm -rf "$root"/var/cache/apt/archives/*.deb
}

# e2e_package_set PACKAGES: the packages (commas) in one order, without those every root has anyway, so
# that rounds asking for the same root share it.
e2e_package_set() {
  tr ',' '\n' <<<"$1" | grep -Evx 'coreutils|' | LC_ALL=C sort -u | paste -sd, -
}

# e2e_root ROOT INCLUDE [NAME]: lays a fresh root with INCLUDE at ROOT. Within a test run (ORVANE_E2E_ROOTS
# names the run's folder of base roots, which the run empties first) each package set is bootstrapped once,
# by the first round that asks for it while the others wait, and every round gets a copy of its own; a
# round run by hand bootstraps its own root. NAME keeps base roots of other kinds apart.
e2e_root() {
  local root=$1 include=$2 base lock all
  if [ -z "${ORVANE_E2E_ROOTS:-}" ]; then e2e_debootstrap "$root" "$include"; return; fi
  # Shared while a round bootstraps or copies; the tests that empty the folder take it alone.
  exec {all}>"$ORVANE_E2E_ROOTS.lock"
  flock -s "$all"
  mkdir -p "$ORVANE_E2E_ROOTS"
  base="$ORVANE_E2E_ROOTS/${3:-booted}-$(tr ',' '+' <<<"${include:-plain}")"
  exec {lock}>"$base.lock"
  flock "$lock"
  if [ ! -e "$base.done" ]; then
    rm -rf "$base"
    e2e_debootstrap "$base" "$include"
    touch "$base.done"
  fi
  flock -u "$lock"
  exec {lock}>&-
  # Owners, modes, links, device files, hard links and file capabilities as the bootstrap made them.
  cp -a "$base" "$root"
  exec {all}>&-
}

# e2e_bootstrap ROOT PACKAGES: a minimal Debian 12 root with systemd and PACKAGES (commas) at ROOT.
e2e_bootstrap() {
  local set
  set=$(e2e_package_set "systemd,systemd-sysv,dbus,libpam-systemd,python3,polkitd,udev,curl,procps,passwd,$2")
  e2e_root "$1" "$set"
  echo e2e >"$1/etc/hostname"
}

# e2e_boot ROOT MACHINE: boots ROOT with `$work/release` read-only at /tmp/dist and waits until its system
# runs. Sets `ns` (the container's process), `L` (its systemd) and `E`, the prefix that runs a command in
# the root with a clean environment of its own (plus the words in `E_ENV`): nothing of the caller's
# (ORVANE_TEST_NO_EXEC, which CTest sets for the unit tests, least of all) reaches the installer there.
e2e_boot() {
  local root=$1 machine=$2 log="$work/boot.log" cg
  e2e_cgroup "$machine"
  # The container's cgroups go below this round's own (nspawn makes them beside itself): rounds that run
  # side by side never share or tidy each other's.
  (for cg in "${e2e_cgroups[@]}"; do echo "$BASHPID" >"$cg/cgroup.procs"; done
   exec setsid systemd-nspawn -D "$root" -b -M "$machine" --register=no --keep-unit --console=passive \
     --private-network --bind-ro="$work/release":/tmp/dist) >"$log" 2>&1 &
  ns=$!
  L=
  for _ in $(seq 300); do L=$(pgrep -P "$ns" -x systemd || true); [ -n "$L" ] && break; sleep 0.1; done
  [ -n "$L" ] || { cat "$log"; echo "FAILED: the container did not boot" >&2; exit 1; }
  E="nsenter -t $L -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8${E_ENV:+ $E_ENV}"
  for _ in $(seq 600); do
    case $($E systemctl is-system-running 2>/dev/null || true) in running|degraded) break;; esac; sleep 0.1
  done
}

# e2e_cgroup MACHINE: makes this round's own cgroup, MACHINE-PID, in each hierarchy that systemd uses and
# lists them in `e2e_cgroups`. Without a writable hierarchy the list is empty and the container starts in
# the round's own cgroup.
e2e_cgroup() {
  local h name="$1-$$"
  e2e_cgroups=()
  for h in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [ -f "$h/cgroup.procs" ] || continue
    mkdir -p "$h/$name" 2>/dev/null && e2e_cgroups+=("$h/$name")
  done
}

# Powers the root off, removes this round's cgroups (the container's, which --keep-unit leaves behind,
# emptied by then), then `$work`.
e2e_shutdown() {
  local cg
  if [ -n "${E:-}" ]; then $E systemctl poweroff >/dev/null 2>&1 || true; fi
  if [ -n "${ns:-}" ]; then wait "$ns" 2>/dev/null || true; fi
  for cg in "${e2e_cgroups[@]}"; do
    find "$cg" -depth -type d 2>/dev/null | while read -r d; do rmdir "$d" 2>/dev/null || true; done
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
