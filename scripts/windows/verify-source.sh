#!/usr/bin/env bash
# Checks downloaded source files before anything is built from them. Each
# failure is one line on standard error and a non-zero exit status.
#
#   verify-source.sh checksums DIR
#       Reads "sha256 size name" lines (as the archive's signed Sources index
#       lists the files of a source package) on standard input and checks
#       every listed file that is present in DIR against its size and SHA-256.
#       Prints the names of the listed files that are missing, one a line.
#
#   verify-source.sh signature FILE SIGNATURE KEY...
#       Checks the detached OpenPGP signature of FILE with gpgv against the
#       given keys (armored .asc exports or binary keyrings). Prints
#       "verified <fingerprint>" when it is good (followed by
#       "key-expired-since <date>" when the key has expired after signing),
#       "no-key <fingerprint>" when none of the keys made it; a bad signature,
#       or one by a revoked key, is an error.
set -euo pipefail
shopt -s inherit_errexit

die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

checksums() {
  local dir=$1 sha size name actual_sha actual_size seen=0
  while read -r sha size name; do
    [[ -n $sha ]] || continue
    seen=$((seen + 1))
    [[ $sha =~ ^[0-9a-f]{64}$ && $size =~ ^[0-9]+$ && -n $name && $name != */* ]] ||
      die "malformed checksum line for '$name'"
    if [[ ! -e $dir/$name ]]; then
      printf '%s\n' "$name"
      continue
    fi
    actual_size=$(stat -c %s "$dir/$name")
    [[ $actual_size == "$size" ]] ||
      die "$name: $actual_size bytes, the archive's signed index says $size; the file is not the one the archive signed"
    actual_sha=$(sha256sum "$dir/$name" | cut -c1-64)
    [[ $actual_sha == "$sha" ]] ||
      die "$name: SHA-256 $actual_sha does not match $sha from the archive's signed index"
  done
  ((seen > 0)) || die "no checksums given for $dir"
}

signature() {
  local file=$1 sig=$2
  shift 2
  [[ -f $file ]] || die "$file is missing"
  [[ -f $sig ]] || die "$sig is missing"
  local home keyrings=() key n=0 status fpr errsig
  home=$(mktemp -d)
  trap 'rm -rf "$home"' RETURN
  for key in "$@"; do
    [[ -f $key ]] || die "key file $key is missing"
    if grep -q -- '-----BEGIN PGP PUBLIC KEY BLOCK-----' "$key"; then
      gpg --homedir "$home" --batch --quiet --dearmor <"$key" >"$home/key$n.gpg" 2>/dev/null ||
        die "$key is not a readable OpenPGP key"
      keyrings+=(--keyring "$home/key$n.gpg")
    else
      keyrings+=(--keyring "$(realpath "$key")")
    fi
    n=$((n + 1))
  done
  status=$(gpgv --homedir "$home" --status-fd 1 "${keyrings[@]}" "$sig" "$file" 2>/dev/null || true)
  fpr=$(awk '$2 == "VALIDSIG" { print $3; exit }' <<<"$status")
  # ERRSIG <keyid> <algo> <hash> <class> <time> <rc> [<fingerprint>]; rc 9: no public key.
  errsig=$(awk '$2 == "ERRSIG" && $8 == 9 { print ($9 != "" ? $9 : $3); exit }' <<<"$status")
  if grep -q '^\[GNUPG:\] BADSIG ' <<<"$status"; then
    die "$(basename "$file"): BAD upstream signature in $(basename "$sig"); the file is not what its signer released"
  elif [[ -n $fpr ]] && grep -q '^\[GNUPG:\] GOODSIG ' <<<"$status"; then
    printf 'verified %s\n' "$fpr"
  elif [[ -n $fpr ]] && grep -q '^\[GNUPG:\] EXPKEYSIG ' <<<"$status"; then
    # A good signature by a key that has expired since: upstream signs each
    # release with the key current at the time.
    printf 'verified %s key-expired-since %s\n' "$fpr" \
      "$(date -u -d "@$(awk '$2 == "KEYEXPIRED" { print $3; exit }' <<<"$status")" +%F)"
  elif [[ -n $errsig ]]; then
    printf 'no-key %s\n' "$errsig"
  else
    die "$(basename "$file"): the upstream signature $(basename "$sig") cannot be checked ($(grep -m1 -v NEWSIG <<<"$status" || echo 'gpgv gave no status'))"
  fi
}

case ${1-} in
  checksums) shift; (($# == 1)) || die "usage: verify-source.sh checksums DIR"; checksums "$@" ;;
  signature) shift; (($# >= 3)) || die "usage: verify-source.sh signature FILE SIGNATURE KEY..."; signature "$@" ;;
  *) die "usage: verify-source.sh checksums DIR | signature FILE SIGNATURE KEY..." ;;
esac
