#!/usr/bin/env bash
# Checks what a shipped Windows executable holds, whatever its path (the
# build's own or a signed copy):
#
#   bash scripts/windows/check-exe.sh PATH.exe
#
# The checks are scripts/windows/check_exe.py's (its docstring lists them):
# what it loads and the DLL search guard at its entry point, ASLR, DEP and the
# other PE hardening rules, no compiled-in file name of the build machine, the
# icon, the version block and the manifest.
# Prints one line per failed check and exits 1 if any failed.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 PATH.exe" >&2
  exit 2
fi
repo=$(cd "$(dirname "$0")/../.." && pwd)
# objdump, pefile and python3 are in the test set, the resource tools in windows.
bash "$repo/scripts/setup.sh" test windows
exec /usr/bin/python3 "$repo/scripts/windows/check_exe.py" "$1"
