#!/usr/bin/env bash
# Runs every benchmark of a Release build: each Google Benchmark executable
# BUILD_DIR/bench/*_bench (BENCH_REPETITIONS repetitions, default 5, medians
# reported), then time_ratios.sh, day3_speed.sh and os_ratios (the writer,
# listing and replace against their peers). After the Google Benchmark runs
# it prints the ratios between variants: a benchmark named
# Group/Variant[/Arg] is compared with the first Variant of its Group at the
# same Arg (median real times). Then the load benches (bench/load/echo_load.sh,
# echo_scale.sh, http_wrk.sh), and last the report: every figure they record
# goes to BUILD_DIR/bench-report/figures.tsv, and bench/report.sh writes
# BUILD_DIR/bench-report/report.md and its plots. Each step says what it runs
# and how far along the run is, in one line.
# BENCH_LOAD=0 skips the load benches.
# Usage: bench/run.sh BUILD_DIR
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/record.sh"
reportDir=$build/bench-report
rm -rf "$reportDir"
mkdir -p "$reportDir"
export BENCH_RECORD=$reportDir/figures.tsv
: > "$BENCH_RECORD"
repetitions=${BENCH_REPETITIONS:-5}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
found=0
micro=("$build"/bench/*_bench)
for index in "${!micro[@]}"; do
    exe=${micro[$index]}
    [ -x "$exe" ] || continue
    found=1
    name=$(basename "$exe")
    bench_step "micro-benchmark $((index + 1)) of ${#micro[@]}: $name ($repetitions repetitions)"
    # JSON, not CSV: the CSV writer aborts when the benchmarks of a program report different counters.
    "$exe" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
        --benchmark_out="$tmp/$name.json" --benchmark_out_format=json || status=1
done
[ "$found" -eq 1 ] || { echo "run.sh: no benchmark executables in $build/bench" >&2; exit 1; }

echo "== ratios (median real time against the first variant of each group)"
# Each result as a line "NAME",ITERATIONS,REAL_TIME,CPU_TIME,UNIT for the comparison below.
python3 -c '
import json, sys
for path in sys.argv[1:]:
    try:
        runs = json.load(open(path))["benchmarks"]
    except (OSError, ValueError, KeyError):
        continue  # a program that stopped before writing its results
    for b in runs:
        if "real_time" in b:
            print("\"%s\",%s,%s,%s,%s" % (b["name"], b.get("iterations", 0), b["real_time"], b["cpu_time"], b["time_unit"]))
' "$tmp"/*.json | awk -F, -v reps="$repetitions" '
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

bench_step "ratios 1 of 3: time_ratios (unixTimeFromTimestamp against timegm)"
"$here/ratios/time_ratios.sh" "$build" || status=1

bench_step "ratios 2 of 3: day3_speed"
"$here/ratios/day3_speed.sh" "$build" || status=1

bench_step "ratios 3 of 3: os_ratios"
"$build/bench/os_ratios" || status=1

if [[ ${BENCH_LOAD:-1} != 0 ]]; then
    loads=(echo_load.sh echo_scale.sh http_wrk.sh)
    for index in "${!loads[@]}"; do
        bench_step "load bench $((index + 1)) of ${#loads[@]}: ${loads[$index]}"
        "$here/load/${loads[$index]}" "$build" || status=1
    done
fi

bench_step "report"
"$here/report.sh" "$BENCH_RECORD" "$reportDir" || status=1
exit "$status"
