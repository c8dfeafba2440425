#!/usr/bin/env bash
# The one release command; the program is the package scripts/release
# (python3 -m release, by scripts/release/run.sh):
#
#   bash scripts/release.sh [--check] [--allow-dirty] [--unsigned] [--replace] [--jobs N] SETTINGS
#   bash scripts/release.sh --rebuild dist/TestPardaloxConnection-<version> [--signer SHA256] [--tsa SHA256]
#                           [--unsigned] [--ref REF] [--jobs N]
#   bash scripts/release.sh --verify dist/TestPardaloxConnection-<version> [--signer SHA256] [--tsa SHA256]
#                           [--unsigned] [--ref REF]
#
# SETTINGS is four KEY=VALUE lines (docs/release.md gives their format). Any refusal is
# one line "error: ..." on standard error and exit status 1.
set -euo pipefail
exec /bin/bash "$(dirname "${BASH_SOURCE[0]}")/release/run.sh" release "$@"
