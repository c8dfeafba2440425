#!/usr/bin/env bash
# The release refuses bad input with one clear line and a non-zero exit
# status, and leaves dist/ as it was. Runs in seconds: nothing is built but a
# one-line Windows program to sign.
#
#   bash scripts/release/test-refusals.sh
#
# Cases: settings files that are missing, malformed, incomplete, set a value
# only as a plain variable or set more than the four values, carry the
# placeholder pin or a value that fails the settings checks, or fail
# themselves; a missing certificate, a missing password file, a wrong
# password, a certificate that is not for code signing; a signature that does
# not verify against the CA it must chain to, and a signed file with one byte
# changed; an OpenSSL source file whose size or SHA-256 differs from the
# signed index, and an upstream signature that is bad. Then the CVE table:
# only a CVE the chosen source names counts as fixed, a compiled-out class
# counts only with its option, and an unclassified CVE is reported open.
# Prints one line per case and "N passed, M failed" last.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
repo=$PWD

bash scripts/ensure-packages.sh cmake jq gpg gpgv osslsigncode openssl python3 dpkg-dev \
  gcc-mingw-w64-x86-64-posix >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

ok() { passed=$((passed + 1)); printf 'ok    %s\n' "$1"; }
bad() { failed=$((failed + 1)); printf 'FAIL  %s\n      %s\n' "$1" "$2"; }

dist_state() { [[ ! -d $repo/dist ]] || find "$repo/dist" -mindepth 1 -maxdepth 1 -printf '%f %T@\n' | sort; }

# expect_refusal <name> <text the one line must contain> <command>...: the
# command exits non-zero, writes exactly one line to standard error, starting
# with "error: " and containing the text, and dist/ is unchanged.
expect_refusal() {
  local name=$1 want=$2 before status=0 lines
  shift 2
  before=$(dist_state)
  "$@" >"$work/out" 2>"$work/err" || status=$?
  lines=$(wc -l <"$work/err")
  if ((status == 0)); then
    bad "$name" "exit status 0; stderr: $(head -c 300 "$work/err")"
  elif [[ $lines != 1 ]]; then
    bad "$name" "$lines lines on stderr, expected 1: $(head -c 400 "$work/err" | tr '\n' '|')"
  elif ! grep -q '^error: ' "$work/err" || ! grep -qF -- "$want" "$work/err"; then
    bad "$name" "got '$(cat "$work/err")', expected a line 'error: ...' naming '$want'"
  elif [[ $(dist_state) != "$before" ]]; then
    bad "$name" "dist/ changed: '$before' -> '$(dist_state)'"
  else
    ok "$name"
  fi
}

release() { bash "$repo/scripts/release.sh" --check "$@"; }

# --- settings ------------------------------------------------------------------------------

good=$work/good.cmake
cat >"$good" <<'EOF'
set(PARDALOX_SERVER_URL "https://connect.pardalox.example" CACHE STRING "")
set(PARDALOX_SERVER_PIN "5d3e2bd5b6b7e7d2a3f1c6a0e9b8d7c6f5e4d3c2b1a09f8e7d6c5b4a39281706" CACHE STRING "")
set(PARDALOX_SUPPORT_EMAIL "support@pardalox.example" CACHE STRING "")
set(PARDALOX_SUPPORT_HOST "support.pardalox.example" CACHE STRING "")
EOF
variant() {  # <name> <sed script>: a copy of the good settings, edited
  sed "$2" "$good" >"$work/$1.cmake"
  printf '%s' "$work/$1.cmake"
}

if release "$good" >"$work/out" 2>&1; then ok "well-formed settings pass the checks"; else bad "well-formed settings pass the checks" "$(tail -n1 "$work/out")"; fi

expect_refusal "no settings argument" "usage" bash scripts/release.sh
expect_refusal "settings file missing" "does not exist" release "$work/none.cmake"
expect_refusal "settings file is a folder" "not a readable file" release "$work"
printf 'set(PARDALOX_SERVER_URL "https://x.example" CACHE STRING ""\n' >"$work/syntax.cmake"
expect_refusal "settings file malformed" "malformed" release "$work/syntax.cmake"
expect_refusal "settings file fails itself" "no key here" release \
  "$(variant failing '1i message(FATAL_ERROR "PARDALOX_SERVER_PIN: no key here")')"
