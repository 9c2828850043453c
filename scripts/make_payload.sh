#!/usr/bin/env bash
# Assembles the release from the build: DIST_DIR/orvane-installer, one file that unpacks itself at start,
# and DIST_DIR/unpacked, the same files unpacked: the installer program, the libraries it needs beyond a
# base system, its texts, agreement and the notices of those libraries, and payload.tar.xz holding
# orvane-core, its runtime folder, the kernel module and a STAND-IN service program (the test fixture that
# only reports what it saw; the real service program is built elsewhere).
# The payload also holds what the Linux steps look for: the menu icons (drawn by MENU_ICONS) and the
# chrony file pair of the source tree's systemd folder.
#   make_payload.sh SOURCE_DIR BUILD_DIR DIST_DIR INSTALLER CORE RUNTIME_DIR TICKSCAN STANDIN STUB PACK MENU_ICONS
set -euo pipefail
src=$1 build=$2 dist=$3 installer=$4 core=$5 runtime=$6 tickscan=$7 standin=$8 stub=$9 pack=${10} menu_icons=${11}

rm -rf "$dist"
u="$dist/unpacked"
mkdir -p "$dist/payload" "$u/orvane_data"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The installer program and what it reads beside itself.
install -m 0755 "$installer" "$u/orvane-installer"
strip --strip-unneeded "$u/orvane-installer"
cp -R "$src/text" "$u/orvane_data/text"
[ -f "$src/EULA.md" ] && install -m 0644 "$src/EULA.md" "$u/EULA.md"
# The wizard's window icon, which the installer looks for beside itself.
install -m 0644 "$src/packaging/launcher/linux-icons/256x256/apps/orvane.png" "$u/orvane.png"

# Every library the program loads, apart from the C library's own, goes beside it (the program looks
# there first, for its libraries' own libraries too), so the release runs on a base system. The wizard's
# window-system plugins go where the toolkit looks beside the program, with the libraries they load.
: >"$work/paths"
bundle_libs_of() {
  ldd "$1" | awk '$2 == "=>" {print $1, $3}' | while read -r name path; do
    case "$name" in
      linux-vdso.so.*|ld-linux*|libc.so.*|libm.so.*|libpthread.so.*|libdl.so.*|librt.so.*|libresolv.so.*|\
      libutil.so.*|libanl.so.*|libmvec.so.*|libnss_*|libBrokenLocale.so.*) continue ;;
    esac
    [ -f "$path" ] || { echo "make_payload: $name not found" >&2; exit 1; }
    [ -e "$u/$name" ] && continue
    install -m 0644 "$(readlink -f "$path")" "$u/$name"
    strip --strip-unneeded "$u/$name"
    echo "$path" >>"$work/paths"
  done
}
bundle_libs_of "$installer"
if grep -q 'libQt6Gui' <(ldd "$installer"); then
  plugins=$(pkg-config --variable=libdir Qt6Gui 2>/dev/null || echo /usr/lib/x86_64-linux-gnu)/qt6/plugins
  mkdir -p "$u/platforms"
  for plugin in libqxcb.so libqoffscreen.so; do
    [ -f "$plugins/platforms/$plugin" ] || continue
    install -m 0644 "$plugins/platforms/$plugin" "$u/platforms/$plugin"
    strip --strip-unneeded "$u/platforms/$plugin"
    echo "$plugins/platforms/$plugin" >>"$work/paths"
    bundle_libs_of "$plugins/platforms/$plugin"
  done
  # A machine with a display but no fonts of its own (a bare server with only a virtual display) would
  # show the wizard's texts as boxes: one font family goes along, with a font configuration of its own
  # that the installer uses only where the system has none.
  fonts=/usr/share/fonts/truetype/dejavu
  if [ -f "$fonts/DejaVuSans.ttf" ]; then
    mkdir -p "$u/fonts"
    for f in DejaVuSans.ttf DejaVuSans-Bold.ttf; do
      [ -f "$fonts/$f" ] || continue
      install -m 0644 "$fonts/$f" "$u/fonts/$f"
      echo "$fonts/$f" >>"$work/paths"
    done
    cat >"$u/fonts/fonts.conf" <<'CONF'
