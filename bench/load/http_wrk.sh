#!/usr/bin/env bash
# examples/http_server against Debian's nginx-light, both serving the same
# directory from the page cache, loaded by wrk over keep-alive connections on
# 127.0.0.1, in the same run:
#
#   bench/load/http_wrk.sh BUILD_DIR      (a release build with examples and bench)
#
# Rows: a 1 KiB and a 1 MiB file, 100 and 1,000 connections, one worker
# (--threads 1 against worker_processes 1) and eight. Every row runs ROUNDS
# times (default 5) for DURATION seconds (default 5) per server, the servers
# alternating which goes first; the report gives each server's median
# requests per second with its spread (min-max), transfer rate and p99 latency,
# and the ratio ours / nginx (target: >= 0.8 in every row). Then the memory
# each server spends per idle keep-alive connection: resident memory before and
# after IDLE (default 5,000) connections that each fetched the 1 KiB file.
#
# Both servers get the same CPUs (0 for one worker, 0-7 for eight) and wrk
# gets the CPUs from 8 up, with one thread per CPU; each row reports the CPU
# time wrk used per second, so a client at its limit shows. The machine may
# be shared: the load average at the start and the end is printed.
# Needs wrk and nginx-light (scripts/install-deps.sh load installs them).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=${1:?usage: bench/load/http_wrk.sh BUILD_DIR}
ROUNDS=${ROUNDS:-5}
DURATION=${DURATION:-5}
IDLE=${IDLE:-5000}
# Subsets of the rows, for a quicker look: FILES, CONNECTIONS and WORKERS.
FILES=${FILES:-1k.bin 1m.bin}
CONNECTIONS=${CONNECTIONS:-100 1000}
WORKERS=${WORKERS:-1 8}
OURS=$BUILD/examples/http_server
IDLE_CLIENTS=$BUILD/bench/http_idle_clients
bench_require http_wrk.sh "$OURS" "$IDLE_CLIENTS"
for tool in wrk nginx taskset; do
    command -v $tool > /dev/null || { echo "http_wrk.sh: $tool is missing (scripts/install-deps.sh load)" >&2; exit 2; }
done
NGINX=$(command -v nginx)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

cpus=$(nproc)
(( cpus >= 10 )) || { echo "http_wrk.sh: needs at least 10 CPUs (8 for the servers), has $cpus" >&2; exit 2; }
client_cpus=8-$((cpus - 1))
client_threads=$((cpus - 8))

bench_start_work
chmod 755 "$work"  # nginx's workers read the site as another user

