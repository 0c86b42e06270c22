#!/usr/bin/env bash
# Soak of examples/echo_server on loopback: CLIENTS connections at once (default
# 1000) that join and leave throughout (orderly closes, half-closes, resets,
# resets with an echo in flight) until ROUND_TRIPS round trips (default
# 1,000,000) came back verified byte for byte. SECONDS (default 300) is the
# hard limit: the client gives up then, and the whole run is killed 30 s later.
# Prints the client's figures and the server's peak resident memory; exits 0
# only when every round trip was verified, nothing went wrong, and the server
# was still running and stopped cleanly on SIGTERM; 77 when the descriptor
# limit is too low for the clients.
#
#   tests/soak/soak.sh BUILD_DIR [CLIENTS] [ROUND_TRIPS] [SECONDS]    (or: make soak)
#
# ORVEK_EMULATOR, when set, runs both programs (a cross build: for instance
# "qemu-aarch64 -L SYSROOT"); the peak memory is then the emulator's.
set -euo pipefail

BUILD=${1:?usage: tests/soak/soak.sh BUILD_DIR [CLIENTS] [ROUND_TRIPS] [SECONDS]}
CLIENTS=${2:-1000}
ROUND_TRIPS=${3:-1000000}
SECONDS_LIMIT=${4:-300}
SERVER=$BUILD/examples/echo_server
CLIENT=$BUILD/tests/soak_client
for program in "$SERVER" "$CLIENT"; do
    [[ -x $program ]] || { echo "soak.sh: $program is not built" >&2; exit 2; }
done

# One descriptor per client on each side, and some to spare.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if (( $(ulimit -n) < CLIENTS + 64 )); then
    echo "soak.sh: $CLIENTS clients need $((CLIENTS + 64)) open files, the limit is $(ulimit -n); skipped" >&2
    exit 77
fi

work=$(mktemp -d)
server_pid=
cleanup() {
    [[ -n $server_pid ]] && kill -KILL "$server_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

read -r -a emulator <<<"${ORVEK_EMULATOR:-}"
"${emulator[@]}" "$SERVER" 0 "$((CLIENTS * 2))" > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
port=
for _ in $(seq 100); do
    port=$(sed -n 's/^echo_server: listening on \[::\]:\([0-9]*\)$/\1/p' "$work/server.out")
    [[ -n $port ]] && break
    sleep 0.1
done
[[ -n $port ]] || { echo "soak.sh: echo_server did not start" >&2; cat "$work/server.err" >&2; exit 1; }

echo "soak: echo_server pid $server_pid on [::1]:$port;" \
    "$CLIENTS clients, $ROUND_TRIPS round trips, at most $SECONDS_LIMIT s"
status=0
# One line every tenth of the time limit (at least every 60 s) while the clients run.
step=$(( SECONDS_LIMIT / 10 < 1 ? 1 : SECONDS_LIMIT / 10 > 60 ? 60 : SECONDS_LIMIT / 10 ))
(
    started=$SECONDS
    while sleep "$step"; do
        echo "[soak $(date +%H:%M:%S)] $((SECONDS - started)) of at most $SECONDS_LIMIT s; server resident" \
            "$(awk '/^VmRSS:/ { print $2 " " $3 }' "/proc/$server_pid/status" 2>/dev/null)"
    done
) &
ticker=$!
timeout --signal=KILL "$((SECONDS_LIMIT + 30))" \
    "${emulator[@]}" "$CLIENT" "$port" "$CLIENTS" "$ROUND_TRIPS" "$SECONDS_LIMIT" || status=$?
kill "$ticker" 2>/dev/null || true
wait "$ticker" 2>/dev/null || true

if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "soak: echo_server died during the run" >&2
    cat "$work/server.err" >&2
    exit 1
fi
peak=$(awk '/^VmHWM:/ { print $2 " " $3 }' "/proc/$server_pid/status")
echo "server peak RSS:   $peak"
kill -TERM "$server_pid"
server_status=0
wait "$server_pid" || server_status=$?
server_pid=
echo "server exit:       $server_status"
(( server_status == 0 )) || status=1
exit "$status"
