#!/usr/bin/env bash
# Checks what a shipped Windows executable holds, whatever its path (the
# build's own or a signed copy):
#
#   bash scripts/windows/check-exe.sh PATH.exe
#
# - a console (CUI) program;
# - it imports only DLLs that come with Windows;
# - its icon images are those of resources/TestPardaloxConnection.ico;
# - its version block (as scripts/windows/version-info.py reads it) is the one
#   resources/version.rc.in describes, with the version of project(VERSION)
#   in CMakeLists.txt;
# - its manifest is resources/TestPardaloxConnection.manifest, byte for byte.
#
# Prints one line per failed check and exits 1 if any failed.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail

if (($# != 1)); then
  echo "usage: $0 PATH.exe" >&2
  exit 2
fi
exe=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
bash "$repo/scripts/ensure-packages.sh" binutils-mingw-w64-x86-64 icoutils python3
if [[ ! -f $exe ]]; then
  echo "FAIL $exe: no such file"
  exit 1
fi

failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

headers=$(x86_64-w64-mingw32-objdump -p "$exe" 2>&1) || fail "objdump cannot read it: ${headers%%$'\n'*}"
grep -qE '^Subsystem[[:space:]]+00000003[[:space:]]+\(Windows CUI\)$' <<<"$headers" ||
  fail "not a console (CUI) program"

system_dlls=" advapi32.dll bcrypt.dll crypt32.dll kernel32.dll msvcrt.dll mswsock.dll ntdll.dll user32.dll ws2_32.dll "
while read -r dll; do
  [[ $system_dlls == *" ${dll,,} "* ]] || fail "imports $dll, which does not come with Windows"
done < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/exe" "$work/source"
icotool -x -o "$work/source" "$repo/resources/TestPardaloxConnection.ico"
(cd "$work/source" && ls) | sed 's/^TestPardaloxConnection_//' >"$work/source.list"
if ! wrestool -x --type=14 "$exe" >"$work/exe.ico" 2>/dev/null ||
  ! icotool -x -o "$work/exe" "$work/exe.ico" 2>/dev/null; then
  fail "no icon group"
else
  (cd "$work/exe" && ls) | sed 's/^exe_//' >"$work/exe.list"
  if ! cmp -s "$work/exe.list" "$work/source.list"; then
    fail "icon images $(paste -sd' ' "$work/exe.list"), expected $(paste -sd' ' "$work/source.list")"
  else
    while read -r image; do
      cmp -s "$work/exe/exe_$image" "$work/source/TestPardaloxConnection_$image" || fail "icon image $image differs"
    done <"$work/source.list"
  fi
fi

version=$(sed -n 's/^project(TestPardaloxConnection VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")
cat >"$work/version.expected" <<END
FILEVERSION $version.0
PRODUCTVERSION $version.0
040904B0 CompanyName: Pardalox
040904B0 FileDescription: Tests the connection to the Pardalox service
040904B0 FileVersion: $version
040904B0 InternalName: TestPardaloxConnection
040904B0 LegalCopyright: Copyright (C) Pardalox
040904B0 OriginalFilename: TestPardaloxConnection.exe
040904B0 ProductName: TestPardaloxConnection
040904B0 ProductVersion: $version
Translation: 0409 04B0
END
if ! wrestool -x -R --type=16 "$exe" 2>/dev/null | python3 "$repo/scripts/windows/version-info.py" \
  >"$work/version.txt" 2>/dev/null; then
  fail "no readable version block"
else
  while read -r field; do
    grep -qxF "$field" "$work/version.txt" || fail "version block lacks '$field'"
  done <"$work/version.expected"
  while read -r field; do
    grep -qxF "$field" "$work/version.expected" ||
      fail "version block has '$field', which resources/version.rc.in does not"
  done <"$work/version.txt"
fi

wrestool -x -R --type=24 "$exe" 2>/dev/null | cmp -s - "$repo/resources/TestPardaloxConnection.manifest" ||
  fail "the manifest differs from resources/TestPardaloxConnection.manifest"

if ((failed)); then exit 1; fi
echo "ok   $exe: console program, Windows DLLs only, icon, version $version, manifest"
