#!/usr/bin/env bash
# make bench's entry point: the timing itself is tests/bench/run-bench.py,
# which gives the wall and CPU ratios to the floor and the system calls per
# file on each benchmark tree.  Usage and environment: see that file.
set -euo pipefail
exec python3 "$(dirname "${BASH_SOURCE[0]}")/run-bench.py" "$@"
