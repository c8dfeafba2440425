#!/usr/bin/env bash
# Cross-builds the Windows executables with MinGW-w64 (configure preset
# "windows", tree build/windows):
#
#   testpardaloxconn/TestPardaloxConnection.exe       the tool as it ships,
#                                                     with the default settings
#   testpardaloxconn/TestPardaloxConnection_e2e.exe   test build: probes
#       https://127.0.0.1:<PARDALOX_TEST_BUILD_PORT> and pins what the Linux
#       debug tree pins (the "pin" of build/debug/test-builds.json),
#       whose end-to-end table runs it under Wine (ctest --preset wine)
#   testpardaloxconn/TestPardaloxConnection_e2e_nxdomain.exe
#                                                     test build for a host
#                                                     that does not resolve
#   testpardaloxconn/TestPardaloxConnection_e2e_race.exe
#                                                     test build for a name
#                                                     that the table's hosts
#                                                     files resolve
#   testpardaloxconn/with_system_root.exe, without_std_handles.exe
#                                                     launchers for that table
#
# and shows what the shipped executable holds: its size, the DLLs it imports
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
    bash scripts/windows/build.sh
fi

prefix=$(bash scripts/release/run.sh release.deps --inputs "$(bash scripts/release/run.sh release.deps --fetch)")

# The pin of the test builds is the one the Linux debug tree made from its
# test anchor key, taken from its record as it is: the pin flows from that
# tree to this one. Configuring that tree with its tests makes both once.
record=build/debug/test-builds.json
if [[ ! -f $record ]]; then
  echo "==> configuring the Linux debug tree for its test anchor key and pin"
  cmake --preset debug -DPARDALOX_BUILD_TESTS=ON >/dev/null
fi
pin=$(jq -r .pin "$record")

echo "==> building the Windows executables (build/windows)"
cmake --preset windows -DPARDALOX_WIN_DEPS="$prefix" -DPARDALOX_TEST_BUILD_PIN="$pin" >/dev/null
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
