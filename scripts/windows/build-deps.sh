#!/usr/bin/env bash
# Builds the third-party libraries of the Windows executable as static
# libraries for x86_64-w64-mingw32 and installs them into one prefix that
# cmake/toolchain-mingw64.cmake searches:
#
#   OpenSSL 3   the best patched source the Debian archive serves, chosen and
#               verified by scripts/windows/openssl-source.sh, configured for
#               mingw64 with only what a TLS 1.2/1.3 client with X.509 path
#               validation uses.
#   libpsl      Debian 12's source package (the version of the host's
#               libpsl-dev), built with meson with the public suffix list
#               compiled in (taken from Debian's publicsuffix package) and no
#               IDN library, so it needs nothing at run time.
#   Boost 1.81  The headers of Debian's libboost1.81-dev serve MinGW as they
#               are (linked, not copied, into the prefix). Boost.URL is the one
#               library used that is not header-only: boost/url/src.hpp
#               includes all of its sources, so one translation unit compiled
#               with the cross compiler makes libboost_url.a. A small CMake
#               package (lib/cmake/Boost-<version>) provides Boost::headers and
#               Boost::url to find_package(Boost COMPONENTS url).
#
# Sources come through a private apt configuration (scripts/windows/
# private-apt.sh), never from the system's apt state, and every file is
# checked against the archive's signed index before it is unpacked.
#
# The libraries come out the same byte for byte wherever the cache lives:
# the compilers run through wrappers that map the cache folder away, archives
# are deterministic, and each library's SOURCE_DATE_EPOCH is the date of its
# Debian changelog entry. What was built, from what and how it was verified
# is written to prefix/share/pardalox/*.json for the release manifest.
#
# Layout of the cache folder ($PARDALOX_WIN_DEPS_CACHE, default
# <repo>/.cache/win-deps):
#   apt/        the private apt configuration and state
#   downloads/  fetched source files     src/    unpacked sources
#   build/      build trees              bin/    compiler wrappers
#   stamps/     one file per finished step
#   prefix/     include/, lib/, share/pardalox/ (the result)
#
# Idempotent and non-interactive; run as root on Debian 12. A step whose stamp
# matches the current source version and recipe is skipped, so a second run
# only fetches the indexes and checks. Delete the cache folder (or one stamp)
# to rebuild.
set -euo pipefail
shopt -s inherit_errexit

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=${PARDALOX_WIN_DEPS_CACHE:-$repo/.cache/win-deps}
prefix=$cache/prefix
facts=$prefix/share/pardalox
triplet=x86_64-w64-mingw32
jobs=$(nproc)

# Raise a number when the way a library is built changes, to force a rebuild.
openssl_recipe=6
libpsl_recipe=3
boost_recipe=4

export DEBIAN_FRONTEND=noninteractive

log() { printf '==> %s\n' "$*"; }

# Runs a command with its output in LOG; on failure shows the end of the log.
run_logged() {
  local logfile=$1
  shift
  if ! "$@" >"$logfile" 2>&1; then
    echo "error: '$*' failed; the end of $logfile:" >&2
    tail -n 40 "$logfile" >&2
    exit 1
  fi
}

source "$repo/scripts/windows/private-apt.sh"
source "$repo/scripts/windows/debian-source.sh"
source "$repo/scripts/windows/openssl-source.sh"

# --- host packages ---------------------------------------------------------------

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  dpkg-dev perl make meson ninja-build pkg-config python3 jq
  debian-archive-keyring gpg gpgv
  publicsuffix libpsl-dev libboost1.81-dev
)

# --- compiler wrappers -----------------------------------------------------------------

# Compilers named like the real ones, first on PATH while the libraries build,
# that map the cache folder to /win-deps in everything they record (file
# names in assertions and debug information). OpenSSL's record of its
# compiler command (OpenSSL_version(OPENSSL_CFLAGS)) holds only the name, so
# it stays free of paths too.
make_compiler_wrappers() {
  local tool real
  mkdir -p "$cache/bin"
  for tool in gcc-posix g++-posix; do
    real=$(command -v "$triplet-$tool")
    printf '#!/bin/sh\nexec %q -ffile-prefix-map=%q=/win-deps "$@"\n' "$real" "$cache" >"$cache/bin/$triplet-$tool"
    chmod +x "$cache/bin/$triplet-$tool"
  done
}

# --- stamps --------------------------------------------------------------------------

stamp_ok() { [[ -f $cache/stamps/$1 && $(<"$cache/stamps/$1") == "$2" ]]; }
stamp_set() { mkdir -p "$cache/stamps"; printf '%s\n' "$2" >"$cache/stamps/$1"; }

