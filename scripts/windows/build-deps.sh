#!/usr/bin/env bash
# Builds the third-party libraries of the Windows executable as static
# libraries for x86_64-w64-mingw32 and installs them into one prefix that
# cmake/toolchain-mingw64.cmake searches:
#
#   OpenSSL 3   Debian's source package (apt-get source openssl), configured
#               for mingw64 without shared libraries, modules, apps or tests.
#   libpsl      Debian's source package (apt-get source libpsl), built with
#               meson with the public suffix list compiled in (taken from
#               Debian's publicsuffix package) and no IDN library, so it needs
#               nothing at run time.
#   Boost 1.81  The headers of Debian's libboost1.81-dev serve MinGW as they
#               are (linked, not copied, into the prefix). Boost.URL is the one
#               library used that is not header-only: boost/url/src.hpp
#               includes all of its sources, so one translation unit compiled
#               with the cross compiler makes libboost_url.a. A small CMake
#               package (lib/cmake/Boost-<version>) provides Boost::headers and
#               Boost::url to find_package(Boost COMPONENTS url).
#
# Layout of the cache folder ($PARDALOX_WIN_DEPS_CACHE, default
# <repo>/.cache/win-deps):
#   src/     unpacked source packages      build/  build trees
#   stamps/  one file per finished step    prefix/ include/, lib/ (the result)
#
# Idempotent and non-interactive; run as root on Debian 12. A step whose stamp
# matches the current source version and recipe is skipped, so a second run
# only checks. Delete the cache folder (or one stamp) to rebuild.
set -euo pipefail
shopt -s inherit_errexit

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cache=${PARDALOX_WIN_DEPS_CACHE:-$repo/.cache/win-deps}
prefix=$cache/prefix
triplet=x86_64-w64-mingw32
jobs=$(nproc)

# Raise a number when the way a library is built changes, to force a rebuild.
openssl_recipe=3
libpsl_recipe=1
boost_recipe=1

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

# --- host packages ---------------------------------------------------------------

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev
  dpkg-dev perl make meson ninja-build pkg-config python3
  publicsuffix libboost1.81-dev
)

install_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# --- source package access ----------------------------------------------------------

