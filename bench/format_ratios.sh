#!/usr/bin/env bash
# strPrintf against snprintf over the format table of format_bench: ROUNDS
# separate runs (default 11), each pinned to one CPU and timing both variants
# of every row back to back; prints, per row, the median of the rounds' ratios
# (strPrintf time / snprintf time) with their lowest and highest, and the
# median nanoseconds of each.
# Usage: bench/format_ratios.sh BUILD_DIR [ROUNDS] [CPU]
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

cat "$tmp"/round*.csv | awk -F, -v rounds="$rounds" '
    /^"Format\./ {
        name = $1; gsub(/"/, "", name)
        split(name, part, "/")
        row = part[1]; sub(/^Format\./, "", row)
        t = $3; unit = $5
        if (unit == "us") t *= 1e3; else if (unit == "ms") t *= 1e6
        if (part[2] == "snprintf") { peer[row] = t; next }
        if (!(row in seen)) { seen[row] = 1; order[++rows] = row }
        k = ++count[row]
        ratio[row, k] = t / peer[row]; mine[row, k] = t; theirs[row, k] = peer[row]
    }
    function median(a, row, n,    i, j, v, tmp) {
        for (i = 1; i <= n; i++) v[i] = a[row, i]
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j-1] > v[j]; j--) { tmp = v[j]; v[j] = v[j-1]; v[j-1] = tmp }
        lo = v[1]; hi = v[n]
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END {
        printf "%-18s %8s %15s %12s %12s  (%d rounds)\n", "row", "ratio", "lowest-highest", "strPrintf", "snprintf", rounds
        for (i = 1; i <= rows; i++) {
            row = order[i]; n = count[row]
            m = median(ratio, row, n); l = lo; h = hi
            printf "%-18s %7.2fx %7.2f-%-7.2f %10.1fns %10.1fns\n", row, m, l, h, median(mine, row, n), median(theirs, row, n)
        }
    }'
