#!/usr/bin/env bash
# Puts the .deb of every tool the lock names, at its locked version, into
# apt's cache, where the build compares the installed files with the md5sums
# inside them (tools.check_debs). Installs nothing; needs the network only
# for a .deb that is not there yet (a fresh machine's install leaves them
# all). Non-interactive; run as root on Debian 12.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
mapfile -t absent < <(bash scripts/release/run.sh release.tools --absent-debs)
if ((${#absent[@]})); then
  echo "==> fetching the locked .debs of ${absent[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends --reinstall --allow-downgrades --download-only "${absent[@]}" >/dev/null
fi
