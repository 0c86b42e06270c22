#!/usr/bin/env bash
# examples/echo_server --threads N against N processes of the plain C epoll
# echo server sharing the port (SO_REUSEPORT), in the same run, on loopback.
#
#   bench/load/echo_scale.sh BUILD_DIR        (a release build with examples and bench)
#
# N = 1, 2, 4, 8 (THREADS_LIST to change); scenarios 1,000 connections x 100
# round trips and 100 x 1,000, of 64 B, every round trip verified by
# echo_load_client. RUNS (default 11) runs per server and scenario, alternating
# which goes first; medians with the spread (lowest-highest), of the round
# trips per second and of each run's 99th percentile latency. The servers run
# on CPUs 0 to N-1 and the client, with CLIENT_THREADS threads (default 7), on
# the CPUs from 8 up; "client busy" is the client's CPU time over its threads x
# the run's time, so a figure well below 1 shows that the client was not the
# limit. Targets: ours / baseline >= 0.9 at every N, and at 8 loops >= 5 times
# the round trips per second of 1 loop.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../record.sh"

BUILD=${1:?usage: bench/load/echo_scale.sh BUILD_DIR}
RUNS=${RUNS:-11}
THREADS_LIST=${THREADS_LIST:-"1 2 4 8"}
CLIENT_THREADS=${CLIENT_THREADS:-7}
OURS=$BUILD/examples/echo_server
BASELINE=$BUILD/bench/epoll_echo_baseline
CLIENT=$BUILD/bench/echo_load_client
bench_require echo_scale.sh "$OURS" "$BASELINE" "$CLIENT"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
cpus=$(nproc)
if (( cpus < 9 )); then
    echo "echo_scale.sh: needs 9 CPUs or more (8 for the servers, the rest for the client), this machine has $cpus" >&2
    exit 2
fi
client_cpus=(taskset -c 8-$((cpus - 1)))

bench_start_work

# Starts "$@" and waits for its listening line; sets PORT.
start() {
    local out=$work/out.$RANDOM
    "$@" > "$out" &
    pids+=($!)
    PORT=$(bench_wait_port "$out")
    [[ -n $PORT ]] && return 0
    echo "echo_scale.sh: $* did not start" >&2
    exit 1
}

stop_all() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        wait "$pid" || { echo "echo_scale.sh: a server exited with status $?" >&2; failed=1; }
    done
    pids=()
}

failed=0
# One client run against port $2; appends "RTPS BUSY P99_US" to file $1.
load() {
    local file=$1 port=$2 line
    shift 2
    if ! line=$("${client_cpus[@]}" "$CLIENT" "$port" "$@" "$CLIENT_THREADS"); then
        echo "echo_scale.sh: a load run failed: $line" >&2
        failed=1
    fi
    awk '{
        for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
        printf "%d %.2f %d\n", v["round_trips_per_second"], v["client_cpu_seconds"] / (v["seconds"] * v["threads"]),
               v["p99_us"]
    }' <<< "$line" >> "$file"
}

stat() {
    sort -n -k"$2" "$1" | awk -v k="$2" '{ v[NR] = $k } END { printf "%s %s-%s", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'
}

scenarios=("1000 100 64" "100 1000 64")
names=("1,000 x 100" "100 x 1,000")
printf '%-3s %-12s %20s %20s %6s %8s %9s %9s %12s %12s\n' N scenario "ours rt/s" "baseline rt/s" ratio "vs N=1" \
    "ours p99" "base p99" "client busy" "(baseline)"
