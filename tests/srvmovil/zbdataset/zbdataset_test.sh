#!/usr/bin/env bash
# usage: zbdataset_test.sh ZBDATASET FIXTURES_DIR WORK_DIR
set -euo pipefail
tool=$1
fixtures=${ZB_FIREDAC_FIXTURES:-$2}
work=$3
if [ ! -d "$fixtures" ]; then
  echo "fixtures folder $fixtures absent: skipped"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
count=0
for f in "$fixtures"/*.fds; do
  name=$(basename "$f" .fds)
  "$tool" reencode "$f" "$work/$name.fds"
  # Bytes 6 and 7 are header padding, which readers ignore.
  cmp <(head -c 6 "$f"; tail -c +9 "$f") <(head -c 6 "$work/$name.fds"; tail -c +9 "$work/$name.fds") \
    || { echo "$name: re-encoded bytes differ"; exit 1; }
  "$tool" decode "$f" >"$work/$name.json"
  "$tool" encode "$work/$name.json" "$work/$name.again.fds" --stream
  "$tool" decode "$work/$name.again.fds" >"$work/$name.again.json"
  cmp "$work/$name.json" "$work/$name.again.json" || { echo "$name: decode/encode/decode differs"; exit 1; }
  count=$((count + 1))
done
# Garbage is an error on stderr with a non-zero status, never a crash.
printf 'not a data set' >"$work/bad"
if "$tool" decode "$work/bad" >/dev/null 2>"$work/bad.err"; then
  echo "garbage was accepted"
  exit 1
fi
[ -s "$work/bad.err" ] || { echo "no error message for garbage"; exit 1; }
echo "$count samples checked"
