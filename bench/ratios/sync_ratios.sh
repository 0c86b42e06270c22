#!/usr/bin/env bash
# The locks and the pool against their peers (sync_bench): ROUNDS separate
# runs (default 11), each timing every variant of every group back to back,
# so the variants alternate from round to round. Prints, per variant, the
# median over the rounds of its time against the group's first variant (with
# the lowest and highest), and its median time; then the idle pool's
# processor time per second, from one run.
# Usage: bench/ratios/sync_ratios.sh BUILD_DIR [ROUNDS]
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [ROUNDS]" >&2; exit 2; }
exe="$1/bench/sync_bench"
rounds=${2:-11}
[ -x "$exe" ] || { echo "sync_ratios.sh: $exe not built" >&2; exit 1; }
echo "nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for r in $(seq "$rounds"); do
    "$exe" --benchmark_format=csv --benchmark_min_time=0.2 --benchmark_filter='^(Mutex|Pool\.(Sum|Empty))' \
        2>/dev/null >"$tmp/round$r.csv"
done

cat "$tmp"/round*.csv | awk -F, -v rounds="$rounds" "$(< "$(dirname "$0")/median.awk")"'
    /^"(Mutex|Pool)\./ {
        name = $1; gsub(/"/, "", name)
        if ($0 ~ /error/ || $3 == "") next
        split(name, part, "/")
        group = part[1]; variant = group "/" part[2]
        t = $3; unit = $5
        if (unit == "us") t *= 1e3; else if (unit == "ms") t *= 1e6; else if (unit == "s") t *= 1e9
        if (!(group in first)) first[group] = variant
        if (variant == first[group]) { base[group] = t }
        if (!(variant in seen)) { seen[variant] = 1; order[++rows] = variant; groupOf[variant] = group }
        k = ++count[variant]
        ratio[variant, k] = t / base[group]; took[variant, k] = t
    }
    END {
        printf "%-36s %9s %17s %14s %15s  (%d rounds)\n", "variant", "time", "lowest-highest", "median", "lowest-highest", rounds
        for (i = 1; i <= rows; i++) {
            v = order[i]; n = count[v]
            m = median(ratio, v, n); l = lo; h = hi
            tm = median(took, v, n)
            printf "%-36s %8.3fx %8.3f-%-8.3f %12.1fns %7.0f-%-7.0f\n", v, m, l, h, tm, lo, hi
        }
    }'
"$exe" --benchmark_filter='^Pool\.Idle' 2>/dev/null | grep -E 'Idle' || true
