#!/usr/bin/env bash
# The dependency build's source checks refuse what does not match, with one
# clear line and a non-zero exit status: an OpenSSL source file whose size or
# SHA-256 differs from the signed index, a file not served, an upstream
# signature that is bad. Then the CVE table: only a CVE the chosen source
# names counts as fixed, a compiled-out class counts only with its option, and
# an unclassified CVE is reported open.
#
#   bash scripts/windows/test-sources.sh
#
# Prints one line per case and "N passed, M failed" last.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/../.."
repo=$PWD

bash scripts/ensure-packages.sh jq gpg gpgv openssl python3 dpkg-dev >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

ok() { passed=$((passed + 1)); printf 'ok    %s\n' "$1"; }
bad() { failed=$((failed + 1)); printf 'FAIL  %s\n      %s\n' "$1" "$2"; }

# expect_refusal <name> <text the one line must contain> <command>...: the
# command exits non-zero and writes exactly one line to standard error,
# starting with "error: " and containing the text.
expect_refusal() {
  local name=$1 want=$2 status=0 lines
  shift 2
  "$@" >"$work/out" 2>"$work/err" || status=$?
  lines=$(wc -l <"$work/err")
  if ((status == 0)); then
    bad "$name" "exit status 0; stderr: $(head -c 300 "$work/err")"
  elif [[ $lines != 1 ]]; then
    bad "$name" "$lines lines on stderr, expected 1: $(head -c 400 "$work/err" | tr '\n' '|')"
  elif ! grep -q '^error: ' "$work/err" || ! grep -qF -- "$want" "$work/err"; then
    bad "$name" "got '$(cat "$work/err")', expected a line 'error: ...' naming '$want'"
  else
    ok "$name"
  fi
}

# A key to sign with that is in no keyring given: a throwaway CA certificate.
bash scripts/release/make-test-signer.sh "$work/other" >/dev/null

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
