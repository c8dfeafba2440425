#!/usr/bin/env bash
# Authenticode signing of the release executable with osslsigncode (SHA-256).
#
#   sign.sh check                 checks the signing setup; prints the signer
#                                 as JSON
#   sign.sh sign UNSIGNED SIGNED  signs UNSIGNED into SIGNED, then verifies it
#   sign.sh verify SIGNED         verifies the signature of SIGNED
#
# From the environment:
#   PARDALOX_SIGN_PKCS12          the PKCS#12 file with the code-signing
#                                 certificate and its private key
#   PARDALOX_SIGN_PASSWORD_FILE   a file whose first line is its password; the
#                                 password itself never appears on a command
#                                 line or in any output
#   PARDALOX_SIGN_TIMESTAMP_URL   optional: an RFC 3161 time-stamp authority,
#                                 so that the signature stays valid after the
#                                 certificate expires
#   PARDALOX_SIGN_CA_FILE         optional: the PEM file of the CAs that the
#                                 signature must verify against (default: the
#                                 system's trusted CAs); time stamps verify
#                                 against the system's trusted CAs
#
# A verified signature is one that covers the file as it is, was made by the
# certificate in PARDALOX_SIGN_PKCS12 (its SHA-256 is required of the leaf)
# and chains to a trusted CA. Any failure is one line on standard error and a
# non-zero exit status.
set -euo pipefail
shopt -s inherit_errexit

die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

p12=${PARDALOX_SIGN_PKCS12-}
password_file=${PARDALOX_SIGN_PASSWORD_FILE-}
timestamp_url=${PARDALOX_SIGN_TIMESTAMP_URL-}
ca_file=${PARDALOX_SIGN_CA_FILE:-/etc/ssl/certs/ca-certificates.crt}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Reads the PKCS#12 file with the password from the password file (never on
# the command line: openssl takes "file:PATH"). Writes the leaf certificate
# as PEM to $work/signer.pem.
read_signer() {
  [[ -n $p12 ]] || die "PARDALOX_SIGN_PKCS12 is not set"
  [[ -f $p12 && -r $p12 ]] || die "PARDALOX_SIGN_PKCS12: $p12 is not a readable file"
  [[ -n $password_file ]] || die "PARDALOX_SIGN_PASSWORD_FILE is not set; it names the file with the password of $p12"
  [[ -f $password_file && -r $password_file ]] ||
    die "PARDALOX_SIGN_PASSWORD_FILE: $password_file is not a readable file"
  [[ -f $ca_file && -r $ca_file ]] || die "PARDALOX_SIGN_CA_FILE: $ca_file is not a readable file"
  local try
  for try in "" -legacy; do
    if openssl pkcs12 $try -in "$p12" -passin "file:$password_file" -clcerts -nokeys \
      -out "$work/signer.pem" 2>"$work/pkcs12.err"; then
      break
    fi
    if grep -qiE 'invalid password|mac verify (error|failure)' "$work/pkcs12.err"; then
      die "PARDALOX_SIGN_PASSWORD_FILE: wrong password for $p12"
    fi
    [[ -z $try ]] && grep -qi 'unsupported' "$work/pkcs12.err" && continue
    die "PARDALOX_SIGN_PKCS12: $p12 cannot be read: $(grep -m1 . "$work/pkcs12.err" || echo 'not a PKCS#12 file')"
  done
  openssl x509 -in "$work/signer.pem" -noout 2>/dev/null ||
    die "PARDALOX_SIGN_PKCS12: $p12 holds no certificate of its own"
  openssl x509 -in "$work/signer.pem" -noout -checkend 0 >/dev/null ||
    die "PARDALOX_SIGN_PKCS12: the certificate in $p12 has expired"
  openssl x509 -in "$work/signer.pem" -noout -ext extendedKeyUsage 2>/dev/null | grep -q 'Code Signing' ||
    die "PARDALOX_SIGN_PKCS12: the certificate in $p12 is not for code signing (no extendedKeyUsage codeSigning)"
  leaf_sha256=$(openssl x509 -in "$work/signer.pem" -outform DER | sha256sum | cut -c1-64)
}

signer_json() {
  field() { openssl x509 -in "$work/signer.pem" -noout -nameopt RFC2253 "$@" | sed 's/^[^=]*= *//'; }
  jq -n --arg subject "$(field -subject)" --arg issuer "$(field -issuer)" --arg serial "$(field -serial)" \
    --arg not_after "$(field -enddate)" --arg sha256 "$leaf_sha256" \
    --arg timestamp "$timestamp_url" --arg ca "$ca_file" \
    '{subject: $subject, issuer: $issuer, serial: $serial, not_after: $not_after,
      certificate_sha256: $sha256, digest: "SHA-256",
      timestamp_url: (if $timestamp == "" then null else $timestamp end), verified_against: $ca}'
}

# Verifies SIGNED; on failure prints why (one line) and returns 1.
verify() {
  local signed=$1
  if [[ ! -f $signed ]]; then
    echo "$signed is missing"
    return 1
  fi
  local args=(verify -in "$signed" -CAfile "$ca_file" -require-leaf-hash "sha256:$leaf_sha256")
  [[ -z $timestamp_url ]] || args+=(-TSA-CAfile /etc/ssl/certs/ca-certificates.crt)
  if ! osslsigncode "${args[@]}" >"$work/verify.log" 2>&1; then
    echo "the signature of $(basename "$signed") does not verify:" \
      "$(grep -m1 -iE 'fail|error|mismatch' "$work/verify.log" || tail -n1 "$work/verify.log")"
    return 1
  fi
}

sign() {
  local unsigned=$1 signed=$2
  [[ -f $unsigned ]] || die "$unsigned is missing"
  local args=(sign -pkcs12 "$p12" -readpass "$password_file" -h sha256 -n TestPardaloxConnection
    -in "$unsigned" -out "$signed")
  [[ -z $timestamp_url ]] || args+=(-ts "$timestamp_url")
  rm -f "$signed"
  if ! osslsigncode "${args[@]}" >"$work/sign.log" 2>&1; then
    rm -f "$signed"
    die "signing $(basename "$unsigned") failed: $(grep -m1 -iE 'fail|error' "$work/sign.log" || tail -n1 "$work/sign.log")"
  fi
  local reason
  if ! reason=$(verify "$signed"); then
    rm -f "$signed"
    die "$reason"
  fi
}

case ${1-} in
  check) read_signer; signer_json ;;
  sign) (($# == 3)) || die "usage: sign.sh sign UNSIGNED SIGNED"; read_signer; sign "$2" "$3" ;;
  verify)
    (($# == 2)) || die "usage: sign.sh verify SIGNED"
    read_signer
    reason=$(verify "$2") || die "$reason"
    ;;
  *) die "usage: sign.sh check | sign UNSIGNED SIGNED | verify SIGNED" ;;
esac
