#!/usr/bin/env bash
# System calls per round trip of examples/echo_server, counted with
# `strace -c -f`, on epoll and on io_uring, loopback only. Each backend serves
# two client runs of 100 connections (bench/echo_load_client, every byte
# checked): 10 and 1,010 round trips of 64 B each. Both runs share the start,
# the 100 accepts, the hang-ups and the stop, so their difference is the
# steady state: 100,000 round trips.
#
#   bench/load/echo_syscalls.sh BUILD_DIR [BACKEND...]
#
# BUILD_DIR is a build with the examples and the bench programs; the backends
# default to both (the test of the system calls, echo_server.system_calls,
# names io_uring alone).
#
# Targets on io_uring: fewer than 0.1 system calls per round trip in the steady
# state, and no read, recv or accept call in it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=${1:?usage: bench/load/echo_syscalls.sh BUILD_DIR [BACKEND...]}
shift
backends=("$@")
(( ${#backends[@]} )) || backends=(epoll io_uring)
OURS=$BUILD/examples/echo_server
CLIENT=$BUILD/bench/echo_load_client
bench_require echo_syscalls.sh "$OURS" "$CLIENT"
command -v strace > /dev/null || { echo "echo_syscalls.sh: strace is needed" >&2; exit 2; }

CONNECTIONS=100
SHORT=10
LONG=1010
bench_start_work
failed=0

# One server life under strace with one client run of $2 round trips per
# connection on backend $1: prints "TOTAL READS ACCEPTS" and keeps the table
# in $work/$1-$2.strace.
count_calls() {
    local backend=$1 trips=$2 table=$work/$1-$2.strace port line
    strace -c -f -o "$table" "$OURS" 0 1000 --idle-timeout 0 --backend "$backend" > "$work/$backend.out" &
    pids=($!)
    port=$(bench_wait_port "$work/$backend.out")
    [[ -n $port ]] || { echo "echo_syscalls.sh: echo_server did not start" >&2; exit 1; }
    if [[ $backend == io_uring ]] && ! grep -q ' on io_uring' "$work/$backend.out"; then
        echo "echo_syscalls.sh: io_uring is not available here" >&2
        failed=1
    fi
    line=$("$CLIENT" "$port" "$CONNECTIONS" "$trips" 64) || { echo "echo_syscalls.sh: $line" >&2; failed=1; }
    # strace passes the stop on; it writes its table when the server has ended.
    kill -INT "$(pgrep -P "${pids[0]}" -x echo_server || echo "${pids[0]}")" 2>/dev/null || true
    wait "${pids[0]}" || true
    pids=()
    # The table's rows: "% time, seconds, usecs/call, calls, [errors,] syscall".
    awk '$NF == "total" { total = $(NF - 2) }
         $NF ~ /^(read|recv|recvfrom|recvmsg|readv)$/ { reads += $4 }
         $NF ~ /^(accept|accept4)$/ { accepts += $4 }
         END { print total + 0, reads + 0, accepts + 0 }' "$table"
}

trips=$((CONNECTIONS * (LONG - SHORT)))
for backend in "${backends[@]}"; do
    read -r short_total short_reads short_accepts <<< "$(count_calls "$backend" "$SHORT")"
    read -r long_total long_reads long_accepts <<< "$(count_calls "$backend" "$LONG")"
    calls=$((long_total - short_total))
    reads=$((long_reads - short_reads))
    accepts=$((long_accepts - short_accepts))
    per=$(awk -v a="$calls" -v b="$trips" 'BEGIN { printf "%.4f", a / b }')
    printf '%-9s steady state: %7d system calls for %d round trips, %s per round trip; reads %d, accepts %d\n' \
        "$backend" "$calls" "$trips" "$per" "$reads" "$accepts"
    printf '          the whole run of %d round trips per connection, by call:\n' "$LONG"
    awk '$NF != "total" && $NF != "syscall" && $1 ~ /^[0-9]/ { printf "            %-16s %s\n", $NF, $4 }' \
        "$work/$backend-$LONG.strace" | sort -k2 -n -r | head -6
    if [[ $backend == io_uring ]]; then
        awk -v p="$per" 'BEGIN { exit !(p < 0.1) }' || { echo "  above the target of 0.1 per round trip"; failed=1; }
        (( reads == 0 && accepts == 0 )) || { echo "  reads or accepts in the steady state"; failed=1; }
    fi
done
echo "targets on io_uring: < 0.1 system calls per round trip, no read/recv/accept in the steady state;" \
    "the machine is shared with other engineers (load $(cut -d' ' -f1-3 /proc/loadavg))"
exit "$failed"
