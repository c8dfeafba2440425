#!/usr/bin/env bash
# Sets up the machine, builds the tool and runs it once, as a user would.
# The run log goes where the tool puts it: under %SystemRoot%, which this
# script points at a folder of the build tree (on Linux the backslashes of the
# Windows path are part of the file name).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh run
cmake --preset release -DPARDALOX_BUILD_TESTS=OFF >/dev/null
cmake --build --preset release --target TestPardaloxConnection

run_dir="$PWD/build/run"
mkdir -p "$run_dir"
export SystemRoot="$run_dir/Windows"
log="$SystemRoot\\temp\\TestPardaloxConnection.log"

echo "Running build/release/testpardaloxconn/TestPardaloxConnection (SystemRoot=$SystemRoot):"
echo
status=0
./build/release/testpardaloxconn/TestPardaloxConnection || status=$?
echo
echo "Exit status: $status"
echo "Run log: $log"
exit "$status"
