#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Safe to run again.
set -euo pipefail
packages=(
  cmake g++ make pkg-config xz-utils gzip tar file binutils ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libtomlplusplus-dev nlohmann-json3-dev libarchive-dev liblzma-dev libcurl4-openssl-dev libssl-dev libicu-dev
  libmagick++-dev qt6-base-dev python3-dev python3-numpy python3-pytest
  libspdlog-dev libfmt-dev desktop-file-utils systemd debootstrap systemd-container
  xvfb xdotool xclip fonts-dejavu-core clang libclang-rt-14-dev clang-format clang-tools-14
  g++-mingw-w64-x86-64-posix wine64
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
