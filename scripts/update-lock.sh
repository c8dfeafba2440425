#!/usr/bin/env bash
# Updates release/windows-inputs.lock from the Debian archive: first the build
# root's packages (scripts/release/root.py, mmdebstrap), then the inputs and
# tools, and prints a summary to read beside its diff
# (scripts/release/update_lock.py).
# Non-interactive; run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure-packages.sh python3-debian debian-archive-keyring gpg gpgv dpkg-dev mmdebstrap
bash scripts/release/run.sh release.root lock
exec bash scripts/release/run.sh release.update_lock "$@"
