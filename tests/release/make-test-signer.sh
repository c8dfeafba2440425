#!/usr/bin/env bash
# Makes a throwaway code-signing CA and certificate for tests of the signing
# path, never for a release:
#
#   make-test-signer.sh [--expired] [--sibling] DIR
#
# writes DIR/ca.pem (the CA certificate, to verify against), DIR/signer.p12
# (the code-signing certificate, its key and the CA, under the CA),
# DIR/signer.sha256 (the certificate's SHA-256, what release/signer.sha256
# holds of a release certificate) and DIR/password (a random password of the
# PKCS#12 file). With --expired the certificate's validity ended in 2021.
# With --sibling the same CA also issues a second code-signing certificate,
# DIR/sibling.p12 and DIR/sibling.sha256, under the same password. The keys
# stay in DIR.
set -euo pipefail

expired=false
sibling=false
while [[ ${1-} == --* ]]; do
  case $1 in
    --expired) expired=true ;;
    --sibling) sibling=true ;;
    *) echo "usage: make-test-signer.sh [--expired] [--sibling] DIR" >&2; exit 2 ;;
  esac
  shift
done
dir=${1:?usage: make-test-signer.sh [--expired] [--sibling] DIR}
mkdir -p "$dir"
cd "$dir"
umask 077

openssl rand -hex 16 >password
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/O=Pardalox test/CN=Pardalox throwaway code-signing CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout signer.key -out signer.csr \
  -subj "/O=Pardalox test/CN=Pardalox throwaway code signer" 2>/dev/null
cat >signer.ext <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
if $expired; then
  # openssl x509 -req sets no dates in the past; openssl ca does.
  mkdir -p ca.d
  : >ca.d/index
  cat >ca.cnf <<'CNF'
[ca]
default_ca = test
[test]
database = ca.d/index
new_certs_dir = ca.d
serial = ca.d/serial
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
organizationName = optional
CNF
  openssl rand -hex 8 >ca.d/serial
  openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in signer.csr -out signer.pem -notext \
    -startdate 20200101000000Z -enddate 20210101000000Z -extfile signer.ext 2>/dev/null
  rm -rf ca.d ca.cnf
else
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 1 \
    -extfile signer.ext 2>/dev/null
fi
openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -name "Pardalox throwaway code signer" \
  -passout file:password -out signer.p12
openssl x509 -in signer.pem -outform DER | sha256sum | cut -d' ' -f1 >signer.sha256
if $sibling; then
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout sibling.key -out sibling.csr \
    -subj "/O=Pardalox test/CN=Another throwaway code signer" 2>/dev/null
  openssl x509 -req -in sibling.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out sibling.pem -days 1 \
    -extfile signer.ext 2>/dev/null
  openssl pkcs12 -export -inkey sibling.key -in sibling.pem -certfile ca.pem -name "Another throwaway code signer" \
    -passout file:password -out sibling.p12
  openssl x509 -in sibling.pem -outform DER | sha256sum | cut -d' ' -f1 >sibling.sha256
fi
rm -f ca.key signer.key signer.csr signer.ext ca.srl sibling.key sibling.csr
