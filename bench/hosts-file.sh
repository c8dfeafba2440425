#!/usr/bin/env bash
# What a long hosts file costs a run: the race build of the tool probes its
# name, which a hosts file of its own resolves to the stand-in server on
# 127.0.0.1, once with a hosts file of three lines and once with an
# ad-blocking list of 500,000 lines (about 21 MB) with the name on its last
# line, alternating, in one run. Prints the medians of wall time and peak
# memory of each and the differences, which must stay under 100 ms and
# 10 MB. Each run binds its hosts file over /etc/hosts in a mount namespace
# of its own (unshare), so it needs root.
#
#   bench/hosts-file.sh [RUNS]     (default 20 runs of each)
#   PRESET=clang bench/hosts-file.sh    (another Release tree; default release)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
preset=${PRESET:-release}
[[ $(id -u) == 0 ]] || { echo "bench/hosts-file.sh binds a hosts file in a mount namespace: run it as root" >&2; exit 1; }

bash scripts/setup.sh run test bench >/dev/null

cmake --preset "$preset" -DPARDALOX_BUILD_TESTS=ON >/dev/null
cmake --build --preset "$preset" --target TestPardaloxConnection_e2e_race pardalox_demo_server >/dev/null
build=build/$preset/tests
port=$(jq -r .port "build/$preset/test-builds.json")
host=$(sed -n 's/^set(PARDALOX_TEST_RACE_HOST "\(.*\)")$/\1/p' cmake/PardaloxTestBuilds.cmake)
work=$(mktemp -d)
# shellcheck source=bench/measure.sh
source bench/measure.sh
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$build/pardalox_demo_server" genuine "$port" build/test-anchor-key.pem "$host" >"$work/server.out" &
server_pid=$!
for _ in $(seq 100); do grep -q '^ready' "$work/server.out" && break; sleep 0.1; done

printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s\n' "$host" >"$work/short"
{
  printf '127.0.0.1 localhost\n::1 localhost\n'
  seq -f '0.0.0.0 ad%06g.analytics.tracker.example' 1 499997
  printf '127.0.0.1 %s\n' "$host"
} >"$work/long"
[[ $(wc -l <"$work/long") == 500000 ]] || { echo "the long list is not 500,000 lines" >&2; exit 1; }

export SystemRoot="$work/Windows"
tool=("$build/TestPardaloxConnection_e2e_race")
# The command after it with the hosts file given first bound over /etc/hosts.
# shellcheck disable=SC2016 # $0 and $@ are the inner shell's
with_hosts=(unshare --mount --propagation private -- sh -c 'mount --bind "$0" /etc/hosts && exec "$@"')
for list in short long; do
  "${with_hosts[@]}" "$work/$list" "${tool[@]}" >"$work/$list.out" ||
    { echo "the run with the $list hosts file did not succeed:" >&2; cat "$work/$list.out" >&2; exit 1; }
done

for _ in $(seq "$runs"); do
  measure "$work/short.runs" "${with_hosts[@]}" "$work/short" "${tool[@]}"
  measure "$work/long.runs" "${with_hosts[@]}" "$work/long" "${tool[@]}"
done

short_us=$(median 1 "$work/short.runs"); long_us=$(median 1 "$work/long.runs")
short_kb=$(median 2 "$work/short.runs"); long_kb=$(median 2 "$work/long.runs")
ms() { awk -v u="$1" 'BEGIN { printf "%.1f", u / 1000 }'; }
printf '%-24s %12s %12s %12s\n' "median of $runs runs" "3 lines" "500k lines" "difference"
more_us=$(awk -v a="$long_us" -v b="$short_us" 'BEGIN { print a - b }')
more_kb=$(awk -v a="$long_kb" -v b="$short_kb" 'BEGIN { print a - b }')
printf '%-24s %12s %12s %12s\n' "wall time (ms)" "$(ms "$short_us")" "$(ms "$long_us")" "$(ms "$more_us")"
printf '%-24s %12s %12s %12s\n' "peak memory (KiB)" "$short_kb" "$long_kb" "$more_kb"
printf 'list: %s bytes\n' "$(stat -c %s "$work/long")"
if awk -v t="$more_us" -v m="$more_kb" 'BEGIN { exit !(t < 100000 && m < 10240) }'; then
  echo "within 100 ms and 10 MB"
else
  echo "beyond 100 ms or 10 MB" >&2
  exit 1
fi
