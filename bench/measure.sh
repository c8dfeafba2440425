# shellcheck shell=bash
# What the benchmarks share, sourced by them once they have set $work.

# measure OUT COMMAND...: one run of COMMAND; appends "<microseconds> <peak
# KiB>" to OUT.
measure() {
  local out=$1
  shift
  local start end
  start=$(date +%s%N)
  # shellcheck disable=SC2154 # work is the sourcing script's
  /usr/bin/time -f '%M' -o "$work/mem" "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo "$(((end - start) / 1000)) $(cat "$work/mem")" >>"$out"
}

# median COLUMN FILE: the median of a column of numbers.
median() {
  sort -n -k"$1" "$2" | awk -v c="$1" '{ v[NR] = $c } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
