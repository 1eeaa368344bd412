#!/usr/bin/env bash
# Prints the size of TUBRAN.COM and the room left in its 64 KB segment:
# below the stack's top and its reserved room, above the end of .bss.
set -euo pipefail
elf=${1:?linked ELF file}
com=${2:?.COM file}

symbol() {
  local value
  value=$(nm "$elf" | awk -v name="$1" '$3 == name { print $1 }')
  echo $((16#$value))
}

file_size=$(stat -c %s "$com")
bss_end=$(symbol __bss_end)
stack_top=$(symbol __stack_top)
stack_reserve=$(symbol __stack_reserve)
free=$((stack_top - stack_reserve - bss_end))
printf 'TUBRAN.COM: %d bytes; memory used up to %04Xh with .bss, %d bytes kept for the stack, %d bytes of the 64 KB segment free\n' \
  "$file_size" "$bss_end" "$stack_reserve" "$free"
