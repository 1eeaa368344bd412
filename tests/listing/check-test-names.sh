#!/bin/bash
# The test cases ctest lists are named by what they check, the same in every
# listing: no case carries its parameter's value (gtest prints a record
# without a PrintTo as its bytes, pointers included, which change from one
# build to the next), and two listings of the same build agree.
set -u
build="$1"
first=$(cd "$build" && ctest -N) || { echo "ctest -N failed in $build"; exit 1; }
second=$(cd "$build" && ctest -N)
status=0
if [ "$first" != "$second" ]; then
  echo "two listings of the same build differ:"
  diff <(echo "$first") <(echo "$second")
  status=1
fi
valued=$(echo "$first" | grep -E 'GetParam\(\)|byte object' || true)
if [ -n "$valued" ]; then
  echo "cases named with their parameter's value:"
  echo "$valued"
  status=1
fi
cases=$(echo "$first" | grep -c '^ *Test *#')
[ "$status" -eq 0 ] && echo "$cases cases, each named by what it checks"
exit "$status"
