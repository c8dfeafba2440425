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
  jq
  # The Windows inputs' Python modules and their tests (tests/release).
  python3-debian gpg gpgv dpkg-dev debian-archive-keyring
)

bash "$(dirname "$0")/ensure-packages.sh" "${packages[@]}"