# JSON array of {name, size, sha256} for the checksum lines of a download folder.
files_json() {
  jq -R -s 'split("\n") | map(select(length > 0) | split(" ") | {name: .[2], size: (.[1] | tonumber), sha256: .[0]})' "$1/checksums"
}

# The key fingerprints that signed the InRelease index of each suite the
# sources came from, as "suite: fingerprint" lines.
index_signers() {
  local origin suite file
  while read -r origin; do
    suite=${origin##* }
    suite=${suite%%/*}
    for file in "$private_apt_dir"/state/lists/*_dists_"${suite}"_InRelease; do
      [[ -f $file ]] || continue
      printf '%s: %s\n' "$origin" "$(gpgv --status-fd 1 --keyring /usr/share/keyrings/debian-archive-keyring.gpg \
        "$file" 2>/dev/null | awk '$2 == "VALIDSIG" { print $3 }' | paste -sd, -)"
    done
  done
}

# --- OpenSSL ---------------------------------------------------------------------------

build_openssl() {
  local key build epoch
  select_openssl
  key="openssl $openssl_version $openssl_kind recipe $openssl_recipe"
  key+=" options $(printf '%s\n' "${openssl_options[@]}" | sha256sum | cut -c1-16)"
  key+=" cc $($triplet-gcc-posix -dumpfullversion)"
  # The date of the source: the Debian changelog entry of a source package,
  # the release date upstream gave a tarball.
  if [[ $openssl_kind == whole ]]; then
    epoch=$(dpkg-parsechangelog -l "$openssl_src/debian/changelog" -S Timestamp)
  else
    epoch=$(stat -c %Y "$openssl_src/CHANGES.md")
  fi
  if stamp_ok openssl "$key"; then
    log "OpenSSL $openssl_version: up to date"
  else
    log "OpenSSL $openssl_version: building"
    build=$cache/build/openssl
    rm -rf "$build"
    mkdir -p "$build"
    # Only the libraries are built and installed (build_libs, install_dev): no
    # openssl.exe and no manuals.
    #
    # OPENSSLDIR (where libssl looks for openssl.cnf), ENGINESDIR and MODULESDIR
    # are compiled in. Left to Configure they would be Linux paths below the
    # prefix, which Windows reads as \work\... on the current drive, where any
    # user may create folders; Configure also takes C:/... for a relative path.
    # So they are set on the make command line to the folders that MSVC builds
    # of OpenSSL use, which only administrators can write. Nothing loads a
    # module, an engine or a configuration file anyway.
    local dirs=(
      OPENSSLDIR="C:/Program Files/Common Files/SSL"
      ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
      MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules"
    )
    # -Os and a section for every function and object, so that the linker
    # keeps only what the executable uses. No unwind tables: OpenSSL is C, and
    # the tool gives it no callback that could throw, so no exception ever
    # unwinds through its frames (0.2 MB less).
    local vars=(PATH="$cache/bin:$PATH" SOURCE_DATE_EPOCH="$epoch")
    run_logged "$build/configure.log" env -C "$build" "${vars[@]}" \
      CC=$triplet-gcc-posix AR=$triplet-ar RANLIB=$triplet-ranlib RC=$triplet-windres \
      perl "$openssl_src/Configure" mingw64 "${openssl_options[@]}" \
      ARFLAGS=rD -Os -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables \
      --prefix="$prefix" --libdir=lib
    # Assembly for the AVX-512 and AVX-IFMA extensions: AES-GCM and AES-XTS
    # with VAES, RSA with IFMA (1 MB of the executable before). It only makes
    # bulk encryption and RSA private-key operations faster; the tool
    # encrypts a few kilobytes and verifies signatures. The generators emit
    # stubs that report the extensions absent when they find no assembler
    # that knows them, as with binutils before 2.30; CC=false makes them find
    # none, and the AES-NI and plain x86-64 code serves every CPU.
    local stubs=() target
    for target in crypto/modes/aes-gcm-avx512.s crypto/aes/aesni-xts-avx512.s \
      crypto/bn/rsaz-{2k,3k,4k}-{avx512,avxifma}.s; do
      grep -q "^$target:" "$build/Makefile" && stubs+=("$target")
    done
    if ((${#stubs[@]})); then
      run_logged "$build/stubs.log" env "${vars[@]}" make -C "$build" CC=false "${stubs[@]}"
      for target in "${stubs[@]}"; do
        if grep -qE '^\s*(\{vex\}\s*)?(vaesenc|vaesdec|vpclmulqdq|vpmadd52[lh]uq)\s' "$build/$target"; then
          echo "error: $target still holds AVX-512 or AVX-IFMA code" >&2
          exit 1
        fi
      done
    fi
    run_logged "$build/build.log" env "${vars[@]}" make -C "$build" -j"$jobs" "${dirs[@]}" build_libs
    run_logged "$build/install.log" env "${vars[@]}" make -C "$build" "${dirs[@]}" install_dev
    stamp_set openssl "$key"
  fi

  local download=$cache/downloads/openssl/$openssl_version
  mkdir -p "$facts"
  jq -n \
    --arg version "$openssl_version" --arg kind "$openssl_kind" --arg line "$openssl_line" \
    --arg upstream "$openssl_upstream" --arg epoch "$epoch" \
    --argjson files "$(files_json "$download")" \
    --argjson used "$(printf '%s\n' "${openssl_options[@]}" | jq -R . | jq -s .)" \
    --arg origin "$(debian_source_origin openssl "$openssl_version")" \
    --arg signers "$(debian_source_origin openssl "$openssl_version" | index_signers)" \
    --arg signature "$(jq -r --arg v "$openssl_version" '.candidates[] | select(.version == $v) | .signature' "$openssl_choice")" \
    --slurpfile choice "$openssl_choice" \
    '{version: $version, kind: (if $kind == "whole" then "Debian source package (dsc, upstream tarball, Debian tarball with patches)" else "upstream tarball alone (the archive serves nothing else of this version)" end),
      line: $line, upstream: $upstream, source_date_epoch: ($epoch | tonumber),
      origin: ($origin | split("\n")), files: $files,
      verification: {
        index: "every file fetched with apt through a private configuration and checked against the SHA-256 in the archive'"'"'s Sources index, whose InRelease is signed by the Debian archive keyring",
        index_signers: ($signers | split("\n") | map(select(length > 0))),
        checksums: "verified again by scripts/windows/verify-source.sh",
        upstream_signature: $signature},
      configure_options: $used, choice: $choice[0]}' >"$facts/openssl.json"
}

# --- libpsl -----------------------------------------------------------------------------

build_libpsl() {
  local version upstream key build cross pc private download target src list list_version list_epoch signature
  version=$(dpkg-query -W -f='${Version}' libpsl-dev)
  upstream=${version%%-*}
  download=$cache/downloads/libpsl/$version
  fetch_debian_source libpsl "$version" "$download"
  if ((${#source_missing[@]})); then
    echo "error: libpsl $version: the archive does not serve ${source_missing[*]}" >&2
    exit 1
  fi
  target=$cache/src/libpsl-$version
  src=$target/libpsl-$upstream
  if [[ ! -f $target/.unpacked ]]; then
    rm -rf "$target"
    mkdir -p "$target"
    run_logged "$target/dpkg-source.log" dpkg-source --no-copy -x "$download/libpsl_$version.dsc" "$src"
    touch "$target/.unpacked"
  fi
  signature="not checked: no upstream signature is served"
  local asc=("$download"/libpsl_"$upstream".orig.tar.*.asc)
  if [[ -f ${asc[0]} ]]; then
    if [[ -f $src/debian/upstream/signing-key.asc ]]; then
      signature=$(bash "$repo/scripts/windows/verify-source.sh" signature "${asc[0]%.asc}" "${asc[0]}" \
        "$src/debian/upstream/signing-key.asc")
      [[ $signature == verified* ]] ||
        signature="not checked: the signing key ${signature#no-key } is not in debian/upstream/signing-key.asc"
    else
      signature="not checked: the source package has no debian/upstream/signing-key.asc"
    fi
  fi

  # The list of the publicsuffix package, inside the source tree and dated by
  # the list's own version (20230209.2326 is 2023-02-09 23:26 UTC): the
  # built-in data, its time and its file name (relative to the build tree) are
  # then the same on every machine.
  list=/usr/share/publicsuffix/public_suffix_list.dat
  list_version=$(dpkg-query -W -f='${Version}' publicsuffix)
  if [[ ! $list_version =~ ^([0-9]{4})([0-9]{2})([0-9]{2})\.([0-9]{2})([0-9]{2}) ]]; then
    echo "error: publicsuffix $list_version: no date in the version" >&2
    exit 1
  fi
  list_epoch=$(date -u -d "${BASH_REMATCH[1]}-${BASH_REMATCH[2]}-${BASH_REMATCH[3]} ${BASH_REMATCH[4]}:${BASH_REMATCH[5]}" +%s)
  mkdir -p "$src/list"
  cp "$list" "$src/list/public_suffix_list.dat"
  touch -d "@$list_epoch" "$src/list/public_suffix_list.dat"

  key="libpsl $version list $list_version $(sha256sum "$list" | cut -c1-16) recipe $libpsl_recipe"
  key+=" cc $($triplet-gcc-posix -dumpfullversion)"
  if stamp_ok libpsl "$key"; then
    log "libpsl $version: up to date"
  else
    log "libpsl $version: building"
    build=$cache/build/libpsl
    rm -rf "$build"
    mkdir -p "$build"
    cross=$cache/build/meson-mingw64.ini
    cat >"$cross" <<EOF
[binaries]
c = '$triplet-gcc-posix'
ar = '$triplet-ar'
strip = '$triplet-strip'
windres = '$triplet-windres'
pkgconfig = 'false'

[built-in options]
c_args = ['-ffunction-sections', '-fdata-sections']

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
    local env=(env PATH="$cache/bin:$PATH" SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l "$src/debian/changelog" -S Timestamp)")
    # On Windows a static libpsl puts -DPSL_STATIC into libpsl.pc, which keeps
    # libpsl.h from declaring the functions as DLL imports. psl_file is
    # relative to the source tree's src folder.
    run_logged "$cache/build/libpsl-configure.log" "${env[@]}" meson setup "$build" "$src" \
      --cross-file "$cross" \
      --prefix "$prefix" --libdir lib \
      --buildtype minsize \
      -Ddefault_library=static \
      -Druntime=no -Dbuiltin=true \
      -Dpsl_file=../list/public_suffix_list.dat \
      -Ddocs=false
    # Only the library: the psl.exe tool and the tests do not build for Windows
    # (psl.c uses localtime_r), and none of them is needed.
    run_logged "$cache/build/libpsl-build.log" "${env[@]}" ninja -C "$build" -j"$jobs" src/libpsl.a
    run_logged "$cache/build/libpsl-install.log" "${env[@]}" meson install -C "$build" --no-rebuild --tags devel
    # The prefix holds static libraries only, so what libpsl itself links
    # against (ws2_32) belongs in Libs for consumers that do not ask pkg-config
    # for --static, such as CMake's pkg_check_modules.
    pc=$prefix/lib/pkgconfig/libpsl.pc
    private=$(sed -n 's/^Libs\.private: *//p' "$pc")
    sed -i -e '/^Libs\.private:/d' -e "s|^Libs: .*|& $private|" "$pc"
    stamp_set libpsl "$key"
  fi

  mkdir -p "$facts"
  jq -n --arg version "$version" --argjson files "$(files_json "$download")" \
    --arg origin "$(debian_source_origin libpsl "$version")" --arg signature "$signature" \
    --arg list_version "$list_version" --arg list_sha "$(sha256sum "$list" | cut -c1-64)" \
    --arg list_time "$(date -u -d "@$list_epoch" +%FT%TZ)" \
    '{version: $version, origin: ($origin | split("\n")), files: $files,
      verification: {index: "every file fetched with apt through a private configuration and checked against the SHA-256 in the archive'"'"'s signed Sources index",
                     upstream_signature: $signature},
      public_suffix_list: {package: ("publicsuffix " + $list_version), sha256: $list_sha, time: $list_time}}' \
    >"$facts/libpsl.json"
}

# --- Boost -------------------------------------------------------------------------------

build_boost() {
  local boost_include=/usr/include/boost version key build
  version=$(sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"/\1/p' "$boost_include/version.hpp" | tr _ .)
  [[ $version == *.*.* ]] || version=$version.0
  key="boost $version $($triplet-g++-posix -dumpfullversion) recipe $boost_recipe"
  if stamp_ok boost "$key" && [[ -e $prefix/include/boost/version.hpp ]]; then
    log "Boost $version: up to date"
  else
    log "Boost $version: building Boost.URL"
    mkdir -p "$prefix/include" "$prefix/lib"
    ln -sfn "$boost_include" "$prefix/include/boost"

    build=$cache/build/boost
    rm -rf "$build"
    mkdir -p "$build"
    printf '#include <boost/url/src.hpp>\n' >"$build/boost_url.cpp"
    # Same language standard as the project, so inline code agrees on both
    # sides. url_base.ipp includes <iostream> without using it; the static
    # initialiser that comes with it would link all of libstdc++'s streams
    # and locales, so its include guard is set beforehand.
    PATH="$cache/bin:$PATH" $triplet-g++-posix -std=c++20 -Os -DNDEBUG -D_GLIBCXX_IOSTREAM \
      -ffunction-sections -fdata-sections \
      -I"$prefix/include" -c "$build/boost_url.cpp" -o "$build/boost_url.o"
    rm -f "$prefix/lib/libboost_url.a"
    $triplet-ar rcsD "$prefix/lib/libboost_url.a" "$build/boost_url.o"

    write_boost_cmake_package "$version"
    stamp_set boost "$key"
  fi
  mkdir -p "$facts"
  jq -n --arg version "$version" --arg package "libboost1.81-dev $(dpkg-query -W -f='${Version}' libboost1.81-dev)" \
    '{version: $version, package: $package}' >"$facts/boost.json"
}

# A minimal CMake package for the Boost in the prefix: Boost::headers (alias
# Boost::boost) and, when asked for, Boost::url.
write_boost_cmake_package() {
  local version=$1
  local dir=$prefix/lib/cmake/Boost-$version
  rm -rf "$prefix"/lib/cmake/Boost-*
  mkdir -p "$dir"
  cat >"$dir/BoostConfigVersion.cmake" <<EOF
# Generated by scripts/windows/build-deps.sh.
set(PACKAGE_VERSION "$version")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
  cat >"$dir/BoostConfig.cmake" <<'EOF'
# Generated by scripts/windows/build-deps.sh: Boost headers with the static
# Boost.URL library built for x86_64-w64-mingw32.
get_filename_component(_pardalox_boost_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

set(Boost_VERSION "@VERSION@")
set(Boost_VERSION_STRING "@VERSION@")
string(REPLACE "." ";" _pardalox_boost_parts "@VERSION@")
list(GET _pardalox_boost_parts 0 Boost_VERSION_MAJOR)
list(GET _pardalox_boost_parts 1 Boost_VERSION_MINOR)
list(GET _pardalox_boost_parts 2 Boost_VERSION_PATCH)
set(Boost_INCLUDE_DIRS "${_pardalox_boost_prefix}/include")
set(Boost_LIBRARIES "")

if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${Boost_INCLUDE_DIRS}"
    # Auto-linking is an MSVC feature; say so for any compiler.
    INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB")
  add_library(Boost::boost ALIAS Boost::headers)
endif()

set(_pardalox_boost_libraries url)
foreach(_comp IN LISTS Boost_FIND_COMPONENTS)
  if(_comp STREQUAL "headers")
    set(Boost_headers_FOUND TRUE)
  elseif(_comp IN_LIST _pardalox_boost_libraries)
    set(_lib "${_pardalox_boost_prefix}/lib/libboost_${_comp}.a")
    if(EXISTS "${_lib}")
      set(Boost_${_comp}_FOUND TRUE)
      if(NOT TARGET Boost::${_comp})
        add_library(Boost::${_comp} STATIC IMPORTED)
        set_target_properties(Boost::${_comp} PROPERTIES
          IMPORTED_LOCATION "${_lib}"
          IMPORTED_LINK_INTERFACE_LANGUAGES CXX
          INTERFACE_LINK_LIBRARIES Boost::headers)
      endif()
      list(APPEND Boost_LIBRARIES Boost::${_comp})
    else()
      set(Boost_${_comp}_FOUND FALSE)
    endif()
  else()
    set(Boost_${_comp}_FOUND FALSE)
  endif()
  if(NOT Boost_${_comp}_FOUND AND Boost_FIND_REQUIRED_${_comp})
    set(Boost_FOUND FALSE)
    set(Boost_NOT_FOUND_MESSAGE "Boost component ${_comp} is not in ${_pardalox_boost_prefix}")
  endif()
endforeach()

unset(_comp)
unset(_lib)
unset(_pardalox_boost_libraries)
unset(_pardalox_boost_parts)
unset(_pardalox_boost_prefix)
EOF
  sed -i "s/@VERSION@/$version/g" "$dir/BoostConfig.cmake"
}

# --- main ------------------------------------------------------------------------------

main() {
  local start=$SECONDS step
  bash "$repo/scripts/ensure-packages.sh" "${packages[@]}"
  mkdir -p "$cache"
  # Keep the cache out of version control when it lives inside the work tree.
  [[ -f $cache/.gitignore ]] || printf '*\n' >"$cache/.gitignore"
  private_apt_init "$cache/apt"
  make_compiler_wrappers
  log "host packages and package indexes took $((SECONDS - start)) s"
  for step in build_openssl build_libpsl build_boost; do
    local t=$SECONDS
    "$step"
    log "$step took $((SECONDS - t)) s"
  done
  log "prefix ready: $prefix ($((SECONDS - start)) s in all)"
}

main "$@"
