# Cross-compiles the Windows executable on Debian with MinGW-w64 (x86_64, posix
# threads flavour), linking everything statically so the .exe needs no DLLs
# beyond those that come with Windows.
#
# Everything but the compiler itself comes from the prefix that
# scripts/release/deps.py builds from the files release/windows-inputs.lock
# names: OpenSSL, libpsl and Boost, the MinGW-w64 headers and runtime
# (prefix/mingw), and the compiler wrappers (prefix/bin) that search those in
# place of the host's. Configure with:
#
#   bash scripts/release/run.sh release.deps
#   cmake --preset windows
#
# and add -DPARDALOX_WIN_DEPS=/some/prefix when the prefix is elsewhere (deps.py
# prints it; its default is .cache/win-deps/prefix in the source tree).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PARDALOX_MINGW_TRIPLET x86_64-w64-mingw32)

# Where deps.py built the prefix. The toolchain file is read again inside
# try_compile() projects, whose CMAKE_SOURCE_DIR is a scratch folder, so the
# value is passed on to them explicitly.
if(NOT DEFINED PARDALOX_WIN_DEPS)
  set(PARDALOX_WIN_DEPS "${CMAKE_SOURCE_DIR}/.cache/win-deps/prefix")
endif()
set(PARDALOX_WIN_DEPS "${PARDALOX_WIN_DEPS}" CACHE PATH
    "Prefix holding the static Windows builds of OpenSSL, libpsl and Boost, and the MinGW-w64 headers and runtime")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PARDALOX_WIN_DEPS)
set(_pardalox_bin "${PARDALOX_WIN_DEPS}/bin")
if(NOT EXISTS "${_pardalox_bin}/${PARDALOX_MINGW_TRIPLET}-g++-posix")
  message(FATAL_ERROR "${PARDALOX_WIN_DEPS} holds no compiler wrappers: "
                      "run bash scripts/release/run.sh release.deps first")
endif()

# The -posix compilers implement std::thread and friends on winpthreads (the
# plain names are Debian alternatives that may point at the win32 flavour),
# through the prefix's wrappers. windres preprocesses resource scripts with
# the same wrapper, so that <windows.h> there is the locked one too.
set(CMAKE_C_COMPILER "${_pardalox_bin}/${PARDALOX_MINGW_TRIPLET}-gcc-posix")
set(CMAKE_CXX_COMPILER "${_pardalox_bin}/${PARDALOX_MINGW_TRIPLET}-g++-posix")
set(CMAKE_RC_COMPILER ${PARDALOX_MINGW_TRIPLET}-windres)
set(CMAKE_RC_FLAGS_INIT "--preprocessor=${CMAKE_C_COMPILER} --preprocessor-arg=-E --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED")
set(CMAKE_AR ${PARDALOX_MINGW_TRIPLET}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${PARDALOX_MINGW_TRIPLET}-ranlib CACHE FILEPATH "Archive indexer")
set(CMAKE_DLLTOOL ${PARDALOX_MINGW_TRIPLET}-dlltool CACHE FILEPATH "Import library maker")

# Search libraries, headers and packages only in the dependency prefix and its
# MinGW-w64 tree, never among the host's libraries; run host programs
# (pkg-config, perl, ...) from the host.
set(CMAKE_FIND_ROOT_PATH "${PARDALOX_WIN_DEPS}" "${PARDALOX_WIN_DEPS}/mingw/usr/${PARDALOX_MINGW_TRIPLET}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (used for libpsl) must read the prefix's .pc files only; without
# this it would also report the host's libpsl-dev.
set(ENV{PKG_CONFIG_LIBDIR} "${PARDALOX_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Only static libraries exist in the prefix; let the find modules say so.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(Boost_USE_STATIC_LIBS TRUE)

# Reproducible output: the same sources give the same bytes wherever the trees
# live. The compiler records file names (__FILE__ in assertions, Boost's
# source locations) with the source tree, the build tree and the dependency
# prefix mapped to fixed names; for overlapping prefixes (a prefix inside the
# source tree) the option given last wins, so the most specific comes last.
# The linker writes no time stamp into the PE header, and archives carry no
# time stamps, owners or modes. Every function and object in a section of its
# own lets the linker drop what nothing references.
set(_pardalox_flags "-ffunction-sections -fdata-sections")
# Stack protection (what BinSkim asks of a Windows executable, and what
# scripts/windows/check_exe.py looks for): a canary in every function with a
# local array or a local whose address is taken. GCC links libssp for it
# (statically here), whose constructor draws the canary from the system's
# random source.
string(APPEND _pardalox_flags " -fstack-protector-strong")
foreach(_pardalox_map IN ITEMS "${CMAKE_SOURCE_DIR}=." "${CMAKE_BINARY_DIR}=build" "${PARDALOX_WIN_DEPS}=/win-deps/prefix")
  string(APPEND _pardalox_flags " -ffile-prefix-map=${_pardalox_map}")
endforeach()
set(CMAKE_C_FLAGS_INIT "${_pardalox_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_pardalox_flags}")
foreach(_pardalox_lang IN ITEMS C CXX)
  set(CMAKE_${_pardalox_lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_pardalox_lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${_pardalox_lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()
unset(_pardalox_flags)
unset(_pardalox_map)
unset(_pardalox_lang)
unset(_pardalox_bin)

# Link libgcc, libstdc++ and winpthread into the executable. -static makes the
# linker take every library from a static archive (Windows system DLLs are
# still linked through their import libraries).
#
# The image is loaded at a random address (ASLR, with base relocations kept,
# anywhere in the 64-bit space) and its data are never executable (DEP).
# Binutils 2.40 sets these by default for x86_64; they are spelt out so that
# they do not depend on it, and check_exe.py checks them in the result.
set(_pardalox_hardening "-Wl,--dynamicbase,--high-entropy-va,--nxcompat")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--no-insert-timestamp -Wl,--gc-sections ${_pardalox_hardening}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ ${_pardalox_hardening}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ ${_pardalox_hardening}")
unset(_pardalox_hardening)
# A release executable ships without symbols (the static runtime libraries
# would otherwise bring their debug sections along).
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-s")

# To run the test executables through ctest on Linux, add
# -DCMAKE_CROSSCOMPILING_EMULATOR=wine64 to the configure line.
