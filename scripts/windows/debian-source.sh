# shellcheck shell=bash
# Fetches the files of a Debian source package through the private apt
# configuration (scripts/windows/private-apt.sh) and checks each one against
# the archive's signed Sources index. Sourced, not run; needs $repo.
#
#   fetch_debian_source NAME VERSION DIR
#
# Leaves in DIR whatever files of NAME=VERSION the archive serves, each
# checked (apt checks them, and scripts/windows/verify-source.sh checks them
# once more, so that a file already in DIR counts too), and the index's
# "sha256 size name" lines in DIR/checksums. Sets source_missing to the names
# of the files the archive lists but does not serve (HTTP 404). Any other
# failure, above all a file that does not match the index, ends the script
# with one line on standard error.

source_missing=()

fetch_debian_source() {
  local name=$1 version=$2 dir=$3 log other
  mkdir -p "$dir"
  log=$dir/apt-get-source.log
  papt_source_checksums "$name" "$version" >"$dir/checksums"
  if [[ ! -s $dir/checksums ]]; then
    echo "error: $name $version is not listed in the archive's Sources indexes" >&2
    exit 1
  fi
  (cd "$dir" && papt_get source --download-only -qq "$name=$version") >"$log" 2>&1 || true
  # Only "not served" may be passed over; apt reports a checksum mismatch,
  # a short file or an unreachable mirror as other errors.
  other=$(grep '^E: ' "$log" | grep -vE '404 +Not Found|^E: Failed to fetch some archives\.?$' | head -n1 || true)
  if [[ -n $other ]]; then
    echo "error: fetching $name $version: ${other#E: }" >&2
    exit 1
  fi
  if ! bash "$repo/scripts/windows/verify-source.sh" checksums "$dir" <"$dir/checksums" >"$dir/missing"; then
    exit 1
  fi
  mapfile -t source_missing <"$dir/missing"
}

# The URIs and suites the files of NAME=VERSION come from, one a line.
debian_source_origin() {
  papt_cache madison "$1" | awk -F'|' -v v="$2" '
    { for (i = 1; i <= NF; i++) gsub(/^ +| +$/, "", $i) }
    $2 == v && $3 ~ / Sources$/ { sub(/ Sources$/, "", $3); print $3 }'
}
