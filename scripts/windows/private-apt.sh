# shellcheck shell=bash
# A private apt configuration for fetching Debian source and binary packages
# without touching the system's apt state: its own sources (the deb and
# deb-src entries of Debian 12 and Debian 13, main only), its own state, lists
# and cache folders, and no configuration read from /etc/apt. Every index is
# checked against the archive's signing keys (debian-archive-keyring), and
# every file apt fetches against the SHA-256 in those signed indexes.
#
# Sourced, not run:
#
#   source scripts/windows/private-apt.sh
#   private_apt_init <folder>      # writes the configuration, apt-get update
#   papt_get source -d openssl=3.5.7-1~deb13u2
#   papt_cache showsrc openssl
#
# The mirrors default to deb.debian.org; PARDALOX_DEBIAN_MIRROR and
# PARDALOX_DEBIAN_SECURITY_MIRROR name others.

private_apt_dir=""

private_apt_init() {
  private_apt_dir=$1
  local etc=$private_apt_dir/etc
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  local mirror=${PARDALOX_DEBIAN_MIRROR:-http://deb.debian.org/debian}
  local security=${PARDALOX_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
  if [[ ! -f $keyring ]]; then
    echo "error: $keyring is missing (package debian-archive-keyring)" >&2
    return 1
  fi
  mkdir -p "$etc/apt.conf.d" "$etc/preferences.d" "$etc/sources.list.d" "$etc/trusted.gpg.d" \
    "$private_apt_dir/state/lists/partial" "$private_apt_dir/cache/archives/partial"
  : >"$private_apt_dir/state/status"
  cat >"$etc/sources.list.d/debian.sources" <<EOF
Types: deb deb-src
URIs: $mirror
Suites: bookworm bookworm-updates trixie trixie-updates
Components: main
Architectures: amd64
Signed-By: $keyring

Types: deb deb-src
URIs: $security
Suites: bookworm-security trixie-security
Components: main
Architectures: amd64
Signed-By: $keyring
EOF
  # Read through APT_CONFIG before anything else, so that neither the
  # system's apt.conf.d nor its sources, trusted keys or state are used.
  cat >"$private_apt_dir/apt.conf" <<EOF
Dir::Etc "$etc";
Dir::Etc::main "apt.conf";
Dir::Etc::parts "apt.conf.d";
Dir::Etc::sourcelist "sources.list";
Dir::Etc::sourceparts "sources.list.d";
Dir::Etc::preferences "preferences";
Dir::Etc::preferencesparts "preferences.d";
Dir::Etc::trusted "trusted.gpg";
Dir::Etc::trustedparts "trusted.gpg.d";
Dir::State "$private_apt_dir/state";
Dir::State::lists "lists";
Dir::State::status "$private_apt_dir/state/status";
Dir::Cache "$private_apt_dir/cache";
Dir::Cache::archives "archives";
Dir::Log "$private_apt_dir/log";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
Acquire::Languages "none";
Acquire::GzipIndexes "true";
Acquire::Retries "3";
Acquire::http::Timeout "60";
Debug::NoLocking "true";
EOF
  : >"$etc/sources.list"
  # Any error or warning (an index that does not verify, a suite that cannot
  # be fetched) fails, except apt's notice that it downloads as root because
  # its sandbox user cannot reach the folder.
  local problem
  papt_get update -qq >"$private_apt_dir/update.log" 2>&1 || true
  problem=$(grep -E '^(W|E):' "$private_apt_dir/update.log" | grep -v '^W: Download is performed unsandboxed' |
    head -n1 || true)
  if [[ -n $problem ]]; then
    echo "error: apt-get update with the private configuration in $private_apt_dir failed: $problem" >&2
    return 1
  fi
}

papt_get() { APT_CONFIG=$private_apt_dir/apt.conf apt-get "$@"; }
papt_cache() { APT_CONFIG=$private_apt_dir/apt.conf apt-cache "$@"; }

# Versions of source package NAME that the private sources list, newest first.
papt_source_versions() {
  papt_cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -u | papt_sort_versions
}

# Sorts Debian version numbers read from standard input, newest first.
papt_sort_versions() {
  local versions=() v i j
  mapfile -t versions
  for ((i = 0; i < ${#versions[@]}; i++)); do
    for ((j = i + 1; j < ${#versions[@]}; j++)); do
      if dpkg --compare-versions "${versions[j]}" gt "${versions[i]}"; then
        v=${versions[i]}; versions[i]=${versions[j]}; versions[j]=$v
      fi
    done
  done
  ((${#versions[@]} == 0)) || printf '%s\n' "${versions[@]}"
}

# The "sha256 size name" lines of source package NAME at VERSION as the signed
# Sources index lists them.
papt_source_checksums() {
  papt_cache showsrc --only-source "$1" | awk -v want="$2" '
    /^Package: / { version = "" }
    /^Version: / { version = $2 }
    /^[^ ]/ && !/^Checksums-Sha256:/ { in_sums = 0 }
    /^Checksums-Sha256:/ { in_sums = (version == want); next }
    in_sums && /^ / { print $1, $2, $3 }
  ' | sort -u
}
