#!/usr/bin/env bash
# Times the host build scanning the benchmark tree against the floor program,
# which does only the reads any scanner of the tree must do.
#
# Usage: tests/bench/run-bench.sh [--check] [BUILD_DIR]
#   --check   exit 1 when the scanner takes more than the limit times the
#             floor; a ratio over the goal only gets a line of its own
#   BUILD_DIR where tubran was built (default: build of the source tree);
#             the tree (bench-tree) and the floor program go there too.
#             Remove BUILD_DIR/bench-tree to have it made again.
# Environment: BENCH_RUNS (default 5) timed runs of each; the median counts.
#              BENCH_LIMIT (default 3.5) the ratio --check fails over.
#
# The goal is a scanner at most 1.5 times the floor.  The walk is not there
# yet (2.0 to 2.7 measured on the development machines), and a check that
# fails on every run tells nothing, so --check holds the limit instead: it
# lies above today's ratios with room for the noise of a busy machine, and
# a change that makes the walk slower crosses it.  Lower the limit as the
# walk comes nearer the goal.
set -euo pipefail

readonly GOAL_RATIO=1.5
readonly LIMIT_RATIO=${BENCH_LIMIT:-3.5}
check=no
build_dir=
for argument in "$@"; do
    case $argument in
    --check) check=yes ;;
    -*) echo "run-bench.sh: unknown option $argument" >&2; exit 2 ;;
    *) build_dir=$argument ;;
    esac
done
runs=${BENCH_RUNS:-5}
[[ $LIMIT_RATIO =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "run-bench.sh: BENCH_LIMIT is no ratio: $LIMIT_RATIO" >&2; exit 2; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build_dir=$(cd "${build_dir:-$here/../../build}" && pwd)
tubran=$build_dir/tubran
tree=$build_dir/bench-tree
floor=$build_dir/bench-floor

[[ -n ${EPOCHREALTIME:-} ]] || { echo "run-bench.sh: needs bash 5 or later" >&2; exit 2; }
[[ -x $tubran ]] || { echo "run-bench.sh: $tubran is missing; build the host first" >&2; exit 2; }
if [[ ! -d $tree ]]; then
    python3 "$here/make-bench-tree.py" "$tree"
fi
if [[ ! -x $floor || $here/floor.c -nt $floor ]]; then
    cc -O2 -o "$floor" "$here/floor.c"
fi
file_count=$(find "$tree" -type f | wc -l)

RunScanner() {
    "$tubran" --no-wait --drive "C=$tree" -- 'C:\' /NOMEM /NOWR < /dev/null > "${1:-/dev/null}"
}

RunFloor() {
    "$floor" "$tree" > "${1:-/dev/null}"
}

# Sets elapsed to the nanoseconds one run of the command takes; a failing
# run stops the bench.  The clock is the shell's own (bash 5): starting a
# date process for each reading would add a millisecond to every run.
elapsed=0
TimeOnce() {
    local started ended status=0
    started=${EPOCHREALTIME//[!0-9]/}
    "$@" || status=$?
    ended=${EPOCHREALTIME//[!0-9]/}
    if ((status != 0)); then
        echo "run-bench.sh: $* ended with exit code $status" >&2
        exit 1
    fi
    elapsed=$(((ended - started) * 1000))
}

MedianOf() {
    printf '%s\n' "$@" | sort -n | awk '{ value[NR] = $1 } END { print value[int((NR + 1) / 2)] }'
}

# The untimed warm-up runs fill the page cache; the scanner's one also
# proves it saw every file of the tree: its last line gives the total.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! RunScanner "$log"; then
    echo "run-bench.sh: tubran did not end with exit code 0" >&2
    exit 1
fi
last_line=$(grep -v '^$' "$log" | tail -n 1)
if [[ $last_line != *": $file_count file" ]]; then
    echo "run-bench.sh: tubran's last line does not report $file_count files: $last_line" >&2
    exit 1
fi
if ! RunFloor "$log" || [[ $(cat "$log") != "files $file_count "* ]]; then
    echo "run-bench.sh: the floor program did not see $file_count files: $(cat "$log")" >&2
    exit 1
fi

scanner_times=()
floor_times=()
for ((run = 0; run < runs; ++run)); do
    TimeOnce RunScanner
    scanner_times+=("$elapsed")
    TimeOnce RunFloor
    floor_times+=("$elapsed")
done
scanner_median=$(MedianOf "${scanner_times[@]}")
floor_median=$(MedianOf "${floor_times[@]}")

awk -v files="$file_count" -v runs="$runs" -v scanner="$scanner_median" -v floor="$floor_median" \
    -v goal="$GOAL_RATIO" -v limit="$LIMIT_RATIO" 'BEGIN {
    printf "bench tree: %d files, median of %d runs each\n", files, runs
    printf "tubran: %8.1f ms  %10.0f files/s\n", scanner / 1e6, files / (scanner / 1e9)
    printf "floor:  %8.1f ms  %10.0f files/s\n", floor / 1e6, files / (floor / 1e9)
    printf "ratio tubran/floor: %.2f (goal %.1f, limit of --check %.1f)\n", scanner / floor, goal, limit
    if (scanner / floor > goal) printf "over the goal: tubran takes %.2f times the floor, the goal is %.1f\n", scanner / floor, goal
}'
RatioOver() {
    awk -v scanner="$scanner_median" -v floor="$floor_median" -v bound="$1" 'BEGIN { exit !(scanner / floor > bound) }'
}
if [[ $check == yes ]] && RatioOver "$LIMIT_RATIO"; then
    echo "run-bench.sh: tubran is more than $LIMIT_RATIO times slower than the floor: the walk got slower" >&2
    exit 1
fi
