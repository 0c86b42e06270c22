#!/usr/bin/env bash
# Runs every fuzz target for SECONDS seconds, all in parallel, and prints what
# each did: inputs executed, coverage reached, and whether anything was found.
#   fuzz/run.sh BUILD_DIR SECONDS [target ...]     (targets default to all *_fuzz)
# Each target keeps a growing corpus in BUILD_DIR/long-corpus/<target>, seeded
# from fuzz/corpus/<name>; logs go to BUILD_DIR/logs, crashing inputs to
# BUILD_DIR/artifacts. Exits non-zero when any target found a fault.
set -euo pipefail

build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS [target ...]}
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS [target ...]}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for t in "$build"/*_fuzz; do targets+=("$(basename "$t")"); done
fi

mkdir -p "$build/logs" "$build/artifacts"
pids=()
for t in "${targets[@]}"; do
    name=${t%_fuzz}
    mkdir -p "$build/long-corpus/$t"
    "$build/$t" -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$build/artifacts/$t-" "$build/long-corpus/$t" "$here/corpus/$name" \
        >"$build/logs/$t.log" 2>&1 &
    pids+=($!)
done

# One line at each tenth of the time (at least every 60 s) while the targets run.
echo "[fuzz $(date +%H:%M:%S)] ${#targets[@]} targets started, $seconds s each, in parallel"
started=$SECONDS
step=$(( seconds / 10 < 1 ? 1 : seconds / 10 > 60 ? 60 : seconds / 10 ))
next=$step
for (( ; ; )); do
    running=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=$((running + 1)); done
    (( running > 0 )) || break
    if (( SECONDS - started >= next )); then
        echo "[fuzz $(date +%H:%M:%S)] $((SECONDS - started)) of $seconds s, $running of ${#targets[@]} targets running"
        next=$((next + step))
    fi
    sleep 1
done

failed=0
printf '%-14s %14s %10s %8s %s\n' target executions exec/s cov result
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    log="$build/logs/$t.log"
    if wait "${pids[$i]}"; then result="nothing found"; else result="FOUND: see $log"; failed=1; fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    printf '%-14s %14s %10s %8s %s\n' "$t" "${runs:-?}" "${speed:-?}" "${cov:-?}" "$result"
done
exit $failed