<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir prefix="relative">.</dir>
</fontconfig>
CONF
  else
    echo "make_payload: no DejaVu fonts here (fonts-dejavu-core); the release carries no font" >&2
  fi
fi
# The start-up program carries zstd and OpenSSL's digests; the program carries header-only libraries.
for p in /usr/lib/x86_64-linux-gnu/libzstd.a /usr/lib/x86_64-linux-gnu/libcrypto.a \
         /usr/include/nlohmann/json.hpp; do
  [ -e "$p" ] && echo "$p" >>"$work/paths"
done
package_of() {
  local p=$1 real
  real=$(readlink -f "$p")
  for q in "$p" "$real" "/usr$p" "/usr$real" "${p#/usr}" "${real#/usr}"; do
    dpkg-query -S "$q" 2>/dev/null | head -1 | cut -d: -f1 && return 0
  done
  return 1
}
while read -r p; do package_of "$p" || echo "make_payload: no package owns $p" >&2; done <"$work/paths" |
  sort -u >"$work/packages"
{
  echo "Notices of the components from other makers that the Orvane installer carries."
  while read -r pkg; do
    echo
    echo "==== $pkg $(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null) ===="
    echo
    if [ -f "/usr/share/doc/$pkg/copyright" ]; then cat "/usr/share/doc/$pkg/copyright"
    else echo "(see the copyright file of the Debian package $pkg)"; fi
  done <"$work/packages"
} >"$u/THIRD_PARTY_NOTICES.txt"

# The payload: the launcher with its runtime (links followed, so the archive holds only files), the
# compiled program module beside the launcher and the kernel module where the service program imports it.
p="$dist/payload"
install -m 0755 "$core" "$p/orvane-core"
cp -RL "$runtime" "$p/runtime"
find "$p/runtime" \( -name __pycache__ -o -name test -o -name tests -o -name idlelib -o -name tkinter \
  -o -name turtledemo -o -name ensurepip -o -name lib2to3 -o -name site-packages -o -name dist-packages \) \
  -prune -exec rm -rf {} +
install -m 0755 "$standin" "$p/$(basename "$standin")"
mkdir -p "$p/orvane/dsp"
install -m 0755 "$tickscan" "$p/orvane/dsp/$(basename "$tickscan")"
[ -f "$src/EULA.md" ] && install -m 0644 "$src/EULA.md" "$p/EULA.md"
# What the service program reads beside itself: the example configuration and its texts.
mkdir -p "$p/config" "$p/orvane_data"
install -m 0644 "$src/config/example.toml" "$p/config/example.toml"
cp -R "$src/text" "$p/orvane_data/text"
printf '%s\n' "This payload holds a stand-in for the service program, built from the test fixtures." > "$p/STAND-IN.txt"
# The menu entries' icons in the icon theme's layout, and the chrony drop-in pair.
"$menu_icons" "$p/orvane-icons"
find "$p/orvane-icons" -type d -exec chmod 0755 {} + && find "$p/orvane-icons" -type f -exec chmod 0644 {} +
mkdir -p "$p/orvane-chrony"
for f in chrony-orvane.conf chrony-orvane.sources; do
  install -m 0644 "$src/systemd/$f" "$p/orvane-chrony/$f"
done

# Small xz blocks, so that the installer decodes even this small payload on every core at once.
tar -C "$p" --owner=0 --group=0 --numeric-owner --sort=name -cf - . | xz -T0 --block-size=256KiB -3 > "$u/payload.tar.xz"
rm -rf "$p"
echo "payload: $u/payload.tar.xz ($(du -h "$u/payload.tar.xz" | cut -f1))"

# The single file: the start-up program with everything above appended.
strip -o "$work/stub" "$stub"
"$pack" "$dist/orvane-installer" "$work/stub" "$u"
echo "installer: $dist/orvane-installer ($(du -h "$dist/orvane-installer" | cut -f1), $(ls "$u" | wc -l) entries)"
