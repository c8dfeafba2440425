#!/usr/bin/env bash
# Cross-builds the Windows executables with MinGW-w64 (configure preset
# "windows", tree build/windows):
#
#   bash scripts/windows/build.sh [-DNAME=VALUE...]
#
#   testpardaloxconn/TestPardaloxConnection.exe     the tool as it ships, with
#                                                   the default settings
#   tests/TestPardaloxConnection_e2e.exe            test builds: they probe
#   tests/TestPardaloxConnection_e2e_nxdomain.exe   https://127.0.0.1:<port>, a
#   tests/TestPardaloxConnection_e2e_race.exe       host that does not resolve, a
#                                                   name the table's hosts files
#       resolve, and pin the checkout's test anchor key, for the Linux debug
#       tree's end-to-end table under Wine (ctest --preset wine)
#   tests/*.exe, tests/planted_marker.dll           that table's Windows programs
#                                                   (tests/windows)
#
# The -D arguments go to the configure, such as -DPARDALOX_TEST_BUILD_PORT=PORT
# (the port the Linux debug tree's Wine rows serve; the tree keeps it). It then
# shows what the shipped executable holds: its size, the DLLs it imports
# and its resources as wrestool reads them back (scripts/windows/check-exe.sh
# checks them).
#
# The libraries, the MinGW-w64 headers and runtime come from the prefix that
# scripts/release/deps.py builds from the files of release/windows-inputs.lock.
# Everything is built in the build root (scripts/release/root.py): a Debian 12
# root made from exactly the .debs the lock names, with no network, this
# checkout bound in and the locked files read-only; the prefix (in the
# dependency cache) and build/ come out. The host's own programs, in
# /usr/local or at other versions, never run for it. The first run makes the
# root and builds the libraries (docs/development.md gives the times); later
# runs only rebuild what changed.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/../.."

start=$SECONDS
if [[ ${PARDALOX_BUILD_ROOT:-} != 1 ]]; then
  # On the host: what makes the root, and what runs these builds afterwards
  # (Wine for the end-to-end table, icoutils for check-exe.sh).
  bash scripts/setup.sh run test windows
  downloads=$(bash scripts/release/run.sh release.deps --fetch)
  cache=$(dirname "$downloads")
  env=()
  if [[ -n ${PARDALOX_WIN_DEPS_CACHE:-} ]]; then env=(--env "PARDALOX_WIN_DEPS_CACHE=$cache"); fi
  exec bash scripts/release/run.sh release.root run --rw "$PWD" --rw "$cache" --ro "$downloads" "${env[@]}" -- \
    bash scripts/windows/build.sh "$@"
fi

prefix=$(bash scripts/release/run.sh release.deps --inputs "$(bash scripts/release/run.sh release.deps --fetch)")

echo "==> building the Windows executables (build/windows)"
cmake --preset windows -DPARDALOX_WIN_DEPS="$prefix" "$@" >/dev/null
cmake --build --preset windows

exe=build/windows/testpardaloxconn/TestPardaloxConnection.exe
echo
echo "== $exe"
echo "size: $(stat -c %s "$exe") bytes"
x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^Subsystem[[:space:]]*/subsystem: /p'
echo "imports:"
x86_64-w64-mingw32-objdump -p "$exe" | grep 'DLL Name' | sed 's/^[[:space:]]*DLL Name: /  /'
echo "resources:"
wrestool -l "$exe" | sed 's/^/  /'
echo "version block:"
wrestool -x -R --type=16 "$exe" | python3 scripts/windows/version-info.py | sed 's/^/  /'
echo "icon images:"
icons=$(mktemp -d)
wrestool -x --type=14 "$exe" >"$icons/group.ico"
icotool -l "$icons/group.ico" | sed 's/^/  /'
rm -rf "$icons"
echo
echo "==> Windows build done in $((SECONDS - start)) s"
