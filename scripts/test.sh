#!/usr/bin/env bash
# Sets up the machine, builds the tool and every test with g++, with clang, and
# with clang under AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs all tests against real TLS servers on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
for preset in debug clang asan; do
  echo "== build and test: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
