#!/usr/bin/env bash
# Computes certificate pins: the SHA-256 of each certificate's DER
# SubjectPublicKeyInfo, as 64 hex digits (the form PARDALOX_SERVER_PIN takes)
# and in base64 (the form curl's --pinnedpubkey and HPKP use).
#
#   scripts/pin.sh FILE.pem                 every certificate in a PEM file
#   scripts/pin.sh --server HOST[:PORT]     every certificate a live server presents
#   scripts/pin.sh --key KEY.pem            the pin of a key's public key, hex only
#                                           (the one line the build scripts read)
#
# Pin an intermediate of the chain to keep the pin across leaf renewals, then
# rebuild with -DPARDALOX_SERVER_PIN=<hex>.
set -euo pipefail

usage() {
  sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
}

# The pin of a DER SubjectPublicKeyInfo in the file $1, as 64 hex digits.
hex_pin() { openssl dgst -sha256 -r "$1" | cut -c1-64; }

pins_of_pem() {
  local pem=$1 dir n=0
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' RETURN
  awk -v dir="$dir" '
    /-----BEGIN CERTIFICATE-----/ { n++; file = sprintf("%s/%03d.pem", dir, n) }
    file { print > file }
    /-----END CERTIFICATE-----/ { close(file); file = "" }
  ' "$pem"
  for cert in "$dir"/*.pem; do
    [[ -e $cert ]] || { echo "no certificate found" >&2; return 1; }
    n=$((n + 1))
    local subject der hex b64
    subject=$(openssl x509 -in "$cert" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
    der="$dir/spki.der"
    openssl x509 -in "$cert" -noout -pubkey | openssl pkey -pubin -outform DER -out "$der"
    hex=$(hex_pin "$der")
    b64=$(openssl dgst -sha256 -binary "$der" | openssl base64 -A)
    printf '%d. %s\n   sha256 hex:    %s\n   sha256 base64: %s\n' "$n" "$subject" "$hex" "$b64"
  done
}

[[ $# -ge 1 ]] || usage
case $1 in
  --server)
    [[ $# -eq 2 ]] || usage
    target=$2
    [[ $target == *:* ]] || target="$target:443"
    host=${target%:*}
    chain=$(mktemp)
    trap 'rm -f "$chain"' EXIT
    timeout 20 openssl s_client -connect "$target" -servername "$host" -showcerts </dev/null 2>/dev/null >"$chain" || true
    echo "Chain presented by $target, leaf first:"
    pins_of_pem "$chain"
    ;;
  --key)
    [[ $# -eq 2 ]] || usage
    [[ -r $2 ]] || { echo "cannot read $2" >&2; exit 1; }
    spki=$(mktemp)
    trap 'rm -f "$spki"' EXIT
    openssl pkey -in "$2" -pubout -outform DER -out "$spki" || { echo "$2 holds no key openssl can read" >&2; exit 1; }
    hex_pin "$spki"
    ;;
  -h|--help) usage ;;
  *)
    [[ -r $1 ]] || { echo "cannot read $1" >&2; exit 1; }
    pins_of_pem "$1"
    ;;
esac
