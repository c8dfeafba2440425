#!/usr/bin/env bash
# Shows the tool's three outcomes on this machine. For each, it starts a local
# stand-in server on 127.0.0.1 (a genuine chain, an intercepting appliance's
# chain, a server that answers 503), runs a demo build of the tool against it
# (the test build: it probes https://127.0.0.1:<port> and pins the key of the
# local stand-in's anchor), and shows the console lines and the run log.
# Everything it starts, it stops.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh >/dev/null
cmake --preset debug -DPARDALOX_BUILD_TESTS=ON >/dev/null
cmake --build --preset debug --target TestPardaloxConnection_e2e pardalox_demo_server >/dev/null

build=build/debug/tests
port=$(jq -r .port build/debug/test-builds.json)
demo_dir="$PWD/build/demo"
rm -rf "$demo_dir"
mkdir -p "$demo_dir"

server_pid=""
stop_server() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_server EXIT

for mode in genuine intercept 503; do
  case $mode in
    genuine) title="A genuine Pardalox chain, answering 200" ;;
    intercept) title="An inspection appliance presenting its own certificates" ;;
    503) title="The genuine server, answering 503" ;;
  esac
  echo "=== $title"
  "$build/pardalox_demo_server" "$mode" "$port" build/test-anchor-key.pem >"$demo_dir/$mode-server.out" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q '^ready' "$demo_dir/$mode-server.out" 2>/dev/null && break
    sleep 0.1
  done

  mkdir -p "$demo_dir/$mode"
  status=0
  SystemRoot="$demo_dir/$mode/Windows" "$build/TestPardaloxConnection_e2e" || status=$?
  stop_server
  log="$demo_dir/$mode/Windows\\temp\\TestPardaloxConnection.log"
  echo "--- exit status: $status"
  echo "--- run log ($log):"
  cat "$log"
  echo
done
