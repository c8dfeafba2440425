#!/usr/bin/env bash
# The Wine prefix that the end-to-end table's Wine runs use, as a CTest
# fixture (tests/CMakeLists.txt registers it when the tree knows a Windows
# build tree, and gives it the same Wine environment as the Wine rows, with
# the prefix in WINEPREFIX):
#
#   wine-prefix.sh start <windows-build-dir> <test-builds.json> <port>
#       checks that the Windows test builds and programs are there (in the
#       tree's tests/), pin what the Linux tree's record (test-builds.json)
#       names and probe this port, makes a fresh prefix and leaves its Wine
#       server running
#   wine-prefix.sh stop
#       ends that Wine server and the Wine processes it runs
set -euo pipefail

if [[ -z ${WINEPREFIX-} ]]; then
  echo "error: no WINEPREFIX; this script is a CTest fixture, which sets Wine's environment" >&2
  exit 2
fi

start() {
  local prefix=$WINEPREFIX build=$1 record=$2 port=$3
  local tools=$build/tests f
  for f in TestPardaloxConnection_e2e.exe TestPardaloxConnection_e2e_nxdomain.exe \
    TestPardaloxConnection_e2e_race.exe with_system_root.exe without_std_handles.exe during_run.exe planted_marker.dll \
    unguarded_probe.exe; do
    if [[ ! -f $tools/$f ]]; then
      echo "error: $tools/$f is missing; run scripts/windows/build.sh" >&2
      exit 1
    fi
  done
  local built pin built_port
  if [[ ! -f $build/test-builds.json ]]; then
    echo "error: $build/test-builds.json is missing; run scripts/windows/build.sh" >&2
    exit 1
  fi
  # Each tree computes its pin from the one test anchor key; here the two
  # records have to agree (a tree configured before the key was made anew
  # does not).
  built=$(jq -r .pin "$build/test-builds.json")
  pin=$(jq -r .pin "$record")
  if [[ $built != "$pin" ]]; then
    echo "error: the Windows test builds in $build pin ${built:-nothing}, the Linux tree ($record) pins $pin;" \
         "run scripts/windows/build.sh and configure the Linux tree again" >&2
    exit 1
  fi
  built_port=$(jq -r .port "$build/test-builds.json")
  if [[ $built_port != "$port" ]]; then
    echo "error: the Windows test builds in $build probe port ${built_port:-unknown}, this tree serves $port;" \
         "give both trees the same PARDALOX_TEST_BUILD_PORT" >&2
    exit 1
  fi
  command -v wine >/dev/null || { echo "error: no wine; run scripts/windows/build.sh" >&2; exit 1; }

  if [[ -d $prefix ]]; then timeout 30 wineserver -k 2>/dev/null || true; fi
  rm -rf "$prefix"
  mkdir -p "$(dirname "$prefix")"
  # The Wine server and the services that wineboot starts outlive it; their
  # output goes to the log, never to ctest, which would wait for it.
  local log=$prefix.log start=$SECONDS
  if ! timeout -k 10 180 wine wineboot -i </dev/null >"$log" 2>&1; then
    echo "error: wineboot failed; the end of $log:" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  timeout 60 wineserver -w || true
  # One Wine server for all the runs, instead of one per run.
  timeout 30 wineserver -p </dev/null >>"$log" 2>&1
  echo "Wine prefix $prefix ready in $((SECONDS - start)) s"
}

stop() {
  timeout 30 wineserver -k </dev/null >/dev/null 2>&1 || true
}

usage() {
  echo "usage: $0 start <windows-build-dir> <test-builds.json> <port> | stop" >&2
  exit 2
}

case ${1-} in
  start) (($# == 4)) || usage ;;
  stop) (($# == 1)) || usage ;;
  *) usage ;;
esac
"$@"
