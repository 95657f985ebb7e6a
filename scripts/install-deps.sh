#!/usr/bin/env bash
# Installs every Debian package that building and testing kelvara-host-service needs.
# Idempotent: silent and quick when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libssl-dev nlohmann-json3-dev libspdlog-dev zlib1g-dev
  libqrencode-dev libpng-dev libx264-dev libopenh264-dev libavcodec-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev lld
  ffmpeg faad minisign jq unicode-data attr pngcheck
  python3 python3-msgpack python3-websockets python3-cryptography python3-zeroconf python3-psutil python3-png
  libswscale-dev iproute2 openssl ca-certificates procps
  golang-go golang-github-flynn-noise-dev golang-github-gorilla-websocket-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
