#!/usr/bin/env bash
# Times curl on a network whose resolver loses every AAAA query and answers
# A queries at once, the setup of the tool's DnsAaaaLost end-to-end row: in a
# private network and mount namespace, a DNS peer on 127.0.0.1:53 (tests'
# pardalox_dns_peer) answers A for the test name with 127.0.0.1 and drops
# AAAA, resolv.conf names only that peer with the resolver's default timeouts,
# and the demo server answers on 127.0.0.1. Loopback only; needs root.
#
#   bench/aaaa-lost.sh [RUNS] [PRESET]     (default 3 runs, the release preset)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
preset=${2:-release}

bash scripts/setup.sh >/dev/null
cmake --preset "$preset" -DPARDALOX_BUILD_TESTS=ON >/dev/null
cmake --build --preset "$preset" --target pardalox_demo_server pardalox_dns_peer >/dev/null
build=build/$preset/tests
port=$(jq -r .port "build/$preset/test-builds.json")
name=connect.pardalox-race.test
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"

# shellcheck disable=SC2016  # expanded by the inner shell
unshare --net --mount --propagation private -- bash -c '
  set -euo pipefail
  work=$1 build=$2 port=$3 name=$4 runs=$5
  ip link set lo up
  mount --bind "$work/resolv.conf" /etc/resolv.conf
  "$build/pardalox_dns_peer" "$name" 127.0.0.1 drop >"$work/dns.out" &
  dns=$!
  "$build/pardalox_demo_server" genuine "$port" build/test-anchor-key.pem >"$work/server.out" &
  server=$!
  trap "kill $dns $server 2>/dev/null; wait 2>/dev/null" EXIT
  for _ in $(seq 100); do
    grep -q "^ready" "$work/dns.out" && grep -q "^ready" "$work/server.out" && break
    sleep 0.1
  done
  printf "%-6s %14s %14s %s\n" run "lookup (s)" "total (s)" "curl exit"
  for i in $(seq "$runs"); do
    status=0
    times=$(curl -sS -k -o /dev/null --noproxy "*" --max-time 60 -w "%{time_namelookup} %{time_total}" \
      "https://$name:$port/") || status=$?
    printf "%-6s %14s %14s %s\n" "$i" ${times:-- -} "$status"
  done
' _ "$work" "$build" "$port" "$name" "$runs"
