#!/usr/bin/env bash
# The one release command; the program is the package scripts/release
# (python3 -m release, by scripts/release/run.sh):
#
#   bash scripts/release.sh [--check] [--allow-dirty] [--unsigned] [--replace] [--jobs N] SETTINGS
#   bash scripts/release.sh --rebuild dist/TestPardaloxConnection-<version> [--signer SHA256 | --unsigned] [--jobs N]
#   bash scripts/release.sh --verify dist/TestPardaloxConnection-<version> [--signer SHA256 | --unsigned]
#
# SETTINGS is four KEY=VALUE lines (see README.md, "Release"). Any refusal is
# one line "error: ..." on standard error and exit status 1.
set -euo pipefail
exec /bin/bash "$(dirname "${BASH_SOURCE[0]}")/release/run.sh" release "$@"
