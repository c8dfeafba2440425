#!/usr/bin/env bash
# Installs the Debian packages of the given sets (scripts/packages.tsv lists
# each package with the set that needs it and why):
#
#   bash scripts/setup.sh           # run and test: build, run and test the tool
#   bash scripts/setup.sh run       # only what building and running the tool need
#   bash scripts/setup.sh windows   # what the Windows build and its Wine table add
#   bash scripts/setup.sh bench     # what the benchmarks add to run and test
#   bash scripts/setup.sh fresh     # what scripts/fresh-machine.sh needs on the host
#
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail
here=$(dirname "$0")

sets=("$@")
((${#sets[@]})) || sets=(run test)
packages=()
for set in "${sets[@]}"; do
  case $set in
    run | test | windows | bench | fresh) ;;
    *)
      echo "setup.sh: unknown set '$set' (run, test, windows, bench, fresh)" >&2
      exit 2
      ;;
  esac
  mapfile -t -O "${#packages[@]}" packages < <(awk -F '\t' -v set="$set" '!/^#/ && NF && $3 == set { print $1 }' "$here/packages.tsv")
done
bash "$here/ensure-packages.sh" "${packages[@]}"
