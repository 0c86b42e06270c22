#!/usr/bin/env bash
# strPrintf and {fmt}'s format_to against snprintf over the format table of
# format_bench: ROUNDS separate runs (default 11), each pinned to one CPU and
# timing the variants of every row back to back; prints, per row, the median
# of the rounds' ratios (time / snprintf's time) with their lowest and
# highest, and the median nanoseconds of each. Targets: int-dash-string at
# most 0.35x, mixed at most 0.5x.
# Usage: bench/ratios/format_ratios.sh BUILD_DIR [ROUNDS] [CPU]
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [ROUNDS] [CPU]" >&2; exit 2; }
exe="$1/bench/format_bench"
rounds=${2:-11}
cpu=${3:-2}
[ -x "$exe" ] || { echo "format_ratios.sh: $exe not built" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for r in $(seq "$rounds"); do
    taskset -c "$cpu" "$exe" --benchmark_format=csv --benchmark_min_time=0.2 2>/dev/null >"$tmp/round$r.csv"
done

cat "$tmp"/round*.csv | awk -F, -v rounds="$rounds" "$(< "$(dirname "$0")/median.awk")"'
    /^"Format\./ {
        name = $1; gsub(/"/, "", name)
        split(name, part, "/")
        row = part[1]; sub(/^Format\./, "", row)
        variant = part[2]
        t = $3; unit = $5
        if (unit == "us") t *= 1e3; else if (unit == "ms") t *= 1e6
        if (variant == "snprintf") { peer[row] = t; k = ++count[row]; theirs[row, k] = t; next }
        if (!(row in seen)) { seen[row] = 1; order[++rows] = row }
        k = count[row]
        ratio[row "/" variant, k] = t / peer[row]; ns[row "/" variant, k] = t
    }
    END {
        printf "%-16s %-24s %-24s %10s %10s %10s  (%d rounds; ratios over snprintf, median and lowest-highest)\n", \
            "row", "strPrintf", "{fmt} format_to", "strPrintf", "fmt", "snprintf", rounds
        for (i = 1; i <= rows; i++) {
            row = order[i]; n = count[row]
            m1 = median(ratio, row "/strPrintf", n); l1 = lo; h1 = hi
            m2 = median(ratio, row "/fmt", n); l2 = lo; h2 = hi
            printf "%-16s %6.2fx (%5.2f-%5.2f)     %6.2fx (%5.2f-%5.2f)     %8.1fns %8.1fns %8.1fns\n", row, \
                m1, l1, h1, m2, l2, h2, median(ns, row "/strPrintf", n), median(ns, row "/fmt", n), median(theirs, row, n)
        }
    }'