site=$work/site
mkdir -p "$site"
head -c 1024 /dev/urandom > "$site/1k.bin"
head -c $((1024 * 1024)) /dev/urandom > "$site/1m.bin"
cat "$site"/* > /dev/null  # into the page cache for both

free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 40000))
        ss -Htln "sport = :$port" | grep -q . || { echo $port; return; }
    done
}

# Starts http_server with $1 threads on CPUs $2; sets OURS_PORT and OURS_PID.
start_ours() {
    taskset -c "$2" "$OURS" --port 0 --threads "$1" --idle-timeout 120 "$site" > "$work/ours.out" 2>&1 &
    OURS_PID=$!
    pids+=($OURS_PID)
    OURS_PORT=$(bench_wait_port "$work/ours.out")
    [[ -n $OURS_PORT ]] && return
    echo "http_wrk.sh: http_server did not start: $(cat "$work/ours.out")" >&2
    exit 1
}

# Starts nginx with $1 workers on CPUs $2; sets NGINX_PORT and NGINX_PID.
start_nginx() {
    NGINX_PORT=$(free_port)
    local prefix=$work/nginx
    mkdir -p "$prefix/logs" "$prefix/tmp"
    local user=""
    [[ $(id -u) -eq 0 ]] && user="user root;"
    cat > "$prefix/nginx.conf" <<EOF
$user
worker_processes $1;
worker_rlimit_nofile 20000;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 16384; }
http {
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 120;
    keepalive_requests 1000000000;
    client_body_temp_path $prefix/tmp;
    proxy_temp_path $prefix/tmp;
    server {
        listen 127.0.0.1:$NGINX_PORT reuseport backlog=4096;
        root $site;
    }
}
EOF
    taskset -c "$2" "$NGINX" -p "$prefix/" -e "$prefix/logs/error.log" -c "$prefix/nginx.conf" -g 'daemon off;' &
    NGINX_PID=$!
    pids+=($NGINX_PID)
    for _ in $(seq 100); do
        ss -Htln "sport = :$NGINX_PORT" | grep -q . && return
        sleep 0.1
    done
    echo "http_wrk.sh: nginx did not start: $(cat "$prefix/logs/error.log")" >&2
    exit 1
}

stop() {
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# Resident kilobytes of a process and its children.
rss_kb() {
    local total=0 pid
    for pid in $1 $(pgrep -P "$1" || true); do
        total=$((total + $(awk '/^VmRSS:/ {print $2}' /proc/$pid/status 2>/dev/null || echo 0)))
    done
    echo $total
}

# One wrk run: appends "row server rps MB/s p99ms errors wrkcpu" to results.
run_wrk() {
    local row=$1 server=$2 port=$3 file=$4 connections=$5
    local out=$work/wrk.out
    TIMEFORMAT='%U %S %R'
    { time taskset -c "$client_cpus" wrk -t "$client_threads" -c "$connections" -d "${DURATION}s" --latency \
          "http://127.0.0.1:$port/$file" > "$out" 2>&1 ; } 2> "$work/time.out"
    awk -v row="$row" -v server="$server" -v t="$(cat "$work/time.out")" '
        function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
        function mb(v) { if (v ~ /GB$/) return v * 1024; if (v ~ /MB$/) return v + 0; if (v ~ /KB$/) return v / 1024; return v / 1048576 }
        /^Requests\/sec:/ { rps = $2 }
        /^Transfer\/sec:/ { rate = mb($2) }
        $1 == "99%" { p99 = ms($2) }
        /Socket errors|Non-2xx/ { errors = errors $0 ";" }
        END {
            split(t, a, " ")
            cpu = a[3] > 0 ? (a[1] + a[2]) / a[3] : 0
            gsub(/ /, "_", errors)
            printf "%s %s %.0f %.1f %.3f %s %.1f\n", row, server, rps, rate, p99, errors == "" ? "-" : errors, cpu
        }' "$out" >> "$work/results"
}

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "servers on CPUs 0 (1 worker) or 0-7 (8 workers); wrk: $client_threads threads on CPUs $client_cpus;" \
     "$ROUNDS rounds of ${DURATION}s per row and server"
: > "$work/results"
for workers in $WORKERS; do
    server_cpus=0
    (( workers == 8 )) && server_cpus=0-7
    start_ours $workers $server_cpus
    start_nginx $workers $server_cpus
    # Warm both up: connections, page cache, the first of everything.
    taskset -c "$client_cpus" wrk -t 2 -c 50 -d 1s "http://127.0.0.1:$OURS_PORT/1k.bin" > /dev/null
    taskset -c "$client_cpus" wrk -t 2 -c 50 -d 1s "http://127.0.0.1:$NGINX_PORT/1k.bin" > /dev/null
    for round in $(seq "$ROUNDS"); do
        for file in $FILES; do
            for connections in $CONNECTIONS; do
                row="$file,$connections,$workers"
                if (( round % 2 )); then
                    run_wrk "$row" ours "$OURS_PORT" $file $connections
                    run_wrk "$row" nginx "$NGINX_PORT" $file $connections
                else
                    run_wrk "$row" nginx "$NGINX_PORT" $file $connections
                    run_wrk "$row" ours "$OURS_PORT" $file $connections
                fi
            done
        done
    done
    stop "$OURS_PID"
    stop "$NGINX_PID"
done

echo
printf "%-8s %5s %3s | %-24s %9s %8s | %-24s %9s %8s | %6s %6s\n" file conns wrk \
    "http_server req/s" "MB/s" "p99 ms" "nginx req/s" "MB/s" "p99 ms" "req/s" "p99"
printf "%-8s %5s %3s | %-24s %9s %8s | %-24s %9s %8s | %6s %6s\n" "" "" "" "median (min-max)" "" "" \
    "median (min-max)" "" "" "ratio" "ratio"
awk -v record="${BENCH_RECORD:-}" '
    function median(list, n,   sorted, i, j, t) {
        for (i = 1; i <= n; i++) sorted[i] = list[i]
        for (i = 2; i <= n; i++) for (j = i; j > 1 && sorted[j - 1] > sorted[j]; j--) { t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t }
        lo = sorted[1]; hi = sorted[n]
        return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
    }
    {
        key = $1 SUBSEP $2
        n[key]++
        rps[key, n[key]] = $3; rate[key, n[key]] = $4; p99[key, n[key]] = $5
        if ($6 != "-") errors[key] = errors[key] $6
        cpu[key] += $7
        if (!($1 in seen)) { seen[$1] = 1; order[++rows] = $1 }
    }
    END {
        for (r = 1; r <= rows; r++) {
            row = order[r]
            split(row, f, ",")
            line = sprintf("%-8s %5s %3s", f[1], f[2], f[3])
            for (s = 1; s <= 2; s++) {
                server = s == 1 ? "ours" : "nginx"
                key = row SUBSEP server
                k = n[key]
                for (i = 1; i <= k; i++) { a[i] = rps[key, i]; b[i] = rate[key, i]; c[i] = p99[key, i] }
                m = median(a, k); mlo = lo; mhi = hi
                med[s] = m; mp99[s] = median(c, k); plo[s] = lo; phi[s] = hi; rlo[s] = mlo; rhi[s] = mhi
                # For the report (bench/record.sh): requests per second and p99 against connections.
                if (record != "") {
                    curve = sprintf("http requests per second (%s, %s wrk threads), by connections", f[1], f[3])
                    printf "point\t%s\t%s\t%s\t%s\t%s\t%s\n", curve, server, f[2], m, mlo, mhi >> record
                    curve = sprintf("http p99 latency (ms, %s, %s wrk threads), by connections", f[1], f[3])
                    printf "point\t%s\t%s\t%s\t%s\t%s\t%s\n", curve, server, f[2], mp99[s], plo[s], phi[s] >> record
                }
                line = line sprintf(" | %8.0f (%6.0f-%6.0f) %9.1f %8.2f", m, mlo, mhi, median(b, k), mp99[s])
                wrkcpu[s] = cpu[key] / k
            }
            line = line sprintf(" | %6.2f %6.2f", med[1] / med[2], mp99[1] / mp99[2])
            if (record != "") {
                printf "ratio\thttp_server requests per second, %s, %s connections, %s wrk threads\tnginx\t%.2f\t%.2f\t%.2f\t>= 0.8\n",
                       f[1], f[2], f[3], med[1] / med[2], rlo[1] / rhi[2], rhi[1] / rlo[2] >> record
            }
            print line
            note = sprintf("    wrk CPUs busy: %.1f (ours) %.1f (nginx)", wrkcpu[1], wrkcpu[2])
            if ((row SUBSEP "ours") in errors) note = note "  ours: " errors[row SUBSEP "ours"]
            if ((row SUBSEP "nginx") in errors) note = note "  nginx: " errors[row SUBSEP "nginx"]
            print note
        }
    }' "$work/results"

# Memory per idle keep-alive connection, one worker each (IDLE=0 skips it).
if (( IDLE == 0 )); then
    echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
    exit 0
fi
echo
start_ours 1 0
start_nginx 1 0
for server in ours nginx; do
    if [[ $server == ours ]]; then port=$OURS_PORT pid=$OURS_PID; else port=$NGINX_PORT pid=$NGINX_PID; fi
    "$IDLE_CLIENTS" "$port" 10 /1k.bin 0 < /dev/null > /dev/null  # the first requests' one-time costs
    before=$(rss_kb "$pid")
    coproc IDLE_PROC { "$IDLE_CLIENTS" "$port" "$IDLE" /1k.bin 120; }
    read -r -t 90 ready <&"${IDLE_PROC[0]}" || ready=
    sleep 1
    after=$(rss_kb "$pid")
    kill "$IDLE_PROC_PID" 2>/dev/null || true
    wait "$IDLE_PROC_PID" 2>/dev/null || true
    [[ $ready == ready ]] || { echo "http_wrk.sh: the idle clients did not get ready against $server" >&2; continue; }
    awk -v s="$server" -v b="$before" -v a="$after" -v n="$IDLE" \
        'BEGIN { printf "%-6s resident %7d KiB -> %7d KiB with %d idle keep-alive connections: %.2f KiB each\n", s, b, a, n, (a - b) / n }'
done
stop "$OURS_PID"
stop "$NGINX_PID"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
