#!/bin/bash
# The host build's floors include only downwards: the containers know no
# drive and no DOS layer, the drives know no DOS layer, and no file below
# the DOS layer reaches for HostDos or the command line.  A drive that
# called back into the DOS layer would tie the two together again.
set -euo pipefail
root=${1:?source directory}
cd "$root"

fail=0
forbid() {
  local floor=$1 pattern=$2 what=$3
  local found
  found=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($pattern)" "$floor" || true)
  if [ -n "$found" ]; then
    echo "$found" | sed "s|^|$what: |"
    fail=1
  fi
}

forbid platform/host/containers 'platform/host/drives/|platform/host/HostDos|platform/host/HostOptions' \
  'containers include an upper floor'
forbid platform/host/drives 'platform/host/HostDos|platform/host/HostOptions' 'drives include the DOS layer'
exit $fail
