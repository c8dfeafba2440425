#!/usr/bin/env bash
# CI: the release path, on a fresh machine.
#
#   1. The refusals and the signing checks (tests/release/test_release.py),
#      before anything is built.
#   2. Build one: the release of the test-server settings from this checkout,
#      signed with a throwaway code-signing CA and time-stamped by a throwaway
#      RFC 3161 authority on 127.0.0.1 (scripts/release/tsa.py); TZ UTC,
#      locale C.UTF-8, umask 022, 3 jobs.
#   3. The signature and the time stamp verify against those throwaway CAs;
#      a copy with one byte changed does not.
#   4. Build two: `release.sh --rebuild` of that release folder, from a fresh
#      clone, inside a network namespace with no network (unshare --net);
#      TZ Pacific/Chatham, locale C, umask 027, 2 jobs. It must say
#      "identical".
#   5. The signed executable: at most 4 MiB, its icon, version block and
#      manifest intact (scripts/windows/check-exe.sh), and the Windows
#      end-to-end table under Wine (PARDALOX_WINE_EXE).
#
# Needs the Linux debug tree's test anchor key (build/debug/tests/
# test-anchor-key.pem), which the test-server settings pin and the stand-in
# server presents; configures that tree when the key is missing.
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

bash scripts/ensure-packages.sh cmake openssl osslsigncode python3 util-linux gcc-mingw-w64-x86-64-posix >/dev/null

work=$(mktemp -d)
tsa_pid=""
cleanup() {
  [[ -z $tsa_pid ]] || kill "$tsa_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

[[ -z $(git status --porcelain) ]] ||
  die "the checkout has uncommitted changes; the rebuild from a fresh clone would not have them"

step "refusals"
/usr/bin/python3 -m unittest discover -s tests/release -p test_release.py

key=build/debug/tests/test-anchor-key.pem
if [[ ! -f $key ]]; then
  step "configuring the Linux debug tree for its test anchor key"
  bash scripts/setup.sh >/dev/null
  cmake --preset debug -DPARDALOX_BUILD_TESTS=ON >/dev/null
fi
settings=$work/test-server.settings
bash scripts/release/test-server-settings.sh "$settings" "$key"

step "build one: signed and time-stamped release from this checkout"
bash scripts/release/make-test-signer.sh "$work/signer" >/dev/null
/usr/bin/python3 scripts/release/tsa.py "$work/tsa" 0 >"$work/tsa.out" 2>&1 &
tsa_pid=$!
for _ in $(seq 50); do
  grep -q '^ready ' "$work/tsa.out" 2>/dev/null && break
  sleep 0.2
done
tsa_url=$(sed -n 's/^ready //p' "$work/tsa.out")
[[ -n $tsa_url ]] || die "the time-stamp authority did not start: $(head -n3 "$work/tsa.out")"
t=$SECONDS
(
  umask 022
  export TZ=UTC LC_ALL=C.UTF-8 \
    PARDALOX_SIGN_PKCS12=$work/signer/signer.p12 PARDALOX_SIGN_PASSWORD_FILE=$work/signer/password \
    PARDALOX_SIGN_CA_FILE=$work/signer/ca.pem PARDALOX_SIGN_TIMESTAMP_URL=$tsa_url \
    PARDALOX_SIGN_TSA_CA_FILE=$work/tsa/tsa-ca.pem
  bash scripts/release.sh --jobs 3 "$settings"
)
one_time=$((SECONDS - t))
release_dir=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, "scripts/release"); import release
print(release.REPO / "dist" / f"{release.NAME}-{release.project_version()}")')
signed=$release_dir/$name.exe
(cd "$release_dir" && sha256sum -c --quiet SHA256SUMS) || die "SHA256SUMS of $release_dir does not check"
sha_one=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["executable"]["unsigned"]["sha256"])' \
  "$release_dir/manifest.json")

step "signature and time stamp"
verify() {  # <file> <log>: the signature and its time stamp both verify
  osslsigncode verify -in "$1" -CAfile "$work/signer/ca.pem" -TSA-CAfile "$work/tsa/tsa-ca.pem" >"$2" 2>&1 &&
    grep -q '^Signature verification: ok' "$2" && grep -q '^Timestamp Server Signature verification: ok' "$2"
}
verify "$signed" "$work/verify.log" || die "the signed executable does not verify: $(grep -m1 -iE 'fail|error' "$work/verify.log")"
grep -m1 'Timestamp time:' "$work/verify.log" | sed 's/^[[:space:]]*/time stamp: /'
grep -m1 '^Timestamp Server Signature verification' "$work/verify.log"
grep -m1 '^Signature verification: ' "$work/verify.log"
cp "$signed" "$work/changed.exe"
offset=$(($(stat -c %s "$signed") / 2))
byte=$(od -An -tu1 -j "$offset" -N1 "$signed" | tr -d ' ')
printf '%b' "\\$(printf '%03o' $(((byte + 1) % 256)))" | dd of="$work/changed.exe" bs=1 seek="$offset" conv=notrunc 2>/dev/null
cmp -s "$signed" "$work/changed.exe" && die "the copy was not changed"
verify "$work/changed.exe" "$work/changed.log" && die "a copy with the byte at $offset changed still verifies"
echo "a copy with the byte at offset $offset changed does not verify: $(grep -m1 -iE 'fail|mismatch' "$work/changed.log")"

step "build two: --rebuild from a fresh clone, with no network"
clone=$work/second-clone/of/$name
git clone --quiet --no-hardlinks "$repo" "$clone"
git -C "$clone" checkout --quiet --detach "$(git rev-parse HEAD)"
t=$SECONDS
status=0
(
  umask 027
  unset PARDALOX_WIN_DEPS_CACHE
  export TZ=Pacific/Chatham LC_ALL=C
  exec unshare --net -- bash "$clone/scripts/release.sh" --rebuild "$release_dir" --jobs 2
) | tee "$work/rebuild.log" || status=$?
two_time=$((SECONDS - t))
sha_two=$(sed -n 's/^rebuild: *//p' "$work/rebuild.log")
verdict=$(tail -n1 "$work/rebuild.log")
echo "build one ($repo, signed and time-stamped): unsigned $sha_one, $one_time s"
echo "build two ($clone, offline rebuild): $sha_two, $two_time s"
echo "verdict: $verdict"
((status == 0)) && [[ $verdict == identical ]] || die "the offline rebuild differs from the release"
rm -rf "$work/second-clone"

step "the signed executable"
size=$(stat -c %s "$signed")
((size <= max_size)) || die "the signed executable is $size bytes, above 4 MiB ($max_size)"
echo "size: $size bytes (at most $max_size)"
bash scripts/windows/check-exe.sh "$signed"

step "Windows end-to-end scenarios with the signed executable"
[[ -f build/windows/testpardaloxconn/${name}_e2e_nxdomain.exe ]] || bash scripts/windows/build.sh
cmake --preset wine >/dev/null
cmake --build --preset wine
PARDALOX_WINE_EXE=$(realpath "$signed") ctest --preset wine

step "done: reproducible ($sha_one), signed, time-stamped and verified"
