#!/usr/bin/env bash
# A small demo tree: a few directories with program and other files.
set -euo pipefail
root=${1:?folder}
rm -rf "$root"
mkdir -p "$root/GAMES" "$root/DOS" "$root/TEXTS"
printf '\xEB\x01\x90\xB4\x4C\xCD\x21' > "$root/GAMES/PLAY.COM"
head -c 2000 /dev/zero | tr '\0' '\220' >> "$root/GAMES/PLAY.COM"
printf 'MZ' > "$root/DOS/TOOL.EXE"; head -c 1000 /dev/zero >> "$root/DOS/TOOL.EXE"
echo "Olvass el." > "$root/TEXTS/README.TXT"
