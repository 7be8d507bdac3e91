#!/bin/bash
# The stream loop on workers: the whole quarnel process on a large file with the
# page cache warm, natively and (when built) the 32-bit Windows build under Wine.
#
#   bench/tool_workers.sh [BUILD_DIR [MIB [WIN_BUILD_DIR]]]
#                         (defaults: build/release 1024 build/win32)
#
# Rows, each the median of ROUNDS rounds (default 5), every round running every
# row once in turn, so that a burst on a shared machine falls on all of them:
#   cat, file to file              the disk's pace, as a user would compare it
#   quarnel, file to file          the default worker count, and its share of cat's speed
#   quarnel -j N, to /dev/null     for N in WORKERS (default "1 2 4 8 12"): the
#                                  transform's pace, and its speed over -j 1
# then the same quarnel rows for quarnel.exe under Wine (its start-up included:
# the row "Wine start-up" is an empty input), and the peak resident memory of
# the default run (/usr/bin/time -v's maximum resident set size) on the large
# file and on a 1 MiB one. The output file is removed before every run: writing
# over a large file makes the kernel drop its old pages first. Nothing is
# pinned: the workers are the point.
set -euo pipefail

build=${1:-build/release}
mib=${2:-1024}
win_build=${3:-build/win32}
rounds=${ROUNDS:-5}
workers=${WORKERS:-1 2 4 8 12}
quarnel=$build/quarnel
for f in "$quarnel" /usr/bin/time; do
    [ -x "$f" ] || { echo "tool_workers: $f is missing (build first: cmake --workflow --preset bench)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-workers.XXXXXX")
wine_up=false
cleanup() {
    if $wine_up; then WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
head -c $((mib * 1048576)) /dev/urandom >"$work/plain"
head -c 1048576 "$work/plain" >"$work/small"
: >"$work/empty"
cat "$work/plain" >/dev/null  # the page cache warm

# Wine: a prefix of the Windows build's (made by its test run), its server kept
# up for the whole run so that each row pays only the program's own start.
wine=()
if [ -x "$(command -v wine || true)" ] && [ -f "$win_build/quarnel.exe" ]; then
    wine_prefix=$(cd "$win_build" && pwd)/wineprefix
    export WINEDEBUG=-all WINEARCH=win32 LC_ALL=C.UTF-8
    WINEPREFIX=$wine_prefix wineserver -p
    WINEPREFIX=$wine_prefix wine wineboot </dev/null >/dev/null 2>&1 || true
    wine_up=true
    wine=(env WINEPREFIX="$wine_prefix" wine "$win_build/quarnel.exe")
fi

# Rows: a label, then the command (a word "@OUT" is the output file, removed
# before each run).
labels=() commands=()
row() { labels+=("$1"); shift; commands+=("$*"); }
row "cat, file to file" cat "$work/plain" ">" @OUT
row "quarnel, file to file" "$quarnel" -p pw -f "$work/plain" -o @OUT
for n in $workers; do
    row "quarnel -j $n, to /dev/null" "$quarnel" -j "$n" -p pw -f "$work/plain" -o /dev/null
done
if [ ${#wine[@]} -gt 0 ]; then
    row "Wine start-up" "${wine[*]}" -p pw -f "Z:$work/empty" -o /dev/null
    row "quarnel.exe, file to file" "${wine[*]}" -p pw -f "Z:$work/plain" -o "Z:@OUT"
    for n in $workers; do
        row "quarnel.exe -j $n, to NUL" "${wine[*]}" -j "$n" -p pw -f "Z:$work/plain" -o NUL
    done
fi

# One run: seconds of wall time.
run_once() {
    local command=${1//@OUT/$work/out} start end
    rm -f "$work/out"
    start=$(date +%s%N)
    eval "$command" </dev/null >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

for r in $(seq "$rounds"); do
    for i in "${!commands[@]}"; do
        run_once "${commands[$i]}" >>"$work/times.$i"
    done
done

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
medians=()
for i in "${!commands[@]}"; do medians+=("$(median "$work/times.$i")"); done

echo "quarnel on a $mib MiB file, page cache warm, median of $rounds interleaved rounds ($(nproc) processors online)"
bytes=$((mib * 1048576))
for i in "${!commands[@]}"; do
    label=${labels[$i]}
    s=${medians[$i]}
    note=""
    case $label in
        "quarnel, file to file") note=$(awk -v a="${medians[0]}" -v b="$s" 'BEGIN { printf "%.2fx cat", a / b }') ;;
        "quarnel -j "*) note=$(awk -v a="${medians[2]}" -v b="$s" 'BEGIN { printf "%.2fx -j 1", a / b }') ;;
        "quarnel.exe, file to file") note=$(awk -v a="${medians[0]}" -v b="$s" 'BEGIN { printf "%.2fx cat", a / b }') ;;
        "quarnel.exe -j "*)
            first=$(( ${#labels[@]} - $(wc -w <<<"$workers") ))
            note=$(awk -v a="${medians[$first]}" -v b="$s" 'BEGIN { printf "%.2fx -j 1", a / b }') ;;
    esac
    if [ "$label" = "Wine start-up" ]; then
        printf '%-30s %7.3f s\n' "$label" "$s"
    else
        awk -v l="$label" -v s="$s" -v b="$bytes" -v n="$note" \
            'BEGIN { printf "%-30s %7.3f s %6.0f MB/s  %s\n", l, s, b / s / 1e6, n }'
    fi
done

peak() {  # input -> peak resident KiB of the default run, file to file
    rm -f "$work/out"
    /usr/bin/time -v "$quarnel" -p pw -f "$1" -o "$work/out" 2>&1 >/dev/null |
        awk -F': ' '/Maximum resident set size/ { print $2 }'
}
echo "peak memory, default workers, file to file: $(peak "$work/plain") KiB for $mib MiB, $(peak "$work/small") KiB for 1 MiB"
