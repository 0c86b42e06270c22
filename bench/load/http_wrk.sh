#!/usr/bin/env bash
# examples/http_server against Debian's nginx-light, h2o and (plain rows only)
# lighttpd, all serving the
# same directory from the page cache, loaded by wrk over keep-alive
# connections on 127.0.0.1, in the same run:
#
#   bench/load/http_wrk.sh BUILD_DIR      (a release build with examples and bench)
#
# Rows: a 1 KiB and a 1 MiB file, 100 and 1,000 connections, one worker
# (--threads 1 against worker_processes 1 and num-threads 1) and eight; a 304
# row (the 1 KiB file asked with If-None-Match naming each server's own tag,
# 100 connections); and HTTPS rows (the 1 KiB and the 1 MiB file, TLS 1.3 with
# the same certificate, 100 connections). Every row runs ROUNDS times
# (default 11) for DURATION seconds (default 5) per server, the servers
# rotating which goes first; the report gives each server's median requests
# per second with its spread (min-max), transfer rate and p99 latency, and the
# ratio ours / nginx (targets: >= 1.0 in the plain rows, >= 0.9 in the HTTPS
# rows; h2o and lighttpd are shown beside, with the p99 ratio ours / lighttpd:
# targets 1 KiB, one worker, >= 1.0x h2o; 1 MiB >= 1.0x lighttpd with a p99
# at most 1.2x lighttpd's). Then the memory each server spends per idle
# keep-alive connection, plain and TLS: resident memory before and after IDLE
# (default 5,000; IDLE_TLS, default 1,000, over TLS) connections that each
# fetched the 1 KiB file. ROWS picks the kinds of row: plain, 304, https.
# All three look for precompressed files beside each one (nginx's gzip_static,
# h2o's file.send-compressed), as http_server always does.
#
# Against loops: the plain rows SWEEP names ("file,connections" each, default
# the 1 KiB file at 1,000 connections) also run at every worker count of LOOPS
# (default the powers of two up to 8 that are below nproc), each server with
# that many workers (lighttpd's server.max-worker), for the report's curves of
# requests per second and p99 against loops; LOOPS= skips them.
#
# Every server gets the same CPUs (0 to N-1 for N workers) and wrk gets the
# CPUs from 8 up, with one thread per CPU; each row reports the CPU time wrk
# used per second, so a client at its limit shows. The machine may be shared:
# the load average at the start and the end is printed and recorded.
# Needs wrk and nginx-light (scripts/install-deps.sh load installs them).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../record.sh"

BUILD=${1:?usage: bench/load/http_wrk.sh BUILD_DIR}
ROUNDS=${ROUNDS:-11}
DURATION=${DURATION:-5}
IDLE=${IDLE:-5000}
IDLE_TLS=${IDLE_TLS:-1000}
ROWS=${ROWS:-plain 304 https}
# Subsets of the rows, for a quicker look: FILES, CONNECTIONS and WORKERS.
FILES=${FILES:-1k.bin 1m.bin}
CONNECTIONS=${CONNECTIONS:-100 1000}
WORKERS=${WORKERS:-1 8}
SWEEP=${SWEEP:-1k.bin,1000}
OURS=$BUILD/examples/http_server
IDLE_CLIENTS=$BUILD/bench/http_idle_clients
bench_require http_wrk.sh "$OURS" "$IDLE_CLIENTS"
for tool in wrk nginx h2o lighttpd openssl taskset curl; do
    command -v $tool > /dev/null || { echo "http_wrk.sh: $tool is missing (scripts/install-deps.sh load)" >&2; exit 2; }
done
NGINX=$(command -v nginx)
H2O=$(command -v h2o)
LIGHTTPD=$(command -v lighttpd)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

