#!/usr/bin/env bash
# Load test of examples/echo_server against bench/peers/epoll_echo_baseline.c, a minimal
# single-threaded epoll echo server in C, and bench/peers/uv_echo_server.c, the same on
# libuv, in the same run and on loopback only.
#
#   bench/load/echo_load.sh BUILD_DIR        (a release build with examples and bench)
#
# Five scenarios (connections x round trips of a size): 1 x 20,000 of 64 B,
# 100 x 1,000 of 64 B, 1,000 x 100 of 64 B, 10 x 200 of 64 KiB, 5,000 x 20 of
# 64 B. echo_load_client
# checks every byte of every round trip; any loss or mismatch fails the script.
# Each scenario runs RUNS times (default 11) per server, rotating which server
# goes first; the median run by round trips per second is reported, with its
# 99th percentile latency, and the ratios ours / baseline and ours / libuv
# (targets: >= 1.0).
#
# The baseline runs twice: level-triggered (one read per report; the plain
# baseline of the target) and edge-triggered like the library's server (each
# report read until EAGAIN, one read more per round trip). The second ratio
# isolates what the library and echo_server add on top of raw epoll.
#
# echo_server also runs on io_uring (--backend io_uring: multishot receive into
# the server's buffers, sends from the loop) and on io_uring with a 50 us spin
# before each sleep (--spin 50), each against the level-triggered baseline.
# Targets there: io_uring >= 1.2 at 1,000 and 5,000 connections, >= 1.1 at 100,
# >= 1.0 at one (where the spin may stand in, reported apart); the spin >= 2.0
# at one connection. Where io_uring cannot be had the script says so.
#
# On a machine with 6 or more CPUs every server runs on the last CPU and the
# client on the four before it, which steadies the figures; ECHO_LOAD_PIN=0
# leaves the placement to the scheduler.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../record.sh"

BUILD=${1:?usage: bench/load/echo_load.sh BUILD_DIR}
RUNS=${RUNS:-11}
OURS=$BUILD/examples/echo_server
BASELINE=$BUILD/bench/epoll_echo_baseline
UV=$BUILD/bench/uv_echo_server
CLIENT=$BUILD/bench/echo_load_client
bench_require echo_load.sh "$OURS" "$BASELINE" "$UV" "$CLIENT"

# 5,000 connections need as many descriptors in the client and in the server.
bench_open_files echo_load.sh 5200

server_cpus=()
client_cpus=()
cpus=$(nproc)
if [[ ${ECHO_LOAD_PIN:-1} != 0 ]] && (( cpus >= 6 )) && command -v taskset > /dev/null; then
    server_cpus=(taskset -c $((cpus - 1)))
    client_cpus=(taskset -c $((cpus - 5))-$((cpus - 2)))
fi

bench_start_work

# Starts a server on a port the system picks; sets PORT from its first line.
start_server() {
    local name=$1
    shift
    "${server_cpus[@]}" "$@" > "$work/$name.out" &
    pids+=($!)
    PORT=$(bench_wait_port "$work/$name.out")
    [[ -n $PORT ]] && return 0
    echo "echo_load.sh: $name did not start" >&2
    exit 1
}

servers=(ours baseline edge uv uring spin)
declare -A port
start_server ours "$OURS" 0 10000 --idle-timeout 0
port[ours]=$PORT
start_server uring "$OURS" 0 10000 --idle-timeout 0 --backend io_uring
port[uring]=$PORT
grep -q ' on io_uring' "$work/uring.out" || echo "echo_load.sh: io_uring is not available here: the uring rows ran on epoll"
start_server spin "$OURS" 0 10000 --idle-timeout 0 --backend io_uring --spin 50
port[spin]=$PORT
start_server baseline "$BASELINE" 0
port[baseline]=$PORT
start_server edge "$BASELINE" 0 --edge-triggered
port[edge]=$PORT
start_server uv "$UV" 0
port[uv]=$PORT

scenarios=("1 20000 64" "100 1000 64" "1000 100 64" "10 200 65536" "5000 20 64")
# ECHO_LOAD_SCENARIOS="1,2000,64 100,100,64 ..." runs those instead (a short run).
if [[ -n ${ECHO_LOAD_SCENARIOS:-} ]]; then
    scenarios=()
    for item in $ECHO_LOAD_SCENARIOS; do scenarios+=("${item//,/ }"); done