expect_refusal "a value not set" "PARDALOX_SUPPORT_HOST: not set" release "$(variant unset '/SUPPORT_HOST/d')"
expect_refusal "a value set as a plain variable" "PARDALOX_SERVER_URL: set as a plain variable" release \
  "$(variant plain '/SERVER_URL/s/ CACHE STRING "")/)/')"
expect_refusal "another cache entry set" "CMAKE_BUILD_TYPE" release \
  "$(variant extra '$a set(CMAKE_BUILD_TYPE Debug CACHE STRING "")')"
expect_refusal "placeholder pin" "PARDALOX_SERVER_PIN: the placeholder of zeros" release \
  "$(variant zeros 's/"[0-9a-f]\{64\}"/"0000000000000000000000000000000000000000000000000000000000000000"/')"
expect_refusal "pin of 63 digits" "PARDALOX_SERVER_PIN: Server pin" release "$(variant short 's/706"/70"/')"
expect_refusal "URL with a path" "PARDALOX_SERVER_URL: Server URL" release \
  "$(variant path 's|pardalox.example" CACHE STRING "")$|pardalox.example/x" CACHE STRING "")|; 2,$!b')"
expect_refusal "http URL" "PARDALOX_SERVER_URL" release "$(variant http 's|https://connect|http://connect|')"
expect_refusal "e-mail without a domain" "PARDALOX_SUPPORT_EMAIL" release "$(variant mail 's|support@pardalox.example|support|')"
expect_refusal "support host with a scheme" "PARDALOX_SUPPORT_HOST" release \
  "$(variant host 's|"support\.pardalox\.example"|"https://support.pardalox.example"|')"

# --- signing -------------------------------------------------------------------------------

bash scripts/release/make-test-signer.sh "$work/signer" >/dev/null
bash scripts/release/make-test-signer.sh "$work/other" >/dev/null
export PARDALOX_SIGN_CA_FILE=$work/signer/ca.pem
signing() { PARDALOX_SIGN_PKCS12=$1 PARDALOX_SIGN_PASSWORD_FILE=$2 "${@:3}"; }
printf 'not the password\n' >"$work/wrong-password"
# A certificate that is not for code signing: the CA's own, in a PKCS#12 file.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/tls.key" -out "$work/tls.pem" \
  -days 1 -subj "/CN=not a code signer" -addext "extendedKeyUsage=serverAuth" 2>/dev/null
openssl pkcs12 -export -inkey "$work/tls.key" -in "$work/tls.pem" -passout "file:$work/signer/password" \
  -out "$work/tls.p12"

if signing "$work/signer/signer.p12" "$work/signer/password" release "$good" >"$work/out" 2>&1; then
  ok "a good signing setup passes the checks"
else
  bad "a good signing setup passes the checks" "$(tail -n1 "$work/out")"
fi
expect_refusal "certificate file missing" "PARDALOX_SIGN_PKCS12" \
  signing "$work/missing.p12" "$work/signer/password" release "$good"
expect_refusal "password file not given" "PARDALOX_SIGN_PASSWORD_FILE is not set" \
  signing "$work/signer/signer.p12" "" release "$good"
expect_refusal "password file missing" "PARDALOX_SIGN_PASSWORD_FILE" \
  signing "$work/signer/signer.p12" "$work/missing-password" release "$good"
expect_refusal "wrong password" "wrong password" \
  signing "$work/signer/signer.p12" "$work/wrong-password" release "$good"
expect_refusal "not a code-signing certificate" "not for code signing" \
  signing "$work/tls.p12" "$work/signer/password" release "$good"
if grep -rqF -- "$(cat "$work/signer/password")" "$work/out" "$work/err"; then
  bad "the password appears in no output" "found in the output of the last case"
else
  ok "the password appears in no output"
fi

printf 'int main(void) { return 0; }\n' >"$work/tiny.c"
x86_64-w64-mingw32-gcc-posix -O2 -s "$work/tiny.c" -o "$work/tiny.exe"
if signing "$work/signer/signer.p12" "$work/signer/password" \
  bash scripts/release/sign.sh sign "$work/tiny.exe" "$work/tiny-signed.exe" 2>"$work/err"; then
  ok "signing and verifying a program"
