#!/usr/bin/env bash
# Installs every Debian package Valkyn needs to build, test and run. Safe to run again.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-qpa-plugins libgl-dev
  libusb-1.0-0-dev libudev-dev
  libfmt-dev
  libcurl4-openssl-dev zlib1g-dev libcjson-dev libssl-dev
  7zip
  googletest libgtest-dev libgmock-dev
  umockdev libumockdev-dev
  libcpp-httplib-dev
  libbenchmark-dev
  fonts-wqy-microhei
  qt6-translations-l10n
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
