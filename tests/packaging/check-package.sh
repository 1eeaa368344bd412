#!/usr/bin/env bash
# The Debian package of the package build: its fields, its contents, and
# the files it unpacks and installs into a scratch root, where the program
# gives its version and TUBRAN.COM shows the same one in its title line.
set -euo pipefail
build=${1:?package build folder}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "no project version in $build/CMakeCache.txt"; exit 1; }
deb=$(ls "$build"/tubran_"$version"_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "no tubran_${version}_*.deb in $build"; exit 1; }
fail() { echo "package: $*"; exit 1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tubran ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version), not $version"
[ "$(field Section)" = utils ] || fail "Section is $(field Section)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is '$(field Maintainer)'"
[[ "$(field Depends)" == *libc6* ]] || fail "Depends names no libc6: '$(field Depends)'"
# The readers' module brings libarchive and libzip into the dependencies;
# FAT images are read by the program's own code.
[[ "$(field Depends)" == *libarchive* ]] || fail "Depends names no libarchive: '$(field Depends)'"
[[ "$(field Depends)" == *libzip* ]] || fail "Depends names no libzip: '$(field Depends)'"
[[ "$(field Depends)" != *libtsk* ]] || fail "Depends names libtsk: '$(field Depends)'"
[[ "$(field Description)" == *MS-DOS* ]] || fail "Description is '$(field Description)'"

listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
for path in ./usr/bin/tubran ./usr/lib/tubran/modules/tubran-containers.so ./usr/share/tubran/TUBRAN.COM \
  ./usr/share/man/man1/tubran.1.gz; do
  grep -qxF "$path" <<<"$listing" || fail "no $path in $(basename "$deb")"
done

scratch=$build/package-check
rm -rf "$scratch"
mkdir -p "$scratch/unpacked"
dpkg-deb -x "$deb" "$scratch/unpacked"
root=$scratch/unpacked/usr
file -b "$root/bin/tubran" | grep -q 'not stripped' && fail "usr/bin/tubran is not stripped"
readelf -S "$root/bin/tubran" | grep -q '\.debug_info' && fail "usr/bin/tubran has debug information"
first=$("$root/bin/tubran" --version | head -n 1)
[[ "$first" == *" $version" ]] || fail "--version's first line does not end with $version: $first"
cmp "$root/share/tubran/TUBRAN.COM" "$build/dos/TUBRAN.COM" || fail "TUBRAN.COM differs from the build's"
IFS=. read -r major minor patch <<<"$version"
grep -aqF "ver. $major.$minor [$patch] BETA++" "$root/share/tubran/TUBRAN.COM" \
  || fail "TUBRAN.COM's title line does not show ver. $major.$minor [$patch]"
"$(dirname "$0")/check-image-drive.sh" "$root/bin/tubran" "$scratch"
gzip -dc "$root/share/man/man1/tubran.1.gz" > "$scratch/tubran.1"
"$(dirname "$0")/check-man-page.sh" "$scratch/tubran.1"

# dpkg installs it into an empty root of its own (dependencies are not
# there, so they are not checked), and apt finds them all on this machine.
if [ "$(id -u)" -eq 0 ]; then
  installed=$scratch/root
  mkdir -p "$installed/var/lib/dpkg/updates" "$installed/var/lib/dpkg/info"
  touch "$installed/var/lib/dpkg/status"
  dpkg --root="$installed" --force-depends --force-script-chrootless -i "$deb" >"$scratch/dpkg.log" 2>&1 \
    || { cat "$scratch/dpkg.log"; fail "dpkg --root cannot install it"; }
  dpkg --root="$installed" -s tubran | grep -q '^Status: install ok installed' || fail "dpkg --root did not install it"
  [ -x "$installed/usr/bin/tubran" ] || fail "dpkg --root installed no usr/bin/tubran"
fi
if command -v apt-get >/dev/null; then
  apt-get install --simulate --no-download "$(realpath "$deb")" >"$scratch/apt.log" 2>&1 \
    || { cat "$scratch/apt.log"; fail "apt-get cannot install it here"; }
fi
echo "package: $(basename "$deb") holds usr/bin/tubran, usr/lib/tubran/modules/tubran-containers.so, usr/share/tubran/TUBRAN.COM, usr/share/man/man1/tubran.1.gz"