else
  bad "signing and verifying a program" "$(cat "$work/err")"
fi
expect_refusal "a signature that does not chain to the CA" "does not verify" \
  env PARDALOX_SIGN_CA_FILE="$work/other/ca.pem" PARDALOX_SIGN_PKCS12="$work/signer/signer.p12" \
  PARDALOX_SIGN_PASSWORD_FILE="$work/signer/password" bash scripts/release/sign.sh sign "$work/tiny.exe" "$work/x.exe"
[[ ! -e $work/x.exe ]] || bad "no signed file is left behind when verification fails" "$work/x.exe exists"
cp "$work/tiny-signed.exe" "$work/tampered.exe"
printf '\x01' | dd of="$work/tampered.exe" bs=1 seek=1100 conv=notrunc 2>/dev/null
expect_refusal "a signed file with one byte changed" "does not verify" \
  signing "$work/signer/signer.p12" "$work/signer/password" bash scripts/release/sign.sh verify "$work/tampered.exe"

# --- source verification ----------------------------------------------------------------------

src=$work/source
mkdir -p "$src"
head -c 5000 /dev/urandom >"$src/pkg_1.0.orig.tar.gz"
printf 'Format: 3.0 (quilt)\n' >"$src/pkg_1.0-1.dsc"
index() { (cd "$src" && for f in pkg_1.0.orig.tar.gz pkg_1.0-1.dsc; do printf '%s %s %s\n' "$(sha256sum "$f" | cut -c1-64)" "$(stat -c %s "$f")" "$f"; done); }
index >"$work/index"
missing=$(printf '%s\n' "$(cat "$work/index")" "$(printf '%064d' 0) 10 pkg_1.0-1.debian.tar.xz" |
  bash scripts/windows/verify-source.sh checksums "$src" 2>&1) || true
[[ $missing == pkg_1.0-1.debian.tar.xz ]] && ok "matching source files pass, a file not served is named" ||
  bad "matching source files pass, a file not served is named" "got '$missing'"
cp "$src/pkg_1.0.orig.tar.gz" "$work/orig.keep"
printf '\xff' | dd of="$src/pkg_1.0.orig.tar.gz" bs=1 seek=100 conv=notrunc 2>/dev/null
expect_refusal "a source file whose SHA-256 differs from the index" "does not match" \
  bash scripts/windows/verify-source.sh checksums "$src" <"$work/index"
printf 'x' >>"$src/pkg_1.0.orig.tar.gz"
expect_refusal "a source file whose size differs from the index" "bytes, the archive's signed index says" \
  bash scripts/windows/verify-source.sh checksums "$src" <"$work/index"
cp "$work/orig.keep" "$src/pkg_1.0.orig.tar.gz"

# The same through the build's fetch step, with apt taken out (the files are
# already in the folder, as in a dependency cache): a file that does not
# match stops it.
fetch() {
  (
    source scripts/windows/debian-source.sh
    papt_source_checksums() { cat "$work/index"; }
    papt_get() { :; }
    fetch_debian_source pkg 1.0-1 "$src"
    printf '%s\n' "${source_missing[@]}"
  )
}
printf '\xff' | dd of="$src/pkg_1.0-1.dsc" bs=1 seek=3 conv=notrunc 2>/dev/null
expect_refusal "the build's fetch step stops at a file that does not match" "pkg_1.0-1.dsc: SHA-256" fetch
printf 'Format: 3.0 (quilt)\n' >"$src/pkg_1.0-1.dsc"
if [[ -z $(fetch 2>&1) ]]; then ok "the build's fetch step takes matching files"; else bad "the build's fetch step takes matching files" "$(fetch 2>&1 | head -n1)"; fi

export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key 'Upstream Release <release@upstream.example>' ed25519 sign never 2>/dev/null
gpg --batch --quiet --armor --export >"$work/upstream-key.asc"
gpg --batch --quiet --armor --detach-sign -o "$src/pkg_1.0.orig.tar.gz.asc" "$src/pkg_1.0.orig.tar.gz"
result=$(bash scripts/windows/verify-source.sh signature "$src/pkg_1.0.orig.tar.gz" "$src/pkg_1.0.orig.tar.gz.asc" \
  "$work/upstream-key.asc" 2>&1) || true
