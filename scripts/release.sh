#!/usr/bin/env bash
# Makes the release of the Windows executable for one set of built-in settings:
#
#   bash scripts/release.sh SETTINGS
#   bash scripts/release.sh --check SETTINGS   # only the checks, no build
#
# SETTINGS is a CMake initial-cache script (what `cmake -C` reads) that sets
# PARDALOX_SERVER_URL, PARDALOX_SERVER_PIN, PARDALOX_SUPPORT_EMAIL and
# PARDALOX_SUPPORT_HOST, and nothing else; release/test-server.cmake is an
# example. The result is dist/TestPardaloxConnection-<version>/:
#
#   TestPardaloxConnection.exe   signed when a certificate is given
#   manifest.json                what went into it (scripts/release/manifest.sh)
#   SHA256SUMS                   for sha256sum -c
#
# In order: the settings are checked (and a placeholder pin refused) before
# anything is built; so is the signing setup. The dependencies are built or
# checked (scripts/windows/build-deps.sh: the OpenSSL source is chosen and
# verified there), then the executable is cross-built in a clean build tree
# (build/release-windows) with SOURCE_DATE_EPOCH taken from the commit, so
# that two runs from two clones of one commit give the same unsigned bytes.
# It is signed and the signature verified when PARDALOX_SIGN_PKCS12 is set
# (see scripts/release/sign.sh for PARDALOX_SIGN_PASSWORD_FILE,
# PARDALOX_SIGN_TIMESTAMP_URL and PARDALOX_SIGN_CA_FILE). Everything is
# written into a temporary folder in dist/ that takes the final name only at
# the end: a failed run leaves nothing there. PARDALOX_OPENSSL_VERSION
# overrides the choice of OpenSSL (recorded in the manifest).
#
# Any refusal is one line "error: ..." on standard error and exit status 1.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail
shopt -s inherit_errexit

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=TestPardaloxConnection

die() {
  printf 'error: %s\n' "$*" >&2
  exit 1
}
log() { printf '==> %s\n' "$*"; }

check_only=false
if [[ ${1-} == --check ]]; then
  check_only=true
  shift
