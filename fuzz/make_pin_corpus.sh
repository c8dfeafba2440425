#!/usr/bin/env bash
# Writes the seed corpus of pin_check_fuzz: chains of real certificates made
# with the openssl command, each file a sequence of two-byte big-endian
# lengths and DER certificates, leaf first. Run once; the files are kept in
# the repository and the fuzz runs only ever read copies of them.
set -euo pipefail
cd "$(dirname "$0")"
out=corpus/pin_check_fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

days=36500  # long-lived, so that the genuine chains stay valid seeds

# key <name> [dsa]
key() {
  if [[ ${2:-} == dsa ]]; then
    openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out "$work/$1.params" 2>/dev/null
    openssl genpkey -paramfile "$work/$1.params" -out "$work/$1.key"
  else
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/$1.key" 2>/dev/null
  fi
}

# root <name> <cn>
root() {
  key "$1"
  openssl req -x509 -new -key "$work/$1.key" -subj "/CN=$2" -days "$days" -sha256 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$work/$1.pem"
}

# signed <name> <signer> <cn> <extensions> [dsa]
signed() {
  key "$1" "${5:-}"
  openssl req -new -key "$work/$1.key" -subj "/CN=$3" -out "$work/$1.csr"
  printf '%b\n' "$4" >"$work/$1.ext"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$2.pem" -CAkey "$work/$2.key" -CAcreateserial \
    -days "$days" -sha256 -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
}

ca_ext='basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid'
leaf_ext='basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid'

root root "Pardalox Fuzz Root"
signed intermediate root "Pardalox Fuzz Intermediate" "$ca_ext"
signed leaf intermediate "Pardalox Fuzz Server" "$leaf_ext\nsubjectAltName=IP:127.0.0.1,DNS:www.pardalox.test"
signed wildcard intermediate "Pardalox Fuzz Wildcard" "$leaf_ext\nsubjectAltName=DNS:*.pardalox.test"
root interceptor "Inspection Appliance CA"
signed constrained root "Pardalox Fuzz Constrained" \
  "$ca_ext\nnameConstraints=critical,permitted;DNS:pardalox.test,permitted;IP:127.0.0.0/255.0.0.0,excluded;DNS:www.pardalox.test"
signed constrained_wildcard constrained "Pardalox Fuzz Constrained Wildcard" \
  "$leaf_ext\nsubjectAltName=DNS:*.pardalox.test,IP:127.0.0.1"
signed dsa_intermediate root "Pardalox Fuzz DSA Intermediate" "$ca_ext" dsa
signed under_dsa dsa_intermediate "Pardalox Fuzz Server" "$leaf_ext\nsubjectAltName=IP:127.0.0.1,DNS:www.pardalox.test"
signed intercepted interceptor "Pardalox Fuzz Server" "$leaf_ext\nsubjectAltName=IP:127.0.0.1"

# chain <file> <cert>...
chain() {
  local file="$out/$1"
  shift
  : >"$file"
  for cert in "$@"; do
    openssl x509 -in "$work/$cert.pem" -outform DER -out "$work/$cert.der"
    local length
    length=$(stat -c %s "$work/$cert.der")
    printf '%b' "\\$(printf %03o $((length >> 8)))\\$(printf %03o $((length & 255)))" >>"$file"
    cat "$work/$cert.der" >>"$file"
  done
}

mkdir -p "$out"
chain leaf_intermediate_root leaf intermediate root
chain leaf_root_intermediate leaf root intermediate
chain leaf_intermediate leaf intermediate
chain leaf_alone leaf
chain wildcard_intermediate wildcard intermediate
chain interception intercepted interceptor
chain interception_then_genuine intercepted interceptor intermediate root
chain wildcard_under_name_constraints constrained_wildcard constrained root
chain dsa_intermediate under_dsa dsa_intermediate root
