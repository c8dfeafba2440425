#!/usr/bin/env bash
# Writes the release settings file for the local test server: a release built
# from it probes https://127.0.0.1:38444 (PARDALOX_TEST_BUILD_PORT) and pins
# the test anchor key of the Linux debug tree, the key the stand-in server of
# the Windows end-to-end table presents. It is how the release path itself is
# tested; a release for users names the real service and the pin of its chain.
#
#   bash scripts/release/test-server-settings.sh OUT [KEY]
#
# KEY defaults to build/debug/tests/test-anchor-key.pem (made when that tree
# is configured with its tests: cmake --preset debug). The values come from
# cmake/PardaloxTestBuilds.cmake, the pin from scripts/pin.sh.
set -euo pipefail
shopt -s inherit_errexit
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

out=${1:?usage: test-server-settings.sh OUT [KEY]}
key=${2:-$repo/build/debug/tests/test-anchor-key.pem}
if [[ ! -f $key ]]; then
  echo "error: the test anchor key $key does not exist; configure the Linux debug tree with its tests first" \
    "(cmake --preset debug)" >&2
  exit 1
fi
pin=$(bash "$repo/scripts/pin.sh" --key "$key")
cmake -DPIN="$pin" -DPORT="${PARDALOX_TEST_BUILD_PORT:-38444}" -P "$repo/cmake/PardaloxTestBuilds.cmake" >"$out.tmp"
mv "$out.tmp" "$out"
