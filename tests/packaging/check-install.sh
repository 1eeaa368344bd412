#!/usr/bin/env bash
# make install DESTDIR=... PREFIX=... installs the program, its readers of
# disk images and archives, TUBRAN.COM and the manual page of the given
# build, and nothing else; the installed program finds its readers.
set -euo pipefail
source_dir=${1:?source folder}
build_dir=${2:?build folder}
scratch=${3:?scratch folder}
version=${4:?version}
rm -rf "$scratch"
mkdir -p "$scratch"
# A make of its own, not the jobs of the make that may run these tests.
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL \
  make -C "$source_dir" --no-print-directory install BUILD="$build_dir" DESTDIR="$scratch" PREFIX=/opt/tubran \
  >"$scratch.log" 2>&1 || { cat "$scratch.log"; exit 1; }
root=$scratch/opt/tubran
fail=0
for file in bin/tubran lib/tubran/modules/tubran-containers.so share/tubran/TUBRAN.COM share/man/man1/tubran.1; do
  [ -f "$root/$file" ] || { echo "not installed: $file"; fail=1; }
done
[ $fail = 0 ] || exit 1
[ -x "$root/bin/tubran" ] || { echo "bin/tubran is not executable"; exit 1; }
cmp "$root/share/tubran/TUBRAN.COM" "$build_dir/dos/TUBRAN.COM"
extra=$(cd "$scratch" && find . -type f | sort | grep -v -e '^./opt/tubran/bin/tubran$' \
  -e '^./opt/tubran/lib/tubran/modules/tubran-containers.so$' \
  -e '^./opt/tubran/share/tubran/TUBRAN.COM$' -e '^./opt/tubran/share/man/man1/tubran.1$' || true)
[ -z "$extra" ] || { echo "installed besides:"; echo "$extra"; exit 1; }
first=$("$root/bin/tubran" --version | head -n 1)
case "$first" in
  *" $version") ;;
  *) echo "--version's first line does not end with $version: $first"; exit 1 ;;
esac
"$source_dir/tests/packaging/check-man-page.sh" "$root/share/man/man1/tubran.1"
"$source_dir/tests/packaging/check-image-drive.sh" "$root/bin/tubran" "$scratch"
echo "install: bin/tubran, lib/tubran/modules/tubran-containers.so, share/tubran/TUBRAN.COM, share/man/man1/tubran.1 under DESTDIR/PREFIX"
