#!/usr/bin/env bash
# Makes libboost_url.a for x86_64-w64-mingw32 from the Boost headers in
# PREFIX/include (boost/url/src.hpp includes all of Boost.URL's sources), and
# a small CMake package (lib/cmake/Boost-<version>) that gives
# find_package(Boost COMPONENTS url) Boost::headers and Boost::url. Run by
# scripts/release/deps.py with the MinGW compiler wrappers first on PATH.
#
#   boost-url.sh BUILD PREFIX
set -euo pipefail
build=$1 prefix=$2
triplet=x86_64-w64-mingw32
here=$(dirname "${BASH_SOURCE[0]}")

version=$(sed -n 's/^#define BOOST_LIB_VERSION "\(.*\)"/\1/p' "$prefix/include/boost/version.hpp" | tr _ .)
[[ $version == *.*.* ]] || version=$version.0

mkdir -p "$build" "$prefix/lib"
printf '#include <boost/url/src.hpp>\n' >"$build/boost_url.cpp"
# Same language standard as the project, so inline code agrees on both sides.
# url_base.ipp includes <iostream> without using it; the static initialiser
# that comes with it would link all of libstdc++'s streams and locales, so its
# include guard is set beforehand.
$triplet-g++-posix -std=c++20 -Os -DNDEBUG -D_GLIBCXX_IOSTREAM -ffunction-sections -fdata-sections \
  -I"$prefix/include" -c "$build/boost_url.cpp" -o "$build/boost_url.o"
rm -f "$prefix/lib/libboost_url.a"
$triplet-ar rcsD "$prefix/lib/libboost_url.a" "$build/boost_url.o"

rm -rf "$prefix"/lib/cmake/Boost-*
dir=$prefix/lib/cmake/Boost-$version
mkdir -p "$dir"
for file in BoostConfig.cmake BoostConfigVersion.cmake; do
  sed "s/@VERSION@/$version/g" "$here/$file.in" >"$dir/$file"
done
