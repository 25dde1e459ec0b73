#!/usr/bin/env bash
# Installs every Debian package that building and testing Ombrafell needs.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  pkg-config cmake ninja-build ccache g++ clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libsodium-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev libasio-dev
  libavcodec-dev libavutil-dev libswscale-dev
  libvulkan-dev mesa-vulkan-drivers glslc vulkan-validationlayers
  libx11-dev libxtst-dev libxrandr-dev xvfb xauth x11-utils x11-xkb-utils
  libxcb1-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-xkb-dev
  libsdl2-dev
  libfreetype-dev fonts-dejavu-core libstb-dev
  libpulse-dev pulseaudio pulseaudio-utils
  libcurl4-openssl-dev ca-certificates libzip-dev python3 openssl
  libminiupnpc-dev iproute2
  libgtk-3-dev libwebkit2gtk-4.1-dev libxext-dev chromium openbox
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
