#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan and UBSan) and runs each for a
# bounded time on a copy of its seed corpus, so the committed corpus never
# grows. Exits non-zero if any target finds a crash, a leak or a timeout;
# the input that did it is kept in build/fuzz/artifacts/.
#
#   bash scripts/fuzz.sh            # 20 s per target
#   FUZZ_SECONDS=300 bash scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-20}"
targets=(cookie_jar_fuzz redirect_fuzz pin_check_fuzz)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts="$PWD/build/fuzz/artifacts"
mkdir -p "$artifacts"

failed=()
for target in "${targets[@]}"; do
  corpus="$work/$target"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  echo "== $target: ${seconds}s on a copy of fuzz/corpus/$target ($(find "$corpus" -type f | wc -l) seeds)"
  status=0
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "$corpus" >"$work/$target.log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done [0-9]+ runs)' "$work/$target.log" || true
  echo "   corpus grew to $(find "$corpus" -type f | wc -l) inputs (in the temporary copy)"
  if ((status != 0)); then
    echo "   FAILED with status $status:"
    grep -E -A30 '^==[0-9]+==ERROR|runtime error|deadly signal|SUMMARY' "$work/$target.log" | head -60 || tail -40 "$work/$target.log"
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found problems in: ${failed[*]} (inputs in $artifacts)"
  exit 1
fi
echo "all fuzz targets ran ${seconds}s without a finding"
