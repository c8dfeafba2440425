#!/usr/bin/env bash
# Compares one successful probe of the tool with the same pinned GET made by
# curl, against the same local TLS server (the demo stand-in on 127.0.0.1),
# in one run: alternating runs, medians of wall time and peak memory, the
# ratio ours/curl, and the instructions of one run of each under callgrind.
# Then, against a server whose chunk-size line never ends, the peak memory of
# one run of each (curl, which reads on, is stopped after 5 s).
#
#   bench/run.sh [RUNS]     (default 40 runs of each)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-40}

bash scripts/setup.sh run test bench >/dev/null

cmake --preset release -DPARDALOX_BUILD_TESTS=ON >/dev/null
cmake --build --preset release --target TestPardaloxConnection_e2e pardalox_demo_server >/dev/null
build=build/release/tests
port=$(jq -r .port build/release/test-builds.json)
url="https://127.0.0.1:$port/"
work=$(mktemp -d)
# shellcheck source=bench/measure.sh
source bench/measure.sh
server_pid=""
stop_server() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  server_pid=""
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

start_server() {  # mode
  "$build/pardalox_demo_server" "$1" "$port" build/test-anchor-key.pem >"$work/server.out" &
  server_pid=$!
  for _ in $(seq 100); do grep -q '^ready' "$work/server.out" && break; sleep 0.1; done
}
start_server genuine

# curl pins the leaf's key, which each start of the server makes anew; the
# tool validates the chain up to the pinned anchor.
leaf_pin() {
  timeout 10 openssl s_client -connect "127.0.0.1:$port" </dev/null 2>/dev/null |
    openssl x509 -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | openssl base64 -A
}

export SystemRoot="$work/Windows"
ours=("$build/TestPardaloxConnection_e2e")
curl_pinned=(curl -sS -o /dev/null --http1.1 --noproxy '*' -k --pinnedpubkey)
theirs=("${curl_pinned[@]}" "sha256//$(leaf_pin)" "$url")

"${ours[@]}" >/dev/null || { echo "the tool's probe did not succeed" >&2; exit 1; }
"${theirs[@]}" || { echo "curl's probe did not succeed" >&2; exit 1; }

for _ in $(seq "$runs"); do
  measure "$work/ours" "${ours[@]}"
  measure "$work/theirs" "${theirs[@]}"
done

instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null | sed -n 's/.*Collected : //p' | tail -1
}

ours_ms=$(median 1 "$work/ours"); theirs_ms=$(median 1 "$work/theirs")
ours_kb=$(median 2 "$work/ours"); theirs_kb=$(median 2 "$work/theirs")
ours_ir=$(instructions "${ours[@]}"); theirs_ir=$(instructions "${theirs[@]}")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '%-22s %14s %14s %8s\n' "median of $runs runs" "tool" "curl" "ratio"
printf '%-22s %14.1f %14.1f %8s\n' "wall time (ms)" "$(awk -v u="$ours_ms" 'BEGIN{print u/1000}')" \
  "$(awk -v u="$theirs_ms" 'BEGIN{print u/1000}')" "$(ratio "$ours_ms" "$theirs_ms")"
printf '%-22s %14s %14s %8s\n' "peak memory (KiB)" "$ours_kb" "$theirs_kb" "$(ratio "$ours_kb" "$theirs_kb")"
printf '%-22s %14s %14s %8s\n' "instructions (1 run)" "$ours_ir" "$theirs_ir" "$(ratio "${ours_ir//,/}" "${theirs_ir//,/}")"

# The tool ends the body at its buffer's limit (the response counts); curl
# reads on until it is stopped. /usr/bin/time notes a failed command's status
# on a line before the figure.
stop_server
start_server endless-chunk
peak() {
  /usr/bin/time -f '%M' -o "$work/mem" "$@" >/dev/null 2>&1 || true
  tail -1 "$work/mem"
}
ours_chunk_kb=$(peak "${ours[@]}")
theirs_chunk_kb=$(peak "${curl_pinned[@]}" "sha256//$(leaf_pin)" --max-time 5 "$url")
printf '%-22s %14s %14s %8s\n' "endless chunk (KiB)" "$ours_chunk_kb" "$theirs_chunk_kb" \
  "$(ratio "$ours_chunk_kb" "$theirs_chunk_kb")"
