#!/usr/bin/env bash
# The file server's limits at full size: a plain curl behind
#   half:  HOLDERS connections holding half requests (default 4,100: more than a
#          loop's 4,096 chunks), and
#   head:  CLIENTS keep-alive connections sending a HEAD every 5 s (default
#          10,000: every place of the loop).
# Driver and server are separate processes, each with its descriptor limit
# raised to the hard limit; everything is on 127.0.0.1. For each case it
# times ROUNDS (default 11) curls of a 1 MiB file on the idle server, then
# starts the load, lets it run (head: 6 s, more than a round of HEADs), prints
# the server's status line (chunks and places in use), times ROUNDS curls
# again, 0.2 s apart, and prints the status line again. Each curl is checked
# for 200 and the file's bytes; times are given as median, least and most.
#   bench/http_hostile.sh BUILD_DIR
set -euo pipefail

BUILD=$(cd "${1:?usage: http_hostile.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
SERVER=$BUILD/examples/http_server
DRIVER=$BUILD/bench/http_hostile_clients
bench_require http_hostile "$SERVER" "$DRIVER"
HOLDERS=${HOLDERS:-4100}
CLIENTS=${CLIENTS:-10000}
ROUNDS=${ROUNDS:-11}
bench_start_work
ulimit -n "$(ulimit -Hn)"

mkdir "$work/www"
head -c 1048576 /dev/urandom >"$work/www/file.bin"
echo "<h1>x</h1>" >"$work/www/index.html"

# status: the server's next status line after SIGUSR1
status() {
    local before
    before=$(grep -c "buffers in use" "$work/server.out" || true)
    kill -USR1 "$server"
    for _ in $(seq 100); do
        [ "$(grep -c "buffers in use" "$work/server.out" || true)" -gt "$before" ] && break
        sleep 0.02
    done
    grep "buffers in use" "$work/server.out" | tail -n 1
}

# curls NAME: ROUNDS timed curls, one line of results
curls() {
    local times=() failures=0
    for _ in $(seq "$ROUNDS"); do
        local out
        out=$(curl -sS --max-time 30 -o "$work/got" -w '%{http_code} %{time_total}' \
            "http://127.0.0.1:$port/file.bin" 2>&1) || true
        local code=${out%% *} time=${out##* }
        if [[ $code != 200 ]] || ! cmp -s "$work/got" "$work/www/file.bin"; then
            failures=$((failures + 1))
            echo "  curl: $out"
        fi
        times+=("$time")
        sleep 0.2
    done
    printf '%s\n' "${times[@]}" | sort -g | awk -v n="$ROUNDS" -v f="$failures" -v name="$1" '
        { t[NR] = $1 } END { printf "%s: curl of 1 MiB, %d rounds, %d failed; median %.4f s, least %.4f s, most %.4f s\n",
                              name, n, f, t[int((n + 1) / 2)], t[1], t[n] }'
}

run_case() {
    local name=$1 mode=$2 count=$3 warmup=$4
    "$SERVER" --port 0 "$work/www" >"$work/server.out" 2>&1 &
    server=$!
    pids+=("$server")
    local port
    port=$(bench_wait_port "$work/server.out")
    [[ -n $port ]] || { echo "http_hostile: the server did not start" >&2; exit 1; }
    echo "== $name ($count connections)"
    curls "idle server"

    # The driver's standard input stays open until the curls are done.
    mkfifo "$work/driver.in"
    "$DRIVER" "$port" "$mode" "$count" 120 <"$work/driver.in" >"$work/driver.out" 2>&1 &
    local driver=$!
    pids+=("$driver")
    exec 3>"$work/driver.in"
    for _ in $(seq 600); do grep -q ready "$work/driver.out" && break; sleep 0.1; done
    grep -q ready "$work/driver.out" || { echo "http_hostile: $name: the driver never got ready" >&2; cat "$work/driver.out" >&2; exit 1; }
    sleep "$warmup"
    echo "before: $(status)"
    curls "under load"
    echo "after:  $(status)"
    exec 3>&-
    wait "$driver" || true
    echo "driver: $(tail -n 1 "$work/driver.out")"
    kill -TERM "$server"
    wait "$server" || true
    rm -f "$work/driver.in"
}

# The holders' requests time out after 10 s: the curls come well before.
run_case "half requests" half "$HOLDERS" 0.5
run_case "keep-alive HEAD every 5 s" head "$CLIENTS" 6
