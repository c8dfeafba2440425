#!/usr/bin/env bash
# Makes a throwaway code-signing CA and certificate for tests of the signing
# path, never for a release:
#
#   make-test-signer.sh DIR
#
# writes DIR/ca.pem (the CA certificate, to verify against), DIR/signer.p12
# (the code-signing certificate and its key, under the CA) and DIR/password
# (a random password of the PKCS#12 file). The keys stay in DIR.
set -euo pipefail

dir=${1:?usage: make-test-signer.sh DIR}
mkdir -p "$dir"
cd "$dir"
umask 077

openssl rand -hex 16 >password
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/O=Pardalox test/CN=Pardalox throwaway code-signing CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout signer.key -out signer.csr \
  -subj "/O=Pardalox test/CN=Pardalox throwaway code signer" 2>/dev/null
cat >signer.ext <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 1 \
  -extfile signer.ext 2>/dev/null
openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -name "Pardalox throwaway code signer" \
  -passout file:password -out signer.p12
rm -f ca.key signer.key signer.csr signer.ext ca.srl
