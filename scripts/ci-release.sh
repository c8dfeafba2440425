#!/usr/bin/env bash
# CI: the release path, on a fresh machine.
#
#   1. The refusals (scripts/release/test-refusals.sh), before anything is built.
#   2. Build one: the release of the test-server settings from this checkout
#      (its dependency cache, .cache/win-deps, is the one the ordinary Windows
#      build uses too), signed with a throwaway code-signing CA and
#      certificate made here.
#   3. Build two: the same release from a second fresh clone of the same
#      commit in another folder, with a dependency cache of its own, unsigned.
#      The two unsigned executables must be the same byte for byte.
#   4. The signature: the signed executable verifies against the throwaway CA
#      (osslsigncode verify) and a copy with one byte changed does not; its
#      icon, version block and manifest are intact (scripts/windows/
#      check-exe.sh); it is at most 4 MiB; and it passes the Windows
#      end-to-end table under Wine (run_wine_scenarios).
#
# Needs the Linux debug tree's test anchor key (build/debug/tests/
# test-anchor-key.pem, which the test-server settings pin and the stand-in
# server presents); configures that tree when the key is missing.
# Non-interactive; run as root on Debian 12.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
repo=$PWD
start=$SECONDS
name=TestPardaloxConnection
max_size=$((4 * 1024 * 1024))

step() { printf '\n== %s (%d s)\n' "$*" "$((SECONDS - start))"; }
die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The Windows end-to-end table under Wine (the Linux debug tree's wine
# presets), run against the executable EXE in place of the probing test build:
# EXE has the same settings (https://127.0.0.1:38444, the pin of the debug
# tree's anchor key, support@pardalox.test, support.pardalox.test). The other
# rows' executables come from the ordinary Windows build.
run_wine_scenarios() {
  local exe
  exe=$(realpath "$1")
  [[ -f build/windows/testpardaloxconn/${name}_e2e_nxdomain.exe ]] || bash scripts/windows/build.sh
  cmake --preset wine >/dev/null
  cmake --build --preset wine
  PARDALOX_WINE_EXE=$exe ctest --preset wine
}

[[ -z $(git status --porcelain) ]] ||
  die "the checkout has uncommitted changes; the second clone would not have them, so the builds could not match"

step "refusals"
bash scripts/release/test-refusals.sh

key=build/debug/tests/test-anchor-key.pem
if [[ ! -f $key ]]; then
  step "configuring the Linux debug tree for its test anchor key"
  bash scripts/setup.sh >/dev/null
  cmake --preset debug -DPARDALOX_BUILD_TESTS=ON >/dev/null
fi
# Both builds pin this key, so that they get byte-identical settings.
export PARDALOX_TEST_ANCHOR_KEY=$repo/$key

step "build one: signed release from this checkout"
bash scripts/release/make-test-signer.sh "$work/signer" >/dev/null
export PARDALOX_SIGN_CA_FILE=$work/signer/ca.pem
t=$SECONDS
PARDALOX_SIGN_PKCS12=$work/signer/signer.p12 PARDALOX_SIGN_PASSWORD_FILE=$work/signer/password \
  bash scripts/release.sh release/test-server.cmake
one_time=$((SECONDS - t))
version=$(sed -n 's/^project(TestPardaloxConnection VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
release_dir=$repo/dist/$name-$version
signed=$release_dir/$name.exe
unsigned_one=$repo/build/release-windows/testpardaloxconn/$name.exe
(cd "$release_dir" && sha256sum -c --quiet SHA256SUMS) || die "SHA256SUMS of $release_dir does not check"
[[ $(jq -r .executable.unsigned.sha256 "$release_dir/manifest.json") == $(sha256sum "$unsigned_one" | cut -c1-64) ]] ||
  die "the manifest's unsigned SHA-256 is not that of $unsigned_one"

step "build two: unsigned release from a second fresh clone with its own dependency cache"
clone=$work/second-clone/of/$name
git clone --quiet --no-hardlinks "$repo" "$clone"
git -C "$clone" checkout --quiet --detach "$(git rev-parse HEAD)"
t=$SECONDS
(unset PARDALOX_SIGN_CA_FILE PARDALOX_WIN_DEPS_CACHE && bash "$clone/scripts/release.sh" "$clone/release/test-server.cmake")
two_time=$((SECONDS - t))
unsigned_two=$clone/build/release-windows/testpardaloxconn/$name.exe

step "reproducibility"
sha_one=$(sha256sum "$unsigned_one" | cut -c1-64)
sha_two=$(sha256sum "$unsigned_two" | cut -c1-64)
echo "build one ($repo): $sha_one  $(stat -c %s "$unsigned_one") bytes, $one_time s"
echo "build two ($clone): $sha_two  $(stat -c %s "$unsigned_two") bytes, $two_time s"
if [[ $sha_one != "$sha_two" ]]; then
  cmp -l "$unsigned_one" "$unsigned_two" | wc -l | sed 's/^/bytes that differ: /'
  die "the two unsigned executables differ"
fi
rm -rf "$work/second-clone"

step "signature"
osslsigncode verify -CAfile "$work/signer/ca.pem" -in "$signed" >"$work/verify.log" 2>&1 ||
  die "the signed executable does not verify against the throwaway CA: $(grep -m1 -i fail "$work/verify.log")"
grep -m1 'Signature verification: ok' "$work/verify.log"
cp "$signed" "$work/changed.exe"
offset=$(($(stat -c %s "$signed") / 2))
byte=$(od -An -tu1 -j "$offset" -N1 "$signed" | tr -d ' ')
printf '%b' "\\$(printf '%03o' $(((byte + 1) % 256)))" | dd of="$work/changed.exe" bs=1 seek="$offset" conv=notrunc 2>/dev/null
cmp -s "$signed" "$work/changed.exe" && die "the copy was not changed"
if osslsigncode verify -CAfile "$work/signer/ca.pem" -in "$work/changed.exe" >"$work/changed.log" 2>&1; then
  die "a copy with the byte at $offset changed still verifies"
fi
echo "a copy with the byte at offset $offset changed does not verify: $(grep -m1 -i fail "$work/changed.log")"
size=$(stat -c %s "$signed")
((size <= max_size)) || die "the signed executable is $size bytes, above 4 MiB ($max_size)"
echo "size: $size bytes (at most $max_size)"
bash scripts/windows/check-exe.sh "$signed"

step "Windows end-to-end scenarios with the signed executable"
run_wine_scenarios "$signed"

step "done: reproducible ($sha_one), signed and verified"
