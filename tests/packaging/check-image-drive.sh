#!/usr/bin/env bash
# An installed tubran finds its readers of disk images: it walks a floppy
# image made here (mformat, mcopy) as drive A: and counts the file on it.
# Usage: check-image-drive.sh INSTALLED_TUBRAN SCRATCH_FOLDER
set -euo pipefail
tubran=${1:?installed tubran}
scratch=${2:?scratch folder}
command -v mformat >/dev/null || { echo "image drive: mformat is missing, not checked"; exit 0; }
image=$scratch/check.ima
rm -f "$image"
mformat -C -f 1440 -i "$image" ::
printf 'plain text\r\n' > "$scratch/README.TXT"
mcopy -i "$image" "$scratch/README.TXT" ::
last=$("$tubran" --no-wait --floppy "A=$image" -- 'A:\' /NOMEM /NOWR < /dev/null | grep -av '^$' | tail -n 1)
case "$last" in
  *": 1 file") echo "image drive: the installed program read $image" ;;
  *) echo "image drive: the installed program did not walk the image: $last"; exit 1 ;;
esac