cpus=$(nproc)
(( cpus >= 10 )) || { echo "http_wrk.sh: needs at least 10 CPUs (8 for the servers), has $cpus" >&2; exit 2; }
client_cpus=8-$((cpus - 1))
client_threads=$((cpus - 8))
if [[ -z ${LOOPS+set} ]]; then
    LOOPS=""
    for (( n = 1; n <= 8 && n < cpus; n *= 2 )); do LOOPS+="$n "; done
fi
# Every worker count that runs, in order; the servers' CPUs are 0-7.
mapfile -t worker_counts < <(printf '%s\n' $WORKERS $LOOPS | sort -n -u)
for workers in "${worker_counts[@]}"; do
    (( workers >= 1 && workers <= 8 )) || { echo "http_wrk.sh: $workers workers: 1 to 8 (CPUs 0-7) only" >&2; exit 2; }
done

bench_start_work
chmod 755 "$work"  # nginx's workers read the site as another user

site=$work/site
mkdir -p "$site"
head -c 1024 /dev/urandom > "$site/1k.bin"
head -c $((1024 * 1024)) /dev/urandom > "$site/1m.bin"
cat "$site"/* > /dev/null  # into the page cache for all

# One certificate for every server's HTTPS: a test authority and a leaf for 127.0.0.1.
tls=$work/tls
mkdir -p "$tls"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 2 -subj "/CN=bench CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2> /dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$tls/leaf.key" -out "$tls/leaf.csr" -subj /CN=localhost 2> /dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$tls/leaf.ext"
openssl x509 -req -in "$tls/leaf.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" -CAcreateserial -out "$tls/leaf.pem" \
    -days 2 -extfile "$tls/leaf.ext" 2> /dev/null
chmod 644 "$tls"/*

# A port for a peer that names its own: below the range the kernel hands to
# clients (wrk's thousands of connections take ports there), with no socket of
# any state on it.
free_port() {
    local port low _
    read -r low _ < /proc/sys/net/ipv4/ip_local_port_range
    (( low > 12000 )) || low=32768
    for _ in $(seq 100); do
        port=$((10000 + RANDOM % (low - 10000)))
        ss -Htan "sport = :$port" | grep -q . || { echo $port; return; }
    done
    echo "http_wrk.sh: no free port below $low" >&2
    exit 1
}

# Starts http_server with $1 threads on CPUs $2, over HTTPS when $3 is tls; sets OURS_PORT and OURS_PID.
start_ours() {
    local tls_args=()
    [[ ${3:-} == tls ]] && tls_args=(--tls-cert "$tls/leaf.pem" --tls-key "$tls/leaf.key")
    taskset -c "$2" "$OURS" --port 0 --threads "$1" --idle-timeout 120 "${tls_args[@]}" "$site" > "$work/ours.out" 2>&1 &
    OURS_PID=$!
    pids+=($OURS_PID)
    OURS_PORT=$(bench_wait_port "$work/ours.out")
    [[ -n $OURS_PORT ]] && return
    echo "http_wrk.sh: http_server did not start: $(cat "$work/ours.out")" >&2
    exit 1
}

# Waits up to 10 s for peer $1 to listen on port $2; otherwise says so with
# its logs ($3...) and ends the script.
await_listener() {
    local name=$1 port=$2
    shift 2
    for _ in $(seq 100); do
        ss -Htln "sport = :$port" | grep -q . && return
        sleep 0.1
    done
    echo "http_wrk.sh: $name did not start: $(cat "$@" 2>/dev/null)" >&2
    exit 1
}

# Starts nginx with $1 workers on CPUs $2, over HTTPS when $3 is tls; sets NGINX_PORT and NGINX_PID.
start_nginx() {
    NGINX_PORT=$(free_port)
    local listen="listen 127.0.0.1:$NGINX_PORT reuseport backlog=4096;"
    if [[ ${3:-} == tls ]]; then
        listen="listen 127.0.0.1:$NGINX_PORT ssl reuseport backlog=4096;
        ssl_certificate $tls/leaf.pem; ssl_certificate_key $tls/leaf.key;
        ssl_protocols TLSv1.2 TLSv1.3; ssl_session_cache shared:bench:10m;"
    fi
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
    # Looks for FILE.gz beside each file, as http_server does (and .br too).
    gzip_static on;
    gzip_vary on;
    keepalive_timeout 120;
    keepalive_requests 1000000000;
    client_body_temp_path $prefix/tmp;
    proxy_temp_path $prefix/tmp;
    server {
        $listen
        root $site;
    }
}
EOF
    taskset -c "$2" "$NGINX" -p "$prefix/" -e "$prefix/logs/error.log" -c "$prefix/nginx.conf" -g 'daemon off;' &
    NGINX_PID=$!
    pids+=($NGINX_PID)
    await_listener nginx "$NGINX_PORT" "$prefix/logs/error.log"
}

# Starts h2o with $1 threads on CPUs $2, over HTTPS when $3 is tls; sets H2O_PORT and H2O_PID.
start_h2o() {
    H2O_PORT=$(free_port)
    local conf=$work/h2o.conf ssl=""
    [[ ${3:-} == tls ]] && ssl="
  ssl:
    certificate-file: $tls/leaf.pem
    key-file: $tls/leaf.key
    minimum-version: TLSv1.2"
    local user=""
    [[ $(id -u) -eq 0 ]] && user="user: root"
    cat > "$conf" <<EOF
$user
num-threads: $1
max-connections: 20000
http1-request-timeout: 120
pid-file: $work/h2o.pid
error-log: $work/h2o.err
listen:
  host: 127.0.0.1
  port: $H2O_PORT$ssl
hosts:
  default:
    paths:
      /:
        file.dir: $site
        file.send-compressed: ON
EOF
    taskset -c "$2" "$H2O" -c "$conf" > "$work/h2o.out" 2>&1 &
    H2O_PID=$!
    pids+=($H2O_PID)
    await_listener h2o "$H2O_PORT" "$work/h2o.out" "$work/h2o.err"
}

# Starts lighttpd with $1 workers (one process, its default, for 1) on CPUs
# $2; sets LIGHTTPD_PORT and LIGHTTPD_PID. It serves plain HTTP only here.
start_lighttpd() {
    LIGHTTPD_PORT=$(free_port)
    local conf=$work/lighttpd.conf workers=""
    (( $1 > 1 )) && workers="server.max-worker = $1"
    cat > "$conf" <<EOF
server.document-root = "$site"
server.bind = "127.0.0.1"
server.port = $LIGHTTPD_PORT
server.max-fds = 20000
server.max-connections = 16384
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 120
server.errorlog = "$work/lighttpd.err"
mimetype.assign = ( "" => "application/octet-stream" )
$workers
EOF
    # In a session of its own: with workers, lighttpd stops them by signalling its whole process group.
    setsid taskset -c "$2" "$LIGHTTPD" -D -f "$conf" > "$work/lighttpd.out" 2>&1 &
    LIGHTTPD_PID=$!
    pids+=($LIGHTTPD_PID)
    await_listener lighttpd "$LIGHTTPD_PORT" "$work/lighttpd.out" "$work/lighttpd.err"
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

# One wrk run: appends "row server rps MB/s p99ms errors wrkcpu" to results. $6: the scheme (default
# http), $7: an If-None-Match value to send (default none).
run_wrk() {
    local row=$1 server=$2 port=$3 file=$4 connections=$5 scheme=${6:-http} tag=${7:-}
    local out=$work/wrk.out headers=()
    [[ -n $tag ]] && headers=(-H "If-None-Match: $tag")
    TIMEFORMAT='%U %S %R'
    { time taskset -c "$client_cpus" wrk -t "$client_threads" -c "$connections" -d "${DURATION}s" --latency \
          "${headers[@]}" "$scheme://127.0.0.1:$port/$file" > "$out" 2>&1 ; } 2> "$work/time.out"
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

SERVERS=(ours nginx h2o)

# Starts the servers with $1 workers on CPUs $2 ($3: tls for HTTPS), and sets
# SERVERS to those running: lighttpd joins the plain ones.
start_all() {
    start_ours "$1" "$2" "${3:-}"
    start_nginx "$1" "$2" "${3:-}"
    start_h2o "$1" "$2" "${3:-}"
    SERVERS=(ours nginx h2o)
    if [[ ${3:-} != tls ]]; then
        start_lighttpd "$1" "$2"
        SERVERS+=(lighttpd)
    fi
}

stop_all() {
    stop "$OURS_PID"
    stop "$NGINX_PID"
    stop "$H2O_PID"
    if (( ${#SERVERS[@]} > 3 )); then stop "$LIGHTTPD_PID"; fi
}

port_of() {
    case $1 in
        ours) echo "$OURS_PORT" ;; nginx) echo "$NGINX_PORT" ;; h2o) echo "$H2O_PORT" ;; lighttpd) echo "$LIGHTTPD_PORT" ;;
    esac
}

# " $1 " holds the word $2.
has_word() {
    [[ " $1 " == *" $2 "* ]]
}

# The rows of one start of the servers: "kind:file,connections,workers"; the
# full set at the counts of WORKERS, the SWEEP rows at those of LOOPS.
rows_of() {
    local mode=$1 workers=$2 kind file connections shape
    {
        if has_word "$WORKERS" "$workers"; then
            for kind in $ROWS; do
                case $kind:$mode in
                    plain:plain)
                        for file in $FILES; do for connections in $CONNECTIONS; do echo "plain:$file,$connections,$workers"; done; done ;;
                    304:plain) echo "304:1k.bin,100,$workers" ;;
                    https:tls) for file in $FILES; do echo "https:$file,100,$workers"; done ;;
                esac
            done
        fi
        if has_word "$LOOPS" "$workers" && [[ $mode == plain ]]; then
            for shape in $SWEEP; do echo "plain:$shape,$workers"; done
        fi
    } | awk '!seen[$0]++'
}

load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
echo "load average at start: $load_at_start"
echo "servers on CPUs 0 to N-1 for N workers (N: ${worker_counts[*]}); wrk: $client_threads threads on CPUs $client_cpus;" \
     "$ROUNDS rounds of ${DURATION}s per row and server, the servers rotating which goes first"
: > "$work/results"
declare -A tag
for workers in "${worker_counts[@]}"; do
    server_cpus=0
    (( workers > 1 )) && server_cpus=0-$((workers - 1))
    for mode in plain tls; do
        mapfile -t rows < <(rows_of $mode "$workers")
        (( ${#rows[@]} )) || continue
        scheme=http
        [[ $mode == tls ]] && scheme=https
        bench_step "http_wrk: $workers worker(s), $mode, ${#rows[@]} row(s) x $ROUNDS rounds x ${DURATION}s per server"
        start_all "$workers" "$server_cpus" $mode
        for server in "${SERVERS[@]}"; do
            port=$(port_of $server)
            # Warm up: connections, page cache, the first of everything; and each server's own tag.
            taskset -c "$client_cpus" wrk -t 2 -c 50 -d 1s "$scheme://127.0.0.1:$port/1k.bin" > /dev/null
            tag[$server]=$(curl -sk -D - -o /dev/null "$scheme://127.0.0.1:$port/1k.bin" |
                           sed -n 's/^[Ee][Tt][Aa][Gg]: *\(.*\)\r$/\1/p')
        done
        for round in $(seq "$ROUNDS"); do
            for row in "${rows[@]}"; do
                kind=${row%%:*}
                shape=${row#*:}
                IFS=, read -r file connections _ <<< "$shape"
                for (( i = 0; i < ${#SERVERS[@]}; i++ )); do
                    server=${SERVERS[$(( (round + i) % ${#SERVERS[@]} ))]}
                    header=""
                    [[ $kind == 304 ]] && header=${tag[$server]}
                    run_wrk "$row" $server "$(port_of $server)" "$file" "$connections" $scheme "$header"
                done
            done
        done
        stop_all
    done
done

echo
printf "%-17s %5s %3s | %-24s %8s %7s | %-24s %8s %7s | %-24s %8s %7s | %-24s %8s %7s | %6s %6s %6s %6s\n" row conns wkr \
    "http_server req/s" "MB/s" "p99 ms" "nginx req/s" "MB/s" "p99 ms" "h2o req/s" "MB/s" "p99 ms" \
    "lighttpd req/s" "MB/s" "p99 ms" "/nginx" "/h2o" "/ltpd" "p99/lt"
printf "%-17s %5s %3s | %-24s %8s %7s | %-24s %8s %7s | %-24s %8s %7s | %-24s %8s %7s | %6s %6s %6s %6s\n" "" "" "" \
    "median (min-max)" "" "" "median (min-max)" "" "" "median (min-max)" "" "" "median (min-max)" "" "" \
    "req/s" "req/s" "req/s" "p99"
awk -v record="${BENCH_RECORD:-}" -v workers=" $WORKERS " -v sweep=" $SWEEP " '
    # One point of a curve for the report (bench/record.sh).
    function point(curve, series, x, m, low, high) {
        printf "point\t%s\t%s\t%s\t%s\t%s\t%s\n", curve, series, x, m, low, high >> record
    }
    function ratio(name, peer, m, low, high, target) {
        printf "ratio\t%s\t%s\t%.2f\t%.2f\t%.2f\t%s\n", name, peer, m, low, high, target >> record
    }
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
        names[1] = "ours"; names[2] = "nginx"; names[3] = "h2o"; names[4] = "lighttpd"
        for (r = 1; r <= rows; r++) {
            row = order[r]
            split(row, f, ",")
            shape = f[1] ", " f[2] " connections, " f[3] (f[3] == 1 ? " worker" : " workers")
            line = sprintf("%-17s %5s %3s", f[1], f[2], f[3])
            note = "    wrk CPUs busy:"
            for (s = 1; s <= 4; s++) {
                key = row SUBSEP names[s]
                k = n[key]
                if (k == 0) { med[s] = 0; mp99[s] = 0; line = line sprintf(" | %-24s %8s %7s", "-", "", ""); continue }
                for (i = 1; i <= k; i++) { a[i] = rps[key, i]; b[i] = rate[key, i]; c[i] = p99[key, i] }
                m = median(a, k); mlo = lo; mhi = hi
                med[s] = m; rlo[s] = mlo; rhi[s] = mhi
                mp99[s] = median(c, k); plo[s] = lo; phi[s] = hi
                p = mp99[s]
                # For the report: requests per second and p99 against connections (the plain rows
                # of WORKERS, the others run at 100 only) and against loops (the SWEEP rows).
                if (record != "" && f[1] ~ /^plain:/ && index(workers, " " f[3] " ")) {
                    on = f[1] ", " f[3] (f[3] == 1 ? " worker" : " workers")
                    point("http requests per second (" on "), by connections", names[s], f[2], m, mlo, mhi)
                    point("http p99 latency (ms, " on "), by connections", names[s], f[2], p, plo[s], phi[s])
                }
                if (record != "" && f[1] ~ /^plain:/ && index(sweep, " " substr(f[1], 7) "," f[2] " ")) {
                    on = f[1] ", " f[2] " connections"
                    point("http requests per second (" on "), by loops", names[s], f[3], m, mlo, mhi)
                    point("http p99 latency (ms, " on "), by loops", names[s], f[3], p, plo[s], phi[s])
                }
                line = line sprintf(" | %8.0f (%6.0f-%6.0f) %8.1f %7.2f", m, mlo, mhi, median(b, k), p)
                note = note sprintf(" %.1f (%s)", k ? cpu[key] / k : 0, names[s])
                if (key in errors) note = note "  " names[s] ": " errors[key]
            }
            line = line sprintf(" | %6.2f %6.2f %6.2f %6.2f", med[2] ? med[1] / med[2] : 0, med[3] ? med[1] / med[3] : 0,
                                med[4] ? med[1] / med[4] : 0, mp99[4] ? mp99[1] / mp99[4] : 0)
            # The ratios and their targets: nginx in every row (0.9 over TLS); h2o with the 1 KiB
            # file and one worker; lighttpd with the 1 MiB file, and its p99 there.
            for (s = 2; s <= 4 && record != "" && med[1]; s++) {
                if (!med[s] || !rlo[s] || !rhi[s]) continue
                target = "-"
                if (s == 2) target = f[1] ~ /https/ ? ">= 0.9" : ">= 1.0"
                if (s == 3 && f[1] == "plain:1k.bin" && f[3] == 1) target = ">= 1.0"
                if (s == 4 && f[1] == "plain:1m.bin") target = ">= 1.0"
                ratio("http_server requests per second, " shape, names[s], med[1] / med[s], rlo[1] / rhi[s],
                      rhi[1] / rlo[s], target)
            }
            if (record != "" && mp99[1] && mp99[4] && plo[4] && f[1] == "plain:1m.bin")
                ratio("http_server p99 latency, " shape, "lighttpd", mp99[1] / mp99[4], plo[1] / phi[4],
                      phi[1] / plo[4], "<= 1.2")
            print line
            print note
        }
    }' "$work/results"

# The load average at the end, printed and kept with the figures.
finish() {
    local load_at_end
    load_at_end=$(cut -d' ' -f1-3 /proc/loadavg)
    echo "load average at end: $load_at_end"
    bench_record note "http_wrk.sh: load average $load_at_start at the start, $load_at_end at the end;" \
        "servers on CPUs 0 to N-1, wrk with $client_threads threads on CPUs $client_cpus, $ROUNDS rounds of ${DURATION}s"
}

# Memory per idle keep-alive connection, one worker each (IDLE=0 skips it),
# plain and over TLS.
if (( IDLE == 0 )); then
    finish
    exit 0
fi
bench_step "http_wrk: memory per idle keep-alive connection, $IDLE plain and $IDLE_TLS over TLS"
echo
for mode in plain tls; do
    start_all 1 0 $mode
    count=$IDLE
    [[ $mode == tls ]] && count=$IDLE_TLS
    for server in "${SERVERS[@]}"; do
        port=$(port_of $server)
        case $server in ours) pid=$OURS_PID ;; nginx) pid=$NGINX_PID ;; h2o) pid=$H2O_PID ;; lighttpd) pid=$LIGHTTPD_PID ;; esac
        if [[ $mode == plain ]]; then
            client=("$IDLE_CLIENTS" "$port")
        else
            client=(python3 "$(dirname "${BASH_SOURCE[0]}")/https_idle_clients.py" "$port")
        fi
        "${client[@]}" 10 /1k.bin 0 < /dev/null > /dev/null  # the first requests' one-time costs
        before=$(rss_kb "$pid")
        coproc IDLE_PROC { "${client[@]}" "$count" /1k.bin 120; }
        read -r -t 90 ready <&"${IDLE_PROC[0]}" || ready=
        sleep 1
        after=$(rss_kb "$pid")
        kill "$IDLE_PROC_PID" 2>/dev/null || true
        wait "$IDLE_PROC_PID" 2>/dev/null || true
        [[ $ready == ready ]] || { echo "http_wrk.sh: the idle clients did not get ready against $server ($mode)" >&2; continue; }
        awk -v s="$server" -v m="$mode" -v b="$before" -v a="$after" -v n="$count" \
            'BEGIN { printf "%-6s %-5s resident %7d KiB -> %7d KiB with %d idle keep-alive connections: %.2f KiB each\n", s, m, b, a, n, (a - b) / n }'
    done
    stop_all
done
finish
