#!/usr/bin/env bash
# Compiles every core source with the DOS build's flags and links them into
# one object: the core may need nothing from outside but the small runtime
# that the DOS build provides itself.
set -euo pipefail
root=${1:?source root}
out=${2:?output folder}
# The folder of the headers that the build generates (TubranVersion.h).
generated=${3:?generated header folder}
rm -rf "$out"
mkdir -p "$out"

flags=(-std=c++20 -m16 -march=i386 -Os -ffreestanding -fno-exceptions -fno-rtti -fno-pic -nostdlib -nostdinc++
       -fno-delete-null-pointer-checks --param=min-pagesize=0 -fno-threadsafe-statics -fno-stack-protector
       -fcf-protection=none -fno-asynchronous-unwind-tables -Wall -Wextra -Werror -I"$root" -I"$generated")

allowed=(memcpy memset memmove memcmp strlen __udivdi3 __umoddi3 __divdi3 __moddi3
         __cxa_atexit __cxa_pure_virtual __dso_handle _ZdlPvj _ZdlPv)

cd "$root"
shopt -s nullglob
sources=(base/*.cpp app/*.cpp console/*.cpp scan/*.cpp viruses/*.cpp integrity/*.cpp platform/*.cpp)

# The run control sits on top of the core: the rooms below it and the one
# platform interface never include app/, so what they share of a run lives
# below them (scan/RunState.h) and the run control alone decides it.
imports=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]app/' \
          base console scan viruses integrity platform/*.h platform/*.cpp || true)
if [ -n "$imports" ]; then
  echo "$imports" | sed 's|^|core includes app/: |'
  echo "freestanding: FAILED"
  exit 1
fi

count=0
for source in "${sources[@]}"; do
  object="$out/$(echo "$source" | tr '/' '_').o"
  g++ "${flags[@]}" -c "$source" -o "$object"
  count=$((count + 1))
done
ld -m elf_i386 -r -o "$out/core.o" "$out"/*_*.o

undefined=$(nm -u "$out/core.o" | awk '{print $2}')
bad=0
for symbol in $undefined; do
  ok=0
  for allow in "${allowed[@]}"; do [ "$symbol" = "$allow" ] && ok=1; done
  if [ $ok = 0 ]; then echo "core needs $symbol ($(echo "$symbol" | c++filt))"; bad=1; fi
done
if [ $bad = 1 ]; then
  echo "freestanding: FAILED"
  exit 1
fi
echo "freestanding: $count core sources compile with the DOS flags; outside symbols: $(echo $undefined)"