declare -A first one one_spread
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
for n in $THREADS_LIST; do
    bench_step "echo_scale: $n loop(s) against $n baseline process(es), $RUNS runs per scenario"
    server_cpus=(taskset -c 0-$((n - 1)))
    start "${server_cpus[@]}" "$OURS" 0 10000 --threads "$n" --idle-timeout 0
    ours_port=$PORT
    start "${server_cpus[@]}" "$BASELINE" 0 --reuse-port
    base_port=$PORT
    for ((i = 1; i < n; i++)); do start "${server_cpus[@]}" "$BASELINE" "$base_port" --reuse-port; done
    for index in "${!scenarios[@]}"; do
        for run in $(seq "$RUNS"); do
            if (( run % 2 )); then
                load "$work/ours-$n-$index" "$ours_port" ${scenarios[$index]}
                load "$work/base-$n-$index" "$base_port" ${scenarios[$index]}
            else
                load "$work/base-$n-$index" "$base_port" ${scenarios[$index]}
                load "$work/ours-$n-$index" "$ours_port" ${scenarios[$index]}
            fi
        done
        read -r ours ours_spread <<< "$(stat "$work/ours-$n-$index" 1)"
        read -r base base_spread <<< "$(stat "$work/base-$n-$index" 1)"
        read -r busy _ <<< "$(stat "$work/ours-$n-$index" 2)"
        read -r base_busy _ <<< "$(stat "$work/base-$n-$index" 2)"
        read -r ours_p99 ours_p99_spread <<< "$(stat "$work/ours-$n-$index" 3)"
        read -r base_p99 base_p99_spread <<< "$(stat "$work/base-$n-$index" 3)"
        [[ -z ${first[$index]:-} ]] && first[$index]=$ours
        bench_record point "echo round trips per second (${names[$index]} of 64 B), by loops" ours "$n" "$ours" \
            "${ours_spread%-*}" "${ours_spread#*-}"
        bench_record point "echo round trips per second (${names[$index]} of 64 B), by loops" baseline "$n" "$base" \
            "${base_spread%-*}" "${base_spread#*-}"
        bench_record point "echo p99 latency (us, ${names[$index]} of 64 B), by loops" ours "$n" "$ours_p99" \
            "${ours_p99_spread%-*}" "${ours_p99_spread#*-}"
        bench_record point "echo p99 latency (us, ${names[$index]} of 64 B), by loops" baseline "$n" "$base_p99" \
            "${base_p99_spread%-*}" "${base_p99_spread#*-}"
        bench_record ratio "echo_server --threads $n round trips, ${names[$index]} of 64 B" "$n baseline process(es)" \
            "$(ratio "$ours" "$base")" "$(ratio "${ours_spread%-*}" "${base_spread#*-}")" \
            "$(ratio "${ours_spread#*-}" "${base_spread%-*}")" ">= 0.9"
        if (( n == 1 )); then
            one[$index]=$ours
            one_spread[$index]=$ours_spread
        elif (( n == 8 )) && [[ -n ${one[$index]:-} ]]; then
            bench_record ratio "echo_server 8 loops over 1 loop, ${names[$index]} of 64 B" "itself, 1 loop" \
                "$(ratio "$ours" "${one[$index]}")" "$(ratio "${ours_spread%-*}" "${one_spread[$index]#*-}")" \
                "$(ratio "${ours_spread#*-}" "${one_spread[$index]%-*}")" ">= 5"
        fi
        printf '%-3s %-12s %8s (%11s) %8s (%11s) %6s %8s %7sus %7sus %12s %12s\n' "$n" "${names[$index]}" "$ours" \
            "$ours_spread" "$base" "$base_spread" "$(ratio "$ours" "$base")" "$(ratio "$ours" "${first[$index]}")" \
            "$ours_p99" "$base_p99" "$busy" "$base_busy"
    done
    stop_all
done
conditions="servers on CPUs 0 to N-1, client with $CLIENT_THREADS threads on CPUs 8-$((cpus - 1))"
echo "runs per figure: $RUNS (median, lowest-highest); $conditions"
bench_record note "echo_scale.sh: load average $load_at_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end;" \
    "$conditions, $RUNS runs"
if (( failed )); then
    echo "FAILED: some round trips were lost, cut short or came back different"
    exit 1
fi
echo "every round trip verified"
