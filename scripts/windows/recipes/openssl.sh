#!/usr/bin/env bash
# Builds OpenSSL's static libraries for x86_64-w64-mingw32 and installs them
# into PREFIX. Run by scripts/release/deps.py, which puts the MinGW compiler
# wrappers first on PATH and sets SOURCE_DATE_EPOCH.
#
#   openssl.sh SRC BUILD PREFIX JOBS OPTION...
set -euo pipefail
src=$1 build=$2 prefix=$3 jobs=$4
shift 4
triplet=x86_64-w64-mingw32

# OPENSSLDIR (where libssl looks for openssl.cnf), ENGINESDIR and MODULESDIR
# are compiled in. Left to Configure they would be Linux paths below the
# prefix, which Windows reads as \work\... on the current drive, where any user
# may create folders; Configure also takes C:/... for a relative path. So they
# are set on the make command line to the folders that MSVC builds of OpenSSL
# use, which only administrators can write. Nothing loads a module, an engine
# or a configuration file anyway.
dirs=(
  OPENSSLDIR="C:/Program Files/Common Files/SSL"
  ENGINESDIR="C:/Program Files/OpenSSL/lib/engines-3"
  MODULESDIR="C:/Program Files/OpenSSL/lib/ossl-modules"
)

# -Os and a section for every function and object, so that the linker keeps
# only what the executable uses. No unwind tables: OpenSSL is C, and the tool
# gives it no callback that could throw, so no exception ever unwinds through
# its frames (0.2 MB less). Deterministic archives (ARFLAGS=rD).
cd "$build"
CC=$triplet-gcc-posix AR=$triplet-ar RANLIB=$triplet-ranlib RC=$triplet-windres \
  perl "$src/Configure" mingw64 "$@" \
  ARFLAGS=rD -Os -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables \
  --prefix="$prefix" --libdir=lib >configure.log 2>&1 || { tail -n 40 configure.log >&2; exit 1; }

# Assembly for the AVX-512 and AVX-IFMA extensions: AES-GCM and AES-XTS with
# VAES, RSA with IFMA (1 MB of the executable before). It only makes bulk
# encryption and RSA private-key operations faster; the tool encrypts a few
# kilobytes and verifies signatures. The generators emit stubs that report the
# extensions absent when they find no assembler that knows them, as with
# binutils before 2.30; CC=false makes them find none, and the AES-NI and
# plain x86-64 code serves every CPU.
stubs=()
for target in crypto/modes/aes-gcm-avx512.s crypto/aes/aesni-xts-avx512.s \
  crypto/bn/rsaz-{2k,3k,4k}-{avx512,avxifma}.s; do
  if grep -q "^$target:" Makefile; then stubs+=("$target"); fi
done
if ((${#stubs[@]})); then
  make CC=false "${stubs[@]}" >stubs.log 2>&1 || { tail -n 40 stubs.log >&2; exit 1; }
  for target in "${stubs[@]}"; do
    if grep -qE '^\s*(\{vex\}\s*)?(vaesenc|vaesdec|vpclmulqdq|vpmadd52[lh]uq)\s' "$target"; then
      echo "error: $target still holds AVX-512 or AVX-IFMA code" >&2
      exit 1
    fi
  done
fi

# Only the libraries are built and installed: no openssl.exe, no manuals.
make -j"$jobs" "${dirs[@]}" build_libs >build.log 2>&1 || { tail -n 40 build.log >&2; exit 1; }
make "${dirs[@]}" install_dev >install.log 2>&1 || { tail -n 40 install.log >&2; exit 1; }
