#!/usr/bin/env bash
# Installs the given Debian packages unless they are installed already. A
# package given as NAME=VERSION must be installed at exactly that version: a
# different one is replaced by it (apt-get fails when the archive no longer
# serves it).
# Idempotent and non-interactive; run as root on Debian 12.
#
#   bash scripts/ensure-packages.sh <package>[=<version>]...
set -euo pipefail

missing=()
for p in "$@"; do
  name=${p%%=*}
  have=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null || true)
  case $p in
    *=*) [[ $have == "install ok installed ${p#*=}" ]] || missing+=("$p") ;;
    *) [[ $have == "install ok installed "* ]] || missing+=("$p") ;;
  esac
done

if ((${#missing[@]})); then
  echo "==> installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends --allow-downgrades "${missing[@]}" >/dev/null
fi
