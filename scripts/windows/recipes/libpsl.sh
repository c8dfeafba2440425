#!/usr/bin/env bash
# Builds libpsl as a static library for x86_64-w64-mingw32 with the public
# suffix list SRC/list/public_suffix_list.dat compiled in and no IDN library,
# so that psl_builtin() needs nothing at run time, and installs it into PREFIX. Run by
# scripts/release/deps.py, which puts the MinGW compiler wrappers first on PATH
# and sets SOURCE_DATE_EPOCH.
#
#   libpsl.sh SRC BUILD PREFIX JOBS
set -euo pipefail
src=$1 build=$2 prefix=$3 jobs=$4
triplet=x86_64-w64-mingw32

cross=$build.ini
cat >"$cross" <<INI
[binaries]
c = '$triplet-gcc-posix'
ar = '$triplet-ar'
strip = '$triplet-strip'
windres = '$triplet-windres'
pkgconfig = 'false'

[built-in options]
c_args = ['-ffunction-sections', '-fdata-sections', '-fno-asynchronous-unwind-tables']

[host_machine]
system = 'windows'
cpu_family = 'x86_64'
cpu = 'x86_64'
endian = 'little'
INI

log=$build.log
# On Windows a static libpsl puts -DPSL_STATIC into libpsl.pc, which keeps
# libpsl.h from declaring the functions as DLL imports. psl_file names the
# list that is compiled in, relative to the source tree's src folder, so that
# the name recorded with it is the same everywhere. libpsl keeps that name for
# psl_latest and psl_builtin_outdated, which open the file: on Windows the
# name is resolved against the working folder (an absolute one against the
# current drive), where any user may plant a list. The tool therefore calls
# psl_builtin() alone (platform/public_suffix.cpp), and the library is built
# without unwind tables, as OpenSSL is: the linker keeps every .pdata section,
# and with it each function and the data it refers to, so with them the unused
# psl_latest and the file name would still be linked in. libpsl is C and calls
# nothing of the tool's, so no exception ever unwinds through it.
# scripts/windows/check_exe.py refuses an executable that holds such a name.
{
  meson setup "$build" "$src" --cross-file "$cross" --prefix "$prefix" --libdir lib \
    --buildtype minsize -Ddefault_library=static -Druntime=no -Dbuiltin=true \
    -Dpsl_file=../list/public_suffix_list.dat -Ddocs=false &&
    # Only the library: the psl.exe tool and the tests do not build for
    # Windows (psl.c uses localtime_r), and none of them is needed.
    ninja -C "$build" -j"$jobs" src/libpsl.a &&
    meson install -C "$build" --no-rebuild --tags devel
} >"$log" 2>&1 || { tail -n 40 "$log" >&2; exit 1; }

# The prefix holds static libraries only, so what libpsl itself links against
# (ws2_32) belongs in Libs for consumers that do not ask pkg-config for
# --static, such as CMake's pkg_check_modules.
pc=$prefix/lib/pkgconfig/libpsl.pc
private=$(sed -n 's/^Libs\.private: *//p' "$pc")
sed -i -e '/^Libs\.private:/d' -e "s|^Libs: .*|& $private|" "$pc"
