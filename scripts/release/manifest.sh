#!/usr/bin/env bash
# Writes the release manifest (JSON) on standard output: what the executable
# is and everything that went into it.
#
#   manifest.sh --version V --settings FILE --commit SHA --tree-clean true|false
#               --deps DIR --unsigned EXE --exe EXE [--signer FILE]
#
# --settings holds NAME=value lines of the four built-in settings, --deps the
# facts that scripts/windows/build-deps.sh wrote (openssl.json, libpsl.json,
# boost.json), --signer what scripts/release/sign.sh check printed.
set -euo pipefail
shopt -s inherit_errexit

signer=""
while (($#)); do
  case $1 in
    --version) version=$2 ;;
    --settings) settings=$2 ;;
    --commit) commit=$2 ;;
    --tree-clean) tree_clean=$2 ;;
    --deps) deps=$2 ;;
    --unsigned) unsigned=$2 ;;
    --exe) exe=$2 ;;
    --signer) signer=$2 ;;
    *) echo "error: manifest.sh: unknown argument $1" >&2; exit 1 ;;
  esac
  shift 2
done

triplet=x86_64-w64-mingw32
package() { printf '%s %s' "$1" "$(dpkg-query -W -f='${Version}' "$1")"; }
file_json() { jq -n --arg sha "$(sha256sum "$1" | cut -c1-64)" --argjson size "$(stat -c %s "$1")" '{size: $size, sha256: $sha}'; }

settings_json=$(jq -R -s 'split("\n") | map(select(length > 0) | capture("^(?<k>[A-Z_]+)=(?<v>.*)$")) | map({(.k): .v}) | add' "$settings")
signed_json=null
signer_json=null
if [[ -n $signer ]]; then
  signed_json=$(file_json "$exe")
  signer_json=$(cat "$signer")
fi

jq -n \
  --arg version "$version" --argjson settings "$settings_json" \
  --arg commit "$commit" --argjson clean "$tree_clean" --arg epoch "$SOURCE_DATE_EPOCH" \
  --arg compiler "$($triplet-g++-posix --version | head -n1)" \
  --arg compiler_pkg "$(package g++-mingw-w64-x86-64-posix)" \
  --arg binutils "$($triplet-ld --version | head -n1)" \
  --arg binutils_pkg "$(package binutils-mingw-w64-x86-64)" \
  --arg runtime_pkg "$(package mingw-w64-x86-64-dev)" \
  --arg cmake "$(cmake --version | head -n1)" --arg ninja "ninja $(ninja --version)" \
  --slurpfile openssl "$deps/openssl.json" --slurpfile libpsl "$deps/libpsl.json" --slurpfile boost "$deps/boost.json" \
  --argjson unsigned "$(file_json "$unsigned")" --argjson signed "$signed_json" --argjson signer "$signer_json" \
  '($openssl[0]) as $o
   | ($o.choice.candidates | map(select(.version == $o.version)) | .[0]) as $chosen
   | {
      name: "TestPardaloxConnection",
      version: $version,
      settings: $settings,
      source: {commit: $commit, tree_clean: $clean, source_date_epoch: ($epoch | tonumber),
               commit_date: ($epoch | tonumber | todate)},
      toolchain: {compiler: $compiler, compiler_package: $compiler_pkg,
                  binutils: $binutils, binutils_package: $binutils_pkg,
                  mingw_w64_runtime_package: $runtime_pkg, cmake: $cmake, ninja: $ninja},
      openssl: {
        version: $o.version, upstream_version: $o.upstream, line: $o.line, source: $o.kind,
        origin: $o.origin, files: $o.files, verification: $o.verification,
        configure_options: $o.configure_options, source_date_epoch: $o.source_date_epoch,
        why_chosen: $o.choice.reason, override: $o.choice.override,
        newest_of_line: $chosen.newest_of_line,
        cves: $chosen.cves,
        candidates: ($o.choice.candidates | map({version, kind, line, newest_of_line, supported_lts,
                                                 signature, open, counts}))},
      libpsl: $libpsl[0],
      boost: $boost[0],
      executable: {name: "TestPardaloxConnection.exe", unsigned: $unsigned, signed: $signed},
      signature: $signer
    }'
