#!/usr/bin/env bash
# examples/echo_server against the clients a real service meets, on loopback.
#
#   bench/load/echo_stress.sh BUILD_DIR        (a release build with examples and bench)
#
# 1. Idle background (0, 4,000, 8,000 connections that never send) with and
#    without one client that sends and never reads, while echo_load_client runs
#    100 connections x 300 round trips of 64 B. Reported per idle count: the
#    median round trips per second and p99 with and without the stalled
#    client, and their ratios (targets: throughput >= 0.9; p99 at 8,000 idle
#    <= 1.5 times the figure without it).
# 2. The server's CPU time over 3 s with only 8,000 idle and one stalled
#    client connected (target: about zero).
# 3. 4,000 connections sending one byte per second each, with and without one
#    stalled client: a well-behaved client's median round trip (1 connection x
#    2,000 round trips of 64 B; target: with / without <= 2).
# RUNS (default 5) runs per figure, with and without alternating which goes
# first; medians shown, with the spread (lowest-highest) of the runs. The
# server runs on the last CPU, the load client on the four before it, the
# background on the one before those (ECHO_LOAD_PIN=0: no pinning).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=${1:?usage: bench/load/echo_stress.sh BUILD_DIR}
RUNS=${RUNS:-5}
SERVER=$BUILD/examples/echo_server
CLIENT=$BUILD/bench/echo_load_client
BACKGROUND=$BUILD/bench/echo_background
bench_require echo_stress.sh "$SERVER" "$CLIENT" "$BACKGROUND"
# 8,000 idle connections, and the working ones beside them.
bench_open_files echo_stress.sh 8400

server_cpus=()
client_cpus=()
background_cpus=()
cpus=$(nproc)
if [[ ${ECHO_LOAD_PIN:-1} != 0 ]] && (( cpus >= 7 )) && command -v taskset > /dev/null; then
    server_cpus=(taskset -c $((cpus - 1)))
    client_cpus=(taskset -c $((cpus - 5))-$((cpus - 2)))
    background_cpus=(taskset -c $((cpus - 6)))
fi

bench_start_work

"${server_cpus[@]}" "$SERVER" 0 20000 --idle-timeout 0 > "$work/server.out" &
server_pid=$!
pids+=("$server_pid")
port=$(bench_wait_port "$work/server.out")
[[ -n $port ]] || { echo "echo_stress.sh: echo_server did not start" >&2; exit 1; }

# Starts a background of IDLE STALLED TRICKLE connections; sets BG to its pid.
background() {
    local out=$work/bg.$RANDOM
    "${background_cpus[@]}" "$BACKGROUND" "$port" "$1" "$2" "$3" 900 > "$out" &
    BG=$!
    pids+=("$BG")
    for _ in $(seq 600); do
        grep -q ready "$out" 2>/dev/null && return 0
        kill -0 "$BG" 2>/dev/null || break
        sleep 0.05
    done
    echo "echo_stress.sh: the background did not connect" >&2
    exit 1
}

stop_background() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    sleep 0.3  # the server hangs the connections up
}

failed=0
# One load client run; appends "RTPS P50 P99" to file $1.
load() {
    local file=$1 line
    shift
    if ! line=$("${client_cpus[@]}" "$CLIENT" "$port" "$@"); then
        echo "echo_stress.sh: a load run failed: $line" >&2
        failed=1
    fi
    sed -n 's/.*round_trips_per_second=\([0-9]*\) p50_us=\([0-9]*\) p99_us=\([0-9]*\).*/\1 \2 \3/p' <<< "$line" >> "$file"
}

# Median and spread of column $2 of file $1: "MEDIAN LOW-HIGH".
stat() {
    sort -n -k"$2" "$1" | awk -v k="$2" '{ v[NR] = $k } END { printf "%s %s-%s", v[int((NR + 1) / 2)], v[1], v[NR] }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'
}

# Runs `load ARGS` RUNS times with a stalled client and without, alternating.
with_and_without() {
    local tag=$1
    shift
    for run in $(seq "$RUNS"); do
        for order in 0 1; do
            if (( (run + order) % 2 == 0 )); then
                load "$work/$tag-without" "$@"
            else
                background 0 1 0
                local stalled=$BG
                sleep 0.3
                load "$work/$tag-with" "$@"
                stop_background "$stalled"
            fi
        done
    done
}

echo "1. 100 conns x 300 x 64 B behind idle connections, with and without one stalled client ($RUNS runs each)"
printf '%-6s %22s %22s %7s %18s %18s %7s\n' idle "rt/s without" "rt/s with" ratio "p99 without" "p99 with" ratio
idle_bgs=()
for idle in 0 4000 8000; do
    if (( idle > 0 )); then
        background 4000 0 0
        idle_bgs+=("$BG")
    fi
    with_and_without "idle$idle" 100 300 64
    read -r rt_without rt_without_spread <<< "$(stat "$work/idle$idle-without" 1)"
    read -r rt_with rt_with_spread <<< "$(stat "$work/idle$idle-with" 1)"
    read -r p99_without p99_without_spread <<< "$(stat "$work/idle$idle-without" 3)"
    read -r p99_with p99_with_spread <<< "$(stat "$work/idle$idle-with" 3)"
    printf '%-6s %8s (%12s) %8s (%12s) %7s %6sus (%9s) %6sus (%9s) %7s\n' "$idle" "$rt_without" "$rt_without_spread" \
        "$rt_with" "$rt_with_spread" "$(ratio "$rt_with" "$rt_without")" "$p99_without" "$p99_without_spread" \
        "$p99_with" "$p99_with_spread" "$(ratio "$p99_with" "$p99_without")"
done

echo "2. server CPU time over 3 s with only 8,000 idle and one stalled client connected"
background 0 1 0
stalled=$BG
sleep 1
ticks() { awk '{ print $14 + $15 }' "/proc/$server_pid/stat"; }
before=$(ticks)
sleep 3
after=$(ticks)
echo "   $(( (after - before) * 1000 / $(getconf CLK_TCK) )) ms of CPU in 3 s (clock tick $(( 1000 / $(getconf CLK_TCK) )) ms)"
stop_background "$stalled"
for pid in "${idle_bgs[@]}"; do stop_background "$pid"; done

echo "3. one client, 2,000 round trips of 64 B, behind 4,000 connections sending a byte per second each"
background 0 0 4000
trickle=$BG
sleep 2
with_and_without trickle 1 2000 64
read -r p50_without p50_without_spread <<< "$(stat "$work/trickle-without" 2)"
read -r p50_with p50_with_spread <<< "$(stat "$work/trickle-with" 2)"
printf '   median round trip without the stalled client %sus (%s), with it %sus (%s): ratio %s\n' \
    "$p50_without" "$p50_without_spread" "$p50_with" "$p50_with_spread" "$(ratio "$p50_with" "$p50_without")"
stop_background "$trickle"

kill -TERM "$server_pid"
wait "$server_pid" || { echo "echo_stress.sh: echo_server exited with status $?" >&2; failed=1; }
pids=()
echo "runs per figure: $RUNS (median, lowest-highest); ${server_cpus[*]:-no pinning}"
if (( failed )); then
    echo "FAILED: some round trips were lost, cut short or came back different"
    exit 1
fi
echo "every round trip verified"
