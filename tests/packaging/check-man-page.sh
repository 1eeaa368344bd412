#!/usr/bin/env bash
# The manual page formats without a warning from man (man-db) and groff,
# and says what it must: the name line, the synopsis and the version.
set -euo pipefail
page=${1:?manual page}
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "man warns about $page:"
  echo "$warnings"
  exit 1
fi
text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
for expected in "tubran - virus scanner and remover for MS-DOS programs" "SYNOPSIS" "HOST OPTIONS" "EXIT STATUS" "TUBRAN.COM"; do
  if ! grep -qF -- "$expected" <<<"$text"; then
    echo "the manual page lacks: $expected"
    exit 1
  fi
done
echo "manpage: $page formats cleanly"
