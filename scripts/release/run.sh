#!/usr/bin/env bash
# Runs a module of the release program, the Python package in this folder:
#
#   bash scripts/release/run.sh release [ARG...]          # the release command (release.sh)
#   bash scripts/release/run.sh release.deps [ARG...]     # the Windows libraries from the lock
#   bash scripts/release/run.sh release.root ACTION ...  # the build root (lock, path, run)
#   bash scripts/release/run.sh release.update_lock [ARG...]
#
# Isolated as python3 -I is, but for the one folder it needs on sys.path:
# none of the caller's PYTHON* variables, no user site folder (-s), not the
# working directory (PYTHONSAFEPATH); scripts/ alone by PYTHONPATH. The
# program drops both from its environment as it starts (common.main), so
# that nothing it runs gets them.
set -euo pipefail
(($# >= 1)) || { echo "usage: run.sh MODULE [ARG...]" >&2; exit 2; }
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
unset "${!PYTHON@}"
PYTHONPATH=$scripts PYTHONSAFEPATH=1 exec /usr/bin/python3 -s -m "$@"
