#!/usr/bin/env bash
# Installs the given Debian packages unless they are installed already.
# Idempotent and non-interactive; run as root on Debian 12.
#
#   bash scripts/ensure-packages.sh <package>...
set -euo pipefail

missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "==> installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
