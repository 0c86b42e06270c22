#!/usr/bin/env bash
# The chat server's fan-out: CLIENTS connections (default 1,000), one sends
# BYTES of lines (default 50 MB), one never reads, every other one reads and
# checks every byte. Reports lines delivered per second (all readers together)
# and the server's peak resident memory, per round and as a median with its
# spread.
#
#   bench/chat_fanout.sh BUILD_DIR      (ROUNDS, default 3; CLIENTS; BYTES; POOL, the server's output pool)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=${1:?usage: bench/chat_fanout.sh BUILD_DIR}
ROUNDS=${ROUNDS:-3}
CLIENTS=${CLIENTS:-1000}
BYTES=${BYTES:-50000000}
POOL=${POOL:-268435456}
SERVER=$BUILD/examples/chat_server
CLIENT=$BUILD/bench/chat_fanout_client
bench_require chat_fanout.sh "$SERVER" "$CLIENT"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
bench_start_work

rates=()
for round in $(seq "$ROUNDS"); do
    "$SERVER" 0 --clients $((CLIENTS + 16)) --pool "$POOL" > "$work/server.out" &
    pid=$!
    pids=("$pid")
    port=$(bench_wait_port "$work/server.out")
    [[ -n $port ]] || { echo "chat_fanout.sh: chat_server did not start" >&2; exit 1; }
    line=$("$CLIENT" "$port" "$pid" "$CLIENTS" "$BYTES") || { echo "chat_fanout.sh: $line" >&2; exit 1; }
    echo "round $round: $line"
    rates+=("$(sed -n 's/.*lines_per_second=\([0-9]*\).*/\1/p' <<< "$line")")
    kill -TERM "$pid"
    wait "$pid" || { echo "chat_fanout.sh: chat_server exited with status $?" >&2; exit 1; }
    pids=()
done
printf '%s\n' "${rates[@]}" | sort -n | awk -v c="$CLIENTS" -v b="$BYTES" -v p="$POOL" '
    { v[NR] = $1 } END { printf "chat fan-out, %d clients, %d bytes sent, pool %d: median %d lines/s delivered (spread %d-%d, %d rounds)\n", c, b, p, v[int((NR + 1) / 2)], v[1], v[NR], NR }'
