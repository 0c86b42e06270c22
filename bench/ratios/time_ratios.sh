#!/usr/bin/env bash
# unixTimeFromTimestamp against timegm (bench/micro/time_bench.cpp): ROUNDS separate
# runs (default 11), each timing the peer and the library back to back on one
# thread and then on 8 (the 8-thread rows exist only where nproc > 8). Prints
# the median of the rounds' throughput ratios with their lowest and highest:
#   speed-up on one thread     unixTimeFromTimestamp / timegm, 1 thread
#   8 threads over 1 (library) unixTimeFromTimestamp on 8 threads / on 1
#   8 threads over 1 (timegm)  the same for timegm, which takes a lock
# and the median conversions per second of each row.
# Usage: bench/ratios/time_ratios.sh BUILD_DIR [ROUNDS]
set -euo pipefail

[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [ROUNDS]" >&2; exit 2; }
exe="$1/bench/time_bench"
rounds=${2:-11}
[ -x "$exe" ] || { echo "time_ratios.sh: $exe not built" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for r in $(seq "$rounds"); do
    "$exe" --benchmark_format=csv --benchmark_min_time=0.3 2>/dev/null >"$tmp/round$r.csv"
done

echo "nproc $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg), $rounds rounds"
# CSV columns: name, iterations, real_time, cpu_time, time_unit, bytes_per_second, items_per_second, ...
cat "$tmp"/round*.csv | awk -F, -v rounds="$rounds" "$(< "$(dirname "$0")/median.awk")"'
    /^"CalendarToUnix\// {
        name = $1; gsub(/"/, "", name)
        split(name, part, "/")
        threads = name; sub(/.*threads:/, "", threads)
        key = part[2] "/" threads
        rate[key, ++count[key]] = $7
    }
    function ratio(label, top, bottom,    i, n, m) {
        n = count[top]
        if (n == 0 || count[bottom] != n) { printf "%-28s not measured (no %s rows)\n", label, top; return }
        for (i = 1; i <= n; i++) values["r", i] = rate[top, i] / rate[bottom, i]
        m = median(values, "r", n)
        printf "%-28s %7.2fx  (lowest %.2fx, highest %.2fx)\n", label, m, lo, hi
    }
    END {
        ratio("speed-up on one thread", "unixTimeFromTimestamp/1", "timegm/1")
        ratio("8 threads over 1 (library)", "unixTimeFromTimestamp/8", "unixTimeFromTimestamp/1")
        ratio("8 threads over 1 (timegm)", "timegm/8", "timegm/1")
        for (key in count) {
            n = count[key]
            for (i = 1; i <= n; i++) values[key, i] = rate[key, i]
            m = median(values, key, n)
            printf "  %-30s %8.1f M conversions/s  (%.1f-%.1f)\n", key, m / 1e6, lo / 1e6, hi / 1e6
        }
    }'
