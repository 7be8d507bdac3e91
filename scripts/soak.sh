#!/usr/bin/env bash
# Soak run (not part of the tests): streams SOAK_GIB GiB (default 8) of random
# bytes through `quarnel | quarnel -d` and compares a running SHA-256 of the
# source with one of the result; nothing is stored on disk. Reports the time
# taken and the peak resident memory of each quarnel process.
#   scripts/soak.sh [path/to/quarnel]     (default build/release/quarnel)
set -euo pipefail
cd "$(dirname "$0")/.."

quarnel=${1:-build/release/quarnel}
gib=${SOAK_GIB:-8}
bytes=$((gib * 1024 * 1024 * 1024))  # a whole number of blocks: no padding comes back
password="soak $(date +%s)"
[ -x "$quarnel" ] || { echo "soak: no $quarnel; build it first (cmake --workflow --preset test)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "soak: needs /usr/bin/time (Debian: apt-get install time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/source"
sha256sum <"$work/source" >"$work/source.sha" &
hasher=$!

start=$(date +%s)
head -c "$bytes" /dev/urandom | tee "$work/source" |
  /usr/bin/time -f %M -o "$work/enc.rss" "$quarnel" -p "$password" |
  /usr/bin/time -f %M -o "$work/dec.rss" "$quarnel" -d -p "$password" |
  sha256sum >"$work/result.sha"
wait "$hasher"
seconds=$(( $(date +%s) - start ))

src=$(cut -d' ' -f1 "$work/source.sha")
out=$(cut -d' ' -f1 "$work/result.sha")
echo "streamed $gib GiB ($bytes bytes) through quarnel | quarnel -d in ${seconds} s" \
     "($(( bytes / 1048576 / (seconds > 0 ? seconds : 1) )) MiB/s)"
echo "peak resident memory: quarnel $(cat "$work/enc.rss") KiB, quarnel -d $(cat "$work/dec.rss") KiB"
echo "source sha256 $src"
echo "result sha256 $out"
if [ "$src" = "$out" ]; then
  echo "soak OK: the round trip reproduced every byte"
else
  echo "soak FAILED: the round trip differs from the source" >&2
  exit 1
fi
