#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the program need.
# Idempotent: apt-get runs only when a package is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  libfido2-1 libfido2-dev
  libqrcodegencpp-dev
  locales-all
  libsecret-1-dev gnome-keyring dbus dbus-x11 libglib2.0-bin
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev libgdk-pixbuf-2.0-dev
  xvfb xauth fonts-dejavu-core xdotool
  libisal-dev
  freerdp2-x11 curl iproute2 procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
