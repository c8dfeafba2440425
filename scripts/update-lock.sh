#!/usr/bin/env bash
# Updates release/windows-inputs.lock from the Debian archive: first the build
# root's packages (scripts/release/root.py, mmdebstrap), then the inputs and
# tools, and prints a summary to read beside its diff
# (scripts/release/update_lock.py).
# Non-interactive; run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
# The archive's readers and signature checks are in the test set, mmdebstrap in windows.
bash scripts/setup.sh test windows
bash scripts/release/run.sh release.root lock
exec bash scripts/release/run.sh release.update_lock "$@"