fi
(($# == 1)) || die "usage: bash scripts/release.sh [--check] SETTINGS (a CMake initial-cache script; see release/test-server.cmake)"
settings_arg=$1
[[ -e $settings_arg ]] || die "settings file $settings_arg does not exist"
[[ -f $settings_arg && -r $settings_arg ]] || die "settings file $settings_arg is not a readable file"
settings=$(realpath "$settings_arg")

work=$(mktemp -d)
staging=""
cleanup() {
  rm -rf "$work"
  [[ -z $staging ]] || rm -rf "$staging"
}
trap cleanup EXIT

# --- checks before anything is built ----------------------------------------------------

# The settings, read the way cmake -C reads them and checked as every build
# checks them; see scripts/release/check-settings.cmake.
if ! cmake -DSETTINGS="$settings" -DRESULT="$work/settings" -P "$repo/scripts/release/check-settings.cmake" \
  >"$work/check.log" 2>&1 || [[ ! -s $work/settings ]]; then
  # CMake's own report (a syntax error, or a message(FATAL_ERROR) of the
  # settings file) is several lines; its message is the indented part.
  reason=$(awk '/^CMake Error/ { found = 1; next } found && /^Call Stack/ { exit }
                found && NF { sub(/^ +/, ""); printf "%s%s", sep, $0; sep = " " }' "$work/check.log")
  if grep -q '^CMake Error at .*(message):$' "$work/check.log"; then
    die "settings file $settings_arg stops: $reason"
  fi
  die "settings file $settings_arg is malformed: ${reason:-$(head -n1 "$work/check.log")}"
fi
if grep -q '^error=' "$work/settings"; then
  die "settings file $settings_arg: $(sed -n 's/^error=//p' "$work/settings")"
fi
declare -A value
while IFS='=' read -r key val; do value[$key]=$val; done <"$work/settings"

signing=false
if [[ -n ${PARDALOX_SIGN_PKCS12-} || -n ${PARDALOX_SIGN_PASSWORD_FILE-} ]]; then
  signing=true
  bash "$repo/scripts/release/sign.sh" check >"$work/signer.json"
fi

git -C "$repo" rev-parse --verify -q HEAD >/dev/null || die "$repo is not a git checkout with a commit; a release is built from a commit"
commit=$(git -C "$repo" rev-parse HEAD)
tree_clean=true
[[ -z $(git -C "$repo" status --porcelain) ]] || tree_clean=false
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct)
version=$(sed -n 's/^project(TestPardaloxConnection VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
[[ -n $version ]] || die "no project version in CMakeLists.txt"
release_dir=$repo/dist/$name-$version

log "release $name $version of commit $commit$($tree_clean || echo ' (uncommitted changes in the tree)')"
log "settings: ${value[PARDALOX_SERVER_URL]}, pin ${value[PARDALOX_SERVER_PIN]}, ${value[PARDALOX_SUPPORT_EMAIL]}, ${value[PARDALOX_SUPPORT_HOST]}"
$tree_clean || log "warning: the tree has uncommitted changes; the manifest records it"
if $check_only; then
  log "settings$($signing && echo ' and signing setup') checked; nothing built (--check)"
  exit 0
fi

# --- build -------------------------------------------------------------------------------

cache=${PARDALOX_WIN_DEPS_CACHE:-$repo/.cache/win-deps}
export PARDALOX_WIN_DEPS_CACHE=$cache
bash "$repo/scripts/windows/build-deps.sh"

build=$repo/build/release-windows
log "building in a clean tree: $build"
rm -rf "$build"
if ! cmake -S "$repo" -B "$build" -G Ninja -C "$settings" \
  --toolchain "$repo/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=MinSizeRel -DPARDALOX_BUILD_TESTS=OFF -DPARDALOX_WIN_DEPS="$cache/prefix" \
  >"$work/configure.log" 2>&1; then
  tail -n 30 "$work/configure.log" >&2
  die "configuring $build failed"
fi
# What the build really got, against what was checked.
for key in PARDALOX_SERVER_URL PARDALOX_SERVER_PIN PARDALOX_SUPPORT_EMAIL PARDALOX_SUPPORT_HOST; do
  got=$(sed -n "s/^$key:[A-Z]*=//p" "$build/CMakeCache.txt")
  [[ $got == "${value[$key]}" ]] || die "$key: the build got '$got', the checked settings say '${value[$key]}'"
done
if ! cmake --build "$build" --target $name -j "$(nproc)" >"$work/build.log" 2>&1; then
  tail -n 30 "$work/build.log" >&2
  die "building $name.exe failed"
fi
unsigned=$build/testpardaloxconn/$name.exe

# --- assemble ----------------------------------------------------------------------------

mkdir -p "$repo/dist"
staging=$(mktemp -d "$repo/dist/.$name-$version.XXXXXX")
cp "$unsigned" "$work/unsigned.exe"
if $signing; then
  log "signing"
  bash "$repo/scripts/release/sign.sh" sign "$work/unsigned.exe" "$staging/$name.exe"
else
  log "not signing: PARDALOX_SIGN_PKCS12 is not set"
  cp "$work/unsigned.exe" "$staging/$name.exe"
fi

manifest_args=(--version "$version" --settings "$work/settings" --commit "$commit" --tree-clean "$tree_clean"
  --deps "$cache/prefix/share/pardalox" --unsigned "$work/unsigned.exe" --exe "$staging/$name.exe")
$signing && manifest_args+=(--signer "$work/signer.json")
bash "$repo/scripts/release/manifest.sh" "${manifest_args[@]}" >"$staging/manifest.json"
(cd "$staging" && sha256sum "$name.exe" manifest.json >SHA256SUMS)
chmod 755 "$staging"

# The release takes its name only now; an earlier one of the same version
# goes only once the new one is in place.
old=""
if [[ -e $release_dir ]]; then
  old=$(mktemp -d "$repo/dist/.old-$name-$version.XXXXXX")
  mv "$release_dir" "$old/"
fi
mv "$staging" "$release_dir"
staging=""
[[ -z $old ]] || rm -rf "$old"

log "$release_dir:"
(cd "$release_dir" && ls -l | tail -n +2 | sed 's/^/    /')
jq -r '"    unsigned SHA-256 \(.executable.unsigned.sha256) (\(.executable.unsigned.size) bytes)",
       "    OpenSSL \(.openssl.version): \(.openssl.cves | map(select(.status == "open")) | length) open CVE(s) of \(.openssl.cves | length) listed since"' \
  "$release_dir/manifest.json"
