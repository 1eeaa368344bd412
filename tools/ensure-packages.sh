#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
#
# Usage: tools/ensure-packages.sh [build|test]
#   build  what building the host program and the demo tree needs (make demo)
#   test   that and what every test of make test needs (the default)
set -euo pipefail
# Configuring the build directory finds GoogleTest even when no test is
# built, so libgtest-dev is part of building; binutils links TUBRAN.COM.
# The host build links libarchive (archives and CD images) and libzip (ZIP
# archives rewritten after a removal in a member), found through pkg-config;
# FAT file systems in disk images it reads with its own code.
build_packages=(g++ cmake make binutils libgtest-dev pkgconf libarchive-dev libzip-dev)
# clang and libclang-rt-dev (libFuzzer) build the fuzz target; ninja-build
# the sanitizer and fuzz builds; dpkg-dev (dpkg-shlibdeps) and file the
# Debian package; man-db checks the manual page.  mtools and dosfstools
# build the FAT disk images of the container tests, xorriso their CD image,
# p7zip-full, gcab and jlha-utils their 7-Zip, CAB and LHA archives, and
# unzip tests the ZIP archives the program writes anew.
# util-linux's prlimit runs the program under a tight limit on descriptors.
test_packages=(python3 dosbox ninja-build clang libclang-rt-dev dpkg-dev file man-db gzip mtools dosfstools xorriso
  p7zip-full gcab jlha-utils unzip util-linux)
case ${1:-test} in
build) needed=("${build_packages[@]}") ;;
test) needed=("${build_packages[@]}" "${test_packages[@]}") ;;
*) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac
missing=()
for package in "${needed[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
