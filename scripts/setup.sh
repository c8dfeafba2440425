#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the tool need.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential g++ clang cmake ninja-build pkg-config
  libssl-dev openssl
  libboost1.81-dev libboost-url1.81-dev
  libpsl-dev publicsuffix
  libgtest-dev googletest
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
