#!/usr/bin/env bash
# The marks that a `tubran` of the sanitizer build leaves when a sanitizer
# report aborts it (tests/sanitize/SanitizerAbortMark.cpp).
#   sanitizer-marks.sh clear DIR   an empty folder before the tests run
#   sanitizer-marks.sh check DIR   fails, showing each, when a mark is there
set -euo pipefail
mode=$1
folder=$2
case "$mode" in
  clear)
    rm -rf "$folder"
    mkdir -p "$folder"
    ;;
  check)
    shopt -s nullglob
    marks=("$folder"/*)
    [ ${#marks[@]} -eq 0 ] && exit 0
    for mark in "${marks[@]}"; do
      echo "==== $mark"
      cat "$mark"
    done
    echo "${#marks[@]} run(s) of tubran ended by a sanitizer report"
    exit 1
    ;;
  *)
    echo "usage: $0 clear|check DIR" >&2
    exit 2
    ;;
esac
