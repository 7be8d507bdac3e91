#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz_* target for a fixed time (default
# 30 s each, all at once; FUZZ_SECONDS overrides). Each starts from its seeds in
# fuzz/corpus/<target>/ and keeps what it finds under build/fuzz/, never in the
# source tree. Fails if any target crashes, leaks, times out or fails a check;
# the input that did it is saved as build/fuzz/artifacts/<target>-crash-...
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=build/fuzz
mkdir -p "$out/artifacts"
targets=()
for exe in "$out"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  [ -d "fuzz/corpus/$name" ] || { echo "fuzz: no seed corpus fuzz/corpus/$name" >&2; exit 1; }
  targets+=("$name")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets built" >&2; exit 1; }

pids=()
for name in "${targets[@]}"; do
  mkdir -p "$out/corpus/$name"
  "$out/fuzz/$name" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$name-" "$out/corpus/$name" "fuzz/corpus/$name" \
    >"$out/$name.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  name=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log")
    echo "$name: ${runs:-?} runs in ${seconds} s, no failure"
  else
    echo "$name: FAILED (log: $out/$name.log)"
    grep -E 'check failed|ERROR|SUMMARY|runtime error|artifact_prefix' "$out/$name.log" | head -20 || true
    failed=1
  fi
done
exit $failed
