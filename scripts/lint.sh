#!/usr/bin/env bash
# The style and static checks of the committed sources, as CI runs them:
#
#   - clang-format: every C and C++ file against .clang-format (no change allowed)
#   - pyflakes3: every Python file
#   - shellcheck: every shell script and .ci/run
#
# Prints what each tool finds and exits 1 if any found something. To fix the
# C++ layout in place: git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail
cd "$(dirname "$0")/.."
# Its checkers are in the test set.
bash scripts/setup.sh test

failed=0
mapfile -t cxx < <(git ls-files '*.c' '*.cpp' '*.h')
mapfile -t python < <(git ls-files '*.py')
mapfile -t shell < <(git ls-files '*.sh' .ci/run)

echo "== clang-format: ${#cxx[@]} files"
clang-format --dry-run --Werror "${cxx[@]}" || failed=1
echo "== pyflakes3: ${#python[@]} files"
pyflakes3 "${python[@]}" || failed=1
echo "== shellcheck: ${#shell[@]} files"
shellcheck "${shell[@]}" || failed=1

if ((failed)); then
  echo "lint: failed"
  exit 1
fi
echo "lint: clean"