fi
names=("1 conn x 20,000 x 64 B" "100 conns x 1,000 x 64 B" "1,000 conns x 100 x 64 B" "10 conns x 200 x 64 KiB"
    "5,000 conns x 20 x 64 B")
# Scenarios given from outside (a short run) are named as given.
[[ -n ${ECHO_LOAD_SCENARIOS:-} ]] && names=("${scenarios[@]}")
failed=0

# One client run: appends "RTPS P99 COMPLETED" to the file $work/$1-$2.
run_client() {
    local server=$1 index=$2 line
    if ! line=$("${client_cpus[@]}" "$CLIENT" "${port[$server]}" ${scenarios[$index]}); then
        echo "echo_load.sh: $server failed: $line" >&2
        failed=1
    fi
    local rtps p99 completed
    rtps=$(sed -n 's/.*round_trips_per_second=\([0-9]*\).*/\1/p' <<< "$line")
    p99=$(sed -n 's/.*p99_us=\([0-9]*\).*/\1/p' <<< "$line")
    completed=$(sed -n 's/.*completed=\([0-9]*\).*/\1/p' <<< "$line")
    echo "${rtps:-0} ${p99:-0} ${completed:-0}" >> "$work/$server-$index"
}

# The median run by round trips per second: "RTPS P99".
median() {
    sort -n "$1" | awk '{ rows[NR] = $1 " " $2 } END { print rows[int((NR + 1) / 2)] }'
}

# The lowest and highest round trips per second of the runs: "LOW HIGH".
lowHigh() {
    sort -n "$1" | awk '{ v[NR] = $1 } END { print v[1], v[NR] }'
}

# The lowest and highest round trips per second of the runs: "LOW-HIGH".
spread() {
    sort -n "$1" | awk '{ v[NR] = $1 } END { printf "%s-%s", v[1], v[NR] }'
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'
}

# The target of io_uring (uring) or of the spin (spin) over the baseline at $2 connections.
uring_target() {
    case $1:$2 in
    uring:1000 | uring:5000) echo ">= 1.2" ;;
    uring:100) echo ">= 1.1" ;;
    uring:1) echo ">= 1.0" ;;
    spin:1) echo ">= 2.0" ;;
    *) echo "-" ;;
    esac
}

printf '%-26s %10s %10s %6s %10s %6s %10s %6s %9s %9s %9s %9s %9s\n' scenario "ours rt/s" "base rt/s" ratio \
    "edge rt/s" ratio "uv rt/s" ratio "ours p99" "base p99" "edge p99" "uv p99" verified