[[ $result == "verified "* ]] && ok "a good upstream signature verifies" || bad "a good upstream signature verifies" "got '$result'"
result=$(bash scripts/windows/verify-source.sh signature "$src/pkg_1.0.orig.tar.gz" "$src/pkg_1.0.orig.tar.gz.asc" \
  "$work/other/ca.pem" /usr/share/keyrings/debian-archive-keyring.gpg 2>&1) || true
[[ $result == "no-key "* ]] && ok "a signature by a key in no keyring given is reported, not passed" ||
  bad "a signature by a key in no keyring given is reported, not passed" "got '$result'"
printf '\xff' | dd of="$src/pkg_1.0.orig.tar.gz" bs=1 seek=100 conv=notrunc 2>/dev/null
expect_refusal "an upstream signature that does not verify" "BAD upstream signature" \
  bash scripts/windows/verify-source.sh signature "$src/pkg_1.0.orig.tar.gz" "$src/pkg_1.0.orig.tar.gz.asc" \
  "$work/upstream-key.asc"

# --- CVE table ---------------------------------------------------------------------------------

cand=$work/candidate
mkdir -p "$cand/debian"
printf 'version=3.5.1-1\nkind=whole\nline=3.5\nupstream=3.5.1\nsignature=verified X\n' >"$cand/meta"
printf 'no-quic\n' >"$cand/options"
printf 'Fixed a thing ([CVE-2030-0004])\n' >"$cand/CHANGES.md"
printf 'openssl (3.5.1-1) unstable; urgency=medium\n\n  * Import 3.5.1\n\n -- A <a@b>  Mon, 01 Jan 2029 00:00:00 +0000\n' \
  >"$cand/debian/changelog"
gzip -c >"$work/changelog.gz" <<'EOF'
openssl (3.5.2-1) unstable; urgency=medium

  * CVE-2030-0001 ("QUIC flaw")
  * CVE-2030-0002 ("DTLS flaw")
  * CVE-2030-0003 ("A flaw nobody has read
    yet")
  * CVE-2030-0004 ("Already fixed upstream")

 -- A <a@b>  Tue, 02 Jan 2029 00:00:00 +0000

openssl (3.5.1-1) unstable; urgency=medium

  * CVE-2030-0009 ("Before the candidate")

 -- A <a@b>  Mon, 01 Jan 2029 00:00:00 +0000
EOF
printf 'CVE-2030-0001\tcompiled-out\tno-quic\nCVE-2030-0002\tcompiled-out\tno-dtls\n' >"$work/cves.tsv"
printf '3.5\tlts\t2030-04-08\n' >"$work/lines.tsv"
if python3 scripts/windows/openssl-choice.py --cves "$work/cves.tsv" --lines "$work/lines.tsv" --date 2029-06-01 \
  --changelog "3.5=$work/changelog.gz" "$cand" >"$work/choice.json" 2>"$work/err"; then
  table=$(jq -r '.candidates[0].cves[] | "\(.id) \(.status)"' "$work/choice.json" | paste -sd, -)
  want="CVE-2030-0001 compiled-out,CVE-2030-0002 open,CVE-2030-0003 open,CVE-2030-0004 fixed"
  [[ $table == "$want" ]] && ok "CVE table: fixed, compiled out only with its option, unclassified is open" ||
    bad "CVE table: fixed, compiled out only with its option, unclassified is open" "got '$table', expected '$want'"
  [[ $(jq -r '.candidates[0].cves[2].title' "$work/choice.json") == "A flaw nobody has read yet" ]] &&
    ok "CVE table: titles across lines" || bad "CVE table: titles across lines" "$(jq -c '.candidates[0].cves[2]' "$work/choice.json")"
else
  bad "CVE table" "openssl-choice.py failed: $(cat "$work/err")"
fi
expect_refusal "a requested OpenSSL that is not a candidate" "not among the candidates" \
  python3 scripts/windows/openssl-choice.py --cves "$work/cves.tsv" --lines "$work/lines.tsv" --date 2029-06-01 \
  --changelog "3.5=$work/changelog.gz" --prefer 3.0.1-1 "$cand"

echo "$passed passed, $failed failed"
((failed == 0))
