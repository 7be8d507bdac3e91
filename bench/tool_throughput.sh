#!/bin/bash
# Times the whole quarnel process on a large generated file against the buffer
# routine's in-memory rate, and reports the tool's peak memory; then what the
# progress line costs: the same run with standard error a terminal against
# standard error a file.
#
#   bench/tool_throughput.sh [BUILD_DIR [MIB]]      (defaults: build/release 256)
#
# Each figure is the best of RUNS runs (default 9), with the tool and the
# in-memory benchmark pinned to the same CPU (BENCH_CPU, default 1), so that
# both are measured on one core. The output file is removed before every run:
# overwriting a large file makes the kernel drop its old pages first.
#
# The progress rows need script(1) (util-linux), which gives the run a
# pseudo-terminal; both rows run under it, so its cost is in both. With
# standard error a terminal the tool reads the clock once per chunk, and draws
# the line once the run has gone on for a second: give MIB 1024 or more to
# have it drawn too.
set -euo pipefail

build=${1:-build/release}
mib=${2:-256}
runs=${RUNS:-9}
cpu=${BENCH_CPU:-1}
quarnel=$build/quarnel
bench=$build/bench/bench_cipher
for f in "$quarnel" "$bench" /usr/bin/time; do
    [ -x "$f" ] || { echo "tool_throughput: $f is missing (build first: cmake --workflow --preset bench)" >&2; exit 1; }
done
pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "$cpu"); fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quarnel-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
bytes=$((mib * 1048576))
head -c "$bytes" /dev/urandom >"$work/plain"

# The buffer routine at the tool's chunk size (64 KiB), median of repetitions.
"${pin[@]}" "$bench" --benchmark_filter='^BM_cipher_data/65536/' --benchmark_repetitions="$runs" \
    --benchmark_report_aggregates_only=true --benchmark_out="$work/mem.json" \
    --benchmark_out_format=json >/dev/null 2>&1
memory_rate() {  # direction (1 = encipher, 0 = decipher) -> bytes per second
    awk -v want="\"BM_cipher_data/65536/encrypt:$1_median\"," '
        $1 == "\"name\":" { name = $2 }
        $1 == "\"bytes_per_second\":" && name == want { sub(",", "", $2); print $2 }
    ' "$work/mem.json"
}

# Best wall time of `runs` runs of quarnel with the given arguments; prints
# "seconds peak_kib" (peak: resident set size, the largest of the runs).
time_tool() {
    local best="" peak=0 start end t rss
    for _ in $(seq "$runs"); do
        rm -f "$work/out"
        start=$(date +%s%N)
        /usr/bin/time -f %M -o "$work/rss" "${pin[@]}" "$quarnel" "$@"
        end=$(date +%s%N)
        t=$((end - start))
        rss=$(tail -n 1 "$work/rss")
        if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
        if [ "$rss" -gt "$peak" ]; then peak=$rss; fi
    done
    awk -v ns="$best" -v kib="$peak" 'BEGIN { printf "%.4f %d\n", ns / 1e9, kib }'
}

report() {  # label direction seconds peak_kib
    awk -v label="$1" -v rate="$(memory_rate "$2")" -v s="$3" -v kib="$4" -v bytes="$bytes" '
        BEGIN {
            tool = bytes / s
            printf "%-28s %7.3f s %6.0f MB/s  in memory %4.0f MB/s  ratio %3.0f%%  peak %5d KiB\n",
                   label, s, tool / 1e6, rate / 1e6, 100 * tool / rate, kib
        }'
}

echo "quarnel on a $mib MiB file (best of $runs runs), against Blowfish_cipher_data on 64 KiB in memory"
read -r s_enc k_enc < <(time_tool -p "benchmark password" -f "$work/plain" -o "$work/out")
mv "$work/out" "$work/cipher"
read -r s_dec k_dec < <(time_tool -d -p "benchmark password" -f "$work/cipher" -o "$work/out")
cmp -s "$work/plain" "$work/out" || { echo "tool_throughput: round trip differs" >&2; exit 1; }
read -r s_null k_null < <(time_tool -p "benchmark password" -f "$work/plain" -o /dev/null)

# Best wall time of `runs` runs of quarnel under script(1), with standard
# error on its terminal or, given "file", in a file; prints seconds.
time_under_terminal() {
    local err=$1 best="" start end t command
    shift
    command=$(printf '%q ' "${pin[@]}" "$quarnel" "$@")
    [ "$err" = file ] && command="$command 2>$(printf '%q' "$work/err")"
    for _ in $(seq "$runs"); do
        start=$(date +%s%N)
        script -qec "$command" /dev/null </dev/null >"$work/screen.$err"
        end=$(date +%s%N)
        t=$((end - start))
        if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    done
    awk -v ns="$best" 'BEGIN { printf "%.4f\n", ns / 1e9 }'
}

report "encipher, file to file" 1 "$s_enc" "$k_enc"
report "decipher, file to file" 0 "$s_dec" "$k_dec"
report "encipher, file to /dev/null" 1 "$s_null" "$k_null"

if command -v script >/dev/null; then
    # Alternated, so that a burst on the machine falls on both.
    s_tty="" s_file=""
    for _ in 1 2 3; do
        t=$(time_under_terminal tty -p "benchmark password" -f "$work/plain" -o /dev/null)
        if [ -z "$s_tty" ] || awk -v a="$t" -v b="$s_tty" 'BEGIN { exit !(a < b) }'; then s_tty=$t; fi
        t=$(time_under_terminal file -p "benchmark password" -f "$work/plain" -o /dev/null)
        if [ -z "$s_file" ] || awk -v a="$t" -v b="$s_file" 'BEGIN { exit !(a < b) }'; then s_file=$t; fi
    done
    drawn="the line not drawn: under a second"
    if grep -q '/s' "$work/screen.tty"; then drawn="the line drawn"; fi
    echo "progress: encipher, file to /dev/null, under script(1), best of 3 x $runs alternated"
    awk -v tty="$s_tty" -v file="$s_file" -v bytes="$bytes" -v drawn="$drawn" '
        BEGIN {
            printf "%-28s %7.3f s %6.0f MB/s  (%s)\n", "stderr a terminal", tty, bytes / tty / 1e6, drawn
            printf "%-28s %7.3f s %6.0f MB/s  terminal/file %.3f\n", "stderr a file", file, bytes / file / 1e6, tty / file
        }'
else
    echo "tool_throughput: no script(1) (util-linux): progress rows skipped"
fi