below=0
below_uv=0
spreads=()
uring_rows=()
for index in "${!scenarios[@]}"; do
    bench_step "echo_load: scenario $((index + 1)) of ${#scenarios[@]}, ${scenarios[$index]} (connections, round trips, bytes), $RUNS runs per server"
    for run in $(seq "$RUNS"); do
        for k in "${!servers[@]}"; do
            run_client "${servers[(run + k) % ${#servers[@]}]}" "$index"
        done
    done
    read -r ours_rtps ours_p99 <<< "$(median "$work/ours-$index")"
    read -r base_rtps base_p99 <<< "$(median "$work/baseline-$index")"
    read -r edge_rtps edge_p99 <<< "$(median "$work/edge-$index")"
    read -r uv_rtps uv_p99 <<< "$(median "$work/uv-$index")"
    verified=$(awk '{ s += $3 } END { print s }' "$work/ours-$index" "$work/baseline-$index" "$work/edge-$index" \
        "$work/uv-$index" "$work/uring-$index" "$work/spin-$index")
    base_ratio=$(ratio "$ours_rtps" "$base_rtps")
    edge_ratio=$(ratio "$ours_rtps" "$edge_rtps")
    uv_ratio=$(ratio "$ours_rtps" "$uv_rtps")
    awk -v r="$base_ratio" 'BEGIN { exit !(r < 1.0) }' && below=1
    awk -v r="$uv_ratio" 'BEGIN { exit !(r < 1.0) }' && below_uv=1
    printf '%-26s %10s %10s %6s %10s %6s %10s %6s %7sus %7sus %7sus %7sus %9s\n' "${names[$index]}" "$ours_rtps" \
        "$base_rtps" "$base_ratio" "$edge_rtps" "$edge_ratio" "$uv_rtps" "$uv_ratio" "$ours_p99" "$base_p99" \
        "$edge_p99" "$uv_p99" "$verified"
    # For the report: the 64-byte scenarios make the curves against connections.
    read -r connections _ size <<< "${scenarios[$index]}"
    if [[ $size == 64 ]]; then
        for server in "${servers[@]}"; do
            read -r rtps p99 <<< "$(median "$work/$server-$index")"
            read -r low high <<< "$(lowHigh "$work/$server-$index")"
            bench_record point "echo round trips per second (64 B), by connections" "$server" "$connections" "$rtps" \
                "$low" "$high"
            bench_record point "echo p99 latency (us, 64 B), by connections" "$server" "$connections" "$p99" "$p99" "$p99"
        done
    fi
    read -r ours_low ours_high <<< "$(lowHigh "$work/ours-$index")"
    for peer in baseline uv; do
        read -r peer_low peer_high <<< "$(lowHigh "$work/$peer-$index")"
        read -r peer_rtps _ <<< "$(median "$work/$peer-$index")"
        bench_record ratio "echo_server round trips, ${names[$index]}" "$peer" "$(ratio "$ours_rtps" "$peer_rtps")" \
            "$(ratio "$ours_low" "$peer_high")" "$(ratio "$ours_high" "$peer_low")" ">= 1.0"
    done
    # io_uring and the spin against the level-triggered baseline, each with
    # its range (its lowest run over the baseline's highest, and back).
    read -r base_low base_high <<< "$(lowHigh "$work/baseline-$index")"
    row=$(printf '%-26s' "${names[$index]}")
    for variant in uring spin; do
        read -r v_rtps v_p99 <<< "$(median "$work/$variant-$index")"
        read -r v_low v_high <<< "$(lowHigh "$work/$variant-$index")"
        v_ratio=$(ratio "$v_rtps" "$base_rtps")
        v_min=$(ratio "$v_low" "$base_high")
        v_max=$(ratio "$v_high" "$base_low")
        target=$(uring_target "$variant" "$connections")
        row+=$(printf ' %10s %6s %13s %7sus %6s' "$v_rtps" "$v_ratio" "$v_min-$v_max" "$v_p99" "$target")
        bench_record ratio "echo_server --backend $variant round trips, ${names[$index]}" baseline "$v_ratio" \
            "$v_min" "$v_max" "$target"
    done
    uring_rows+=("$row")
    spreads+=("$(printf '%-26s ours %s, base %s, edge %s, uv %s, uring %s, spin %s' "${names[$index]}" \
        "$(spread "$work/ours-$index")" "$(spread "$work/baseline-$index")" "$(spread "$work/edge-$index")" \
        "$(spread "$work/uv-$index")" "$(spread "$work/uring-$index")" "$(spread "$work/spin-$index")")")
done
echo "echo_server on io_uring (uring), and on io_uring with --spin 50 (spin), over the level-triggered baseline"
echo "(range: the lowest run over the baseline's highest, to the highest over its lowest):"
printf '%-26s %10s %6s %13s %9s %6s %10s %6s %13s %9s %6s\n' scenario "uring rt/s" ratio range "uring p99" target \
    "spin rt/s" ratio range "spin p99" target
printf '%s\n' "${uring_rows[@]}"
echo "spread of the runs (lowest-highest round trips per second):"
printf '  %s\n' "${spreads[@]}"

# Every server must stop cleanly on SIGTERM.
for pid in "${pids[@]}"; do
    kill -TERM "$pid"
    wait "$pid" || { echo "echo_load.sh: a server exited with status $?" >&2; failed=1; }
done
pids=()

echo "runs per scenario and server: $RUNS (median shown); ${server_cpus[*]:-no pinning}; targets: ours / level-triggered baseline >= 1.0, ours / libuv >= 1.0"
if (( failed )); then
    echo "FAILED: some round trips were lost, cut short or came back different"
    exit 1
fi
if (( below )); then
    echo "every round trip verified; some ratio to the level-triggered baseline is below the target"
else
    echo "every round trip verified; every ratio to the level-triggered baseline meets the target"
fi
if (( below_uv )); then
    echo "some ratio to libuv is below the target"
else
    echo "every ratio to libuv meets the target"
fi
