#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs; with --tests, also those only
# the tests use (plugins of other makers to host). Idempotent and quiet.
set -euo pipefail
packages=(
  build-essential cmake ninja-build lld pkg-config git python3
  juce-modules-source nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libasound2-dev libjack-jackd2-dev jackd2 libflac-dev libvorbis-dev libogg-dev
  libavformat-dev libavcodec-dev libavutil-dev
  libpng-dev libjpeg-dev zlib1g-dev libfreetype-dev libfontconfig1-dev
  libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev libxcomposite-dev libxrender-dev
  xvfb xauth x11-utils lame sox ffmpeg libebur128-dev
)
test_packages=(zam-plugins)
if [ "${1:-}" = "--tests" ]; then
  packages+=("${test_packages[@]}")
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >/dev/null
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
