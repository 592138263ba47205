#!/usr/bin/env bash
# Installs every build and test dependency from Debian packages.
# Quick when everything is already installed; harmless when run again.
set -euo pipefail

packages=(
  cmake g++ pkg-config make clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libopencv-dev libjpeg62-turbo-dev libusb-1.0-0-dev
  libplist-dev libtiff-dev libpng-dev
  libsystemd-dev dbus-daemon dbus-bin
  libarchive-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
