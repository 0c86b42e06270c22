#!/usr/bin/env bash
# Runs every benchmark of a Release build: each Google Benchmark executable
# BUILD_DIR/bench/*_bench (BENCH_REPETITIONS repetitions, default 5, medians
# reported), then time_ratios.sh and day3_speed.sh. After the Google Benchmark runs it prints the
# ratios between variants: a benchmark named Group/Variant[/Arg] is compared
# with the first Variant of its Group at the same Arg (median real times).
# Usage: bench/run.sh BUILD_DIR
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repetitions=${BENCH_REPETITIONS:-5}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
found=0
for exe in "$build"/bench/*_bench; do
    [ -x "$exe" ] || continue
    found=1
    name=$(basename "$exe")
    echo "== $name"
    "$exe" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
        --benchmark_out="$tmp/$name.csv" --benchmark_out_format=csv || status=1
done
[ "$found" -eq 1 ] || { echo "run.sh: no benchmark executables in $build/bench" >&2; exit 1; }

echo "== ratios (median real time against the first variant of each group)"
cat "$tmp"/*.csv | awk -F, -v reps="$repetitions" '
    /^"/ {
        name = $1; gsub(/"/, "", name)
        if (reps > 1) { if (name !~ /_median$/) next; sub(/_median$/, "", name) }
        t = $3; unit = $5
        if (unit == "us") t *= 1e3; else if (unit == "ms") t *= 1e6; else if (unit == "s") t *= 1e9
        n = split(name, part, "/")
        if (n < 2) next
        key = part[1]; for (i = 3; i <= n; i++) key = key "/" part[i]
        if (!(key in base)) { base[key] = t; baseName[key] = name; next }
        printf "  %-45s %8.2fx the time of %s\n", name, t / base[key], baseName[key]
    }'

echo "== time_ratios (unixTimeFromTimestamp against timegm)"
"$here/time_ratios.sh" "$build" || status=1

echo "== day3_speed"
"$here/day3_speed.sh" "$build" || status=1
exit "$status"