# apt-get source needs deb-src entries. When there are none, mirror every
# enabled deb entry (deb822 .sources files and one-line sources.list files) as
# deb-src in files of our own, leaving the system's files untouched.
ensure_deb_src() {
  if [[ -n $(apt-get indextargets 'Created-By: Sources' 2>/dev/null) ]]; then
    return
  fi
  log "adding deb-src entries"
  local deb822=/etc/apt/sources.list.d/pardalox-deb-src.sources
  local oneline=/etc/apt/sources.list.d/pardalox-deb-src.list
  local files=() f tmp
  tmp=$(mktemp)
  shopt -s nullglob
  files=(/etc/apt/sources.list.d/*.sources)
  shopt -u nullglob
  for f in "${files[@]}"; do
    [[ $f == "$deb822" ]] && continue
    # Print each stanza whose Types include "deb" again with Types: deb-src.
    awk '
      function flush() {
        if (n && has_deb && enabled) {
          for (i = 1; i <= n; i++) print lines[i]
          print ""
        }
        n = 0; has_deb = 0; enabled = 1
      }
      BEGIN { n = 0; has_deb = 0; enabled = 1 }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      tolower($1) == "types:" {
        for (i = 2; i <= NF; i++) if ($i == "deb") has_deb = 1
        lines[++n] = "Types: deb-src"; next
      }
      tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
      { lines[++n] = $0 }
      END { flush() }
    ' "$f" >>"$tmp"
  done
  if [[ -s $tmp ]]; then
    install -m 644 "$tmp" "$deb822"
  fi
  files=()
  [[ -f /etc/apt/sources.list ]] && files+=(/etc/apt/sources.list)
  shopt -s nullglob
  files+=(/etc/apt/sources.list.d/*.list)
  shopt -u nullglob
  : >"$tmp"
  for f in "${files[@]}"; do
    [[ $f == "$oneline" ]] && continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" >>"$tmp"
  done
  if [[ -s $tmp ]]; then
    install -m 644 "$tmp" "$oneline"
  fi
  rm -f "$tmp"
  apt-get update -qq
  if [[ -z $(apt-get indextargets 'Created-By: Sources' 2>/dev/null) ]]; then
    echo "error: no deb-src entries could be derived from the apt sources" >&2
    exit 1
  fi
}

# Versions of source package NAME that the apt sources list, newest first.
source_versions() {
  local versions=() v i j
  mapfile -t versions < <(apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -u)
  for ((i = 0; i < ${#versions[@]}; i++)); do
    for ((j = i + 1; j < ${#versions[@]}; j++)); do
      if dpkg --compare-versions "${versions[j]}" gt "${versions[i]}"; then
        v=${versions[i]}; versions[i]=${versions[j]}; versions[j]=$v
      fi
    done
  done
  printf '%s\n' "${versions[@]}"
}

# Unpacks source package NAME below src/ and sets src_dir and src_version.
# Takes the newest version that is already unpacked or can be downloaded: an
# index may list a version whose files the mirror does not serve (seen with
# bookworm-security sources), and then the next older one is used.
fetch_source() {
  local name=$1 version dir newest=""
  src_dir="" src_version=""
  while read -r version; do
    [[ -n $newest ]] || newest=$version
    dir=$cache/src/$name-$version
    if [[ ! -f $dir/.unpacked ]]; then
      rm -rf "$dir"
      mkdir -p "$dir"
      if ! (cd "$dir" && apt-get source -qq -o APT::Sandbox::User=root "$name=$version" \
              >"$dir/apt-get-source.log" 2>&1); then
        log "$name $version: source not available, trying an older version"
        rm -rf "$dir"
        continue
      fi
      touch "$dir/.unpacked"
    fi
    src_version=$version
    src_dir=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n1)
    break
  done < <(source_versions "$name")
  if [[ -z $src_dir ]]; then
    echo "error: no source of $name could be fetched" >&2
    exit 1
  fi
  if [[ $src_version != "$newest" ]]; then
    log "warning: using $name $src_version; the newest listed, $newest, could not be fetched"
  fi
}

# --- stamps --------------------------------------------------------------------------

stamp_ok() { [[ -f $cache/stamps/$1 && $(<"$cache/stamps/$1") == "$2" ]]; }
stamp_set() { mkdir -p "$cache/stamps"; printf '%s\n' "$2" >"$cache/stamps/$1"; }

# --- OpenSSL ---------------------------------------------------------------------------

build_openssl() {
  local key build
  fetch_source openssl
  key="openssl $src_version recipe $openssl_recipe"
  if stamp_ok openssl "$key"; then
    log "OpenSSL $src_version: up to date"
    return
  fi
  log "OpenSSL $src_version: building"
  build=$cache/build/openssl
  rm -rf "$build"
  mkdir -p "$build"
  # Only the libraries are built and installed (build_libs, install_dev): no
  # openssl.exe and no manuals (OpenSSL 3.0 has no no-docs option; install_dev
  # leaves them out).
  #
  # OPENSSLDIR (where libssl looks for openssl.cnf), ENGINESDIR and MODULESDIR
  # are compiled in. Left to Configure they would be Linux paths below the
  # prefix, which Windows reads as \work\... on the current drive, where any
  # user may create folders; Configure also takes C:/... for a relative path.
  # So they are set on the make command line to the folders that MSVC builds
  # of OpenSSL use, which only administrators can write. no-module and no-dso
  # leave nothing that loads a DLL anyway (the providers are in libcrypto).
  local dirs=(
    OPENSSLDIR="C:/Program Files/Common Files/SSL"
    ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
    MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules"
  )
  run_logged "$build/configure.log" env -C "$build" \
    CC=$triplet-gcc-posix AR=$triplet-ar RANLIB=$triplet-ranlib RC=$triplet-windres \
    perl "$src_dir/Configure" mingw64 \
      no-shared no-module no-dso no-tests \
      --prefix="$prefix" --libdir=lib
  run_logged "$build/build.log" make -C "$build" -j"$jobs" "${dirs[@]}" build_libs
  run_logged "$build/install.log" make -C "$build" "${dirs[@]}" install_dev
  stamp_set openssl "$key"
}

# --- libpsl -----------------------------------------------------------------------------

build_libpsl() {
  local key build cross list pc private
  list=/usr/share/publicsuffix/public_suffix_list.dat
  fetch_source libpsl
  key="libpsl $src_version list $(sha256sum "$list" | cut -c1-16) recipe $libpsl_recipe"
  if stamp_ok libpsl "$key"; then
    log "libpsl $src_version: up to date"
    return
  fi
  log "libpsl $src_version: building"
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

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
EOF
  # On Windows a static libpsl puts -DPSL_STATIC into libpsl.pc, which keeps
  # libpsl.h from declaring the functions as DLL imports.
  run_logged "$cache/build/libpsl-configure.log" meson setup "$build" "$src_dir" \
    --cross-file "$cross" \
    --prefix "$prefix" --libdir lib \
    --buildtype release \
    -Ddefault_library=static \
    -Druntime=no -Dbuiltin=true \
    -Dpsl_file="$list" \
    -Ddocs=false
  # Only the library: the psl.exe tool and the tests do not build for Windows
  # (psl.c uses localtime_r), and none of them is needed.
  run_logged "$cache/build/libpsl-build.log" ninja -C "$build" -j"$jobs" src/libpsl.a
  run_logged "$cache/build/libpsl-install.log" meson install -C "$build" --no-rebuild --tags devel
  # The prefix holds static libraries only, so what libpsl itself links
  # against (ws2_32) belongs in Libs for consumers that do not ask pkg-config
  # for --static, such as CMake's pkg_check_modules.
  pc=$prefix/lib/pkgconfig/libpsl.pc
  private=$(sed -n 's/^Libs\.private: *//p' "$pc")
  sed -i -e '/^Libs\.private:/d' -e "s|^Libs: .*|& $private|" "$pc"
  stamp_set libpsl "$key"
}

# --- Boost -------------------------------------------------------------------------------

build_boost() {
  local boost_include=/usr/include/boost version key build
  version=$(sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"/\1/p' "$boost_include/version.hpp" | tr _ .)
  [[ $version == *.*.* ]] || version=$version.0
  key="boost $version $($triplet-g++-posix -dumpfullversion) recipe $boost_recipe"
  if stamp_ok boost "$key" && [[ -e $prefix/include/boost/version.hpp ]]; then
    log "Boost $version: up to date"
    return
  fi
  log "Boost $version: building Boost.URL"
  mkdir -p "$prefix/include" "$prefix/lib"
  ln -sfn "$boost_include" "$prefix/include/boost"

  build=$cache/build/boost
  rm -rf "$build"
  mkdir -p "$build"
  printf '#include <boost/url/src.hpp>\n' >"$build/boost_url.cpp"
  # Same language standard as the project, so inline code agrees on both sides.
  $triplet-g++-posix -std=c++20 -O2 -DNDEBUG -I"$prefix/include" \
    -c "$build/boost_url.cpp" -o "$build/boost_url.o"
  rm -f "$prefix/lib/libboost_url.a"
  $triplet-ar rcs "$prefix/lib/libboost_url.a" "$build/boost_url.o"

  write_boost_cmake_package "$version"
  stamp_set boost "$key"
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
  install_packages
  ensure_deb_src
  log "host packages and apt sources took $((SECONDS - start)) s"
  mkdir -p "$cache"
  # Keep the cache out of version control when it lives inside the work tree.
  [[ -f $cache/.gitignore ]] || printf '*\n' >"$cache/.gitignore"
  for step in build_openssl build_libpsl build_boost; do
    local t=$SECONDS
    "$step"
    log "$step took $((SECONDS - t)) s"
  done
  log "prefix ready: $prefix ($((SECONDS - start)) s in all)"
}

main "$@"
