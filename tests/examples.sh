#!/usr/bin/env bash
# Runs the example programs of examples/ and checks what they print and
# return, so that the guide's samples (which are excerpts of them) keep doing
# what the guide says.
#
#   examples.sh EXAMPLE BIN_DIR
#
# EXAMPLE is the program to check; BIN_DIR holds the built examples.
set -euo pipefail

name=${1:?usage: examples.sh EXAMPLE BIN_DIR}
bin=${2:?usage: examples.sh EXAMPLE BIN_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/expect.sh"

# Built for another architecture: ORVEK_EMULATOR (for instance
# "qemu-aarch64 -L /usr/aarch64-linux-gnu") runs each program, through a
# script of the same name that keeps the process, so that $! and signals reach
# the program itself.
if [ -n "${ORVEK_EMULATOR:-}" ]; then
    mkdir "$work/bin"
    for program in "$bin"/*; do
        [ -f "$program" ] && [ -x "$program" ] || continue
        printf '#!/bin/sh\nexec %s "%s" "$@"\n' "$ORVEK_EMULATOR" "$program" >"$work/bin/${program##*/}"
        chmod +x "$work/bin/${program##*/}"
    done
    bin=$work/bin
fi

check_hello_args() {
    expect "no arguments" 0 "hello, world! (13 bytes)" "" "$bin/hello_args"
    expect "a name and arguments, one empty" 0 "hello, orvek! (13 bytes)
[0] --name=orvek| 12
[1] a         |  1
[2]           |  0
[3] two words |  9" "" "$bin/hello_args" --name=orvek a "" "two words"
    expect "the last --name wins" 0 "hello, b! (9 bytes)
[0] --name=a  |  8
[1] --name=b  |  8" "" "$bin/hello_args" --name=a --name=b
    expect "an empty name" 2 "" "hello_args: --name= needs a name" "$bin/hello_args" --name=
    # 100000 arguments: every one listed, the last with its index.
    local out
    out=$("$bin/hello_args" $(seq 100000)) || fail "100000 arguments: exit status $?"
    [ "$(wc -l <<<"$out")" = 100001 ] || fail "100000 arguments: $(wc -l <<<"$out") lines"
    [ "$(tail -n 1 <<<"$out")" = "[99999] 100000    |  6" ] || fail "100000 arguments: last line $(tail -n 1 <<<"$out")"
    echo "ok: 100000 arguments"
}

check_file_tool() {
    local file=$work/notes.txt
    printf 'hello world\n' >"$file"
    expect "put overwrites the start only" 0 "" "" "$bin/file_tool" put "$file" HELLO
    expect "append adds a line" 0 "" "" "$bin/file_tool" append "$file" "second line"
    [ "$(cat "$file")" = $'HELLO world\nsecond line' ] || fail "file after put and append: $(cat "$file")"
    expect "show reads every file, reporting the missing one" 1 "== $file: 24 bytes
HELLO world
second line
== $file: 24 bytes
HELLO world
second line" "file_tool: cannot read $work/missing: No such file or directory" \
        "$bin/file_tool" show "$file" "$work/missing" "$file"
    expect "put creates nothing" 1 "" "file_tool: cannot put $work/new (the file must exist)" \
        "$bin/file_tool" put "$work/new" text
    [ ! -e "$work/new" ] || fail "put created $work/new"
    expect "append creates nothing" 1 "" "file_tool: cannot append $work/new (the file must exist)" \
        "$bin/file_tool" append "$work/new" text
    expect "usage" 2 "" "usage: file_tool show FILE... | file_tool put|append|replace FILE TEXT | file_tool list DIR" \
        "$bin/file_tool" put "$file"
    expect "replace makes the file hold the text alone" 0 "" "" "$bin/file_tool" replace "$file" bye
    [ "$(cat "$file")" = bye ] || fail "file after replace: $(cat "$file")"
    expect "replace creates a file" 0 "" "" "$bin/file_tool" replace "$work/new" fresh
    [ "$(cat "$work/new")" = fresh ] || fail "created by replace: $(cat "$work/new")"
    expect "replace into a missing directory" 1 "" \
        "file_tool: cannot replace $work/none/x: No such file or directory" "$bin/file_tool" replace "$work/none/x" t
    mkdir "$work/listed" "$work/listed/sub"
    : >"$work/listed/b"
    ln -s b "$work/listed/a"
    mkfifo "$work/listed/c"
    expect "list sorts by name and tells the kinds" 0 "l a
- b
? c
d sub" "" "$bin/file_tool" list "$work/listed"
    expect "list of a missing directory" 1 "" "file_tool: cannot list $work/none: No such file or directory" \
        "$bin/file_tool" list "$work/none"
    rm -rf "$work/listed" "$work/new"

    # Large files: one that fits the main arena comes out byte for byte, NULs
    # included; one larger than the arena is refused and not shown at all.
    head -c 20000000 /dev/urandom >"$work/large.bin"
    "$bin/file_tool" show "$work/large.bin" >"$work/large.out" || fail "a large file: exit status $?"
    { printf '== %s: 20000000 bytes\n' "$work/large.bin"; cat "$work/large.bin"; } | cmp -s - "$work/large.out" \
        || fail "a large file did not come out byte for byte"
    echo "ok: a large file"
    truncate -s 70000000 "$work/huge.bin"  # sparse: refused by its size before any read
    expect "a file larger than the arena" 1 "" "file_tool: cannot read $work/huge.bin: File too large" \
        "$bin/file_tool" show "$work/huge.bin"
    rm -f "$work/large.bin" "$work/large.out" "$work/huge.bin"
}

# repeat_line LINE COUNT: LINE, COUNT times.
repeat_line() {
    awk -v line="$1" -v count="$2" 'BEGIN { for (i = 0; i < count; i++) print line }'
}

check_line_stats() {
    cat >"$work/requests.log" <<'LOG'
GET /index.html 200 5120 0.012
GET /missing 404 0 0.003
POST /upload 201 1048576 1.5

garbage line
GET /big 200 12abc 0.1
GET /slow 503 4294967296 2.25
GET /odd 200 1 1.5x
GET /huge 200 18446744073709551616 0.1
GET /wrap 200 1 0.4294967296
GET /tib 200 1099511627776 0.5
GET /over 200 1099511627777 0.5
LOG
    expect "a log with rejected lines" 0 "GET    /index.html      200       5120 B   0.012 s
GET    /missing         404          0 B   0.003 s
POST   /upload          201    1048576 B   1.500 s
line 5: not a request: 'garbage line'
line 6: not a request: 'GET /big 200 12abc 0.1'
GET    /slow            503 4294967296 B   2.250 s
line 8: not a request: 'GET /odd 200 1 1.5x'
line 9: not a request: 'GET /huge 200 18446744073709551616 0.1'
line 10: not a request: 'GET /wrap 200 1 0.4294967296'
GET    /tib             200 1099511627776 B   0.500 s
line 12: not a request: 'GET /over 200 1099511627777 0.5'
5 requests (2xx 3, 3xx 0, 4xx 1, 5xx 1), 6 rejected
1103807648768 bytes sent, slowest /slow (2.250 s)" "" "$bin/line_stats" "$work/requests.log"
    : >"$work/empty.log"
    expect "an empty log" 0 "0 requests (2xx 0, 3xx 0, 4xx 0, 5xx 0), 0 rejected
0 bytes sent, slowest - (0.000 s)" "" "$bin/line_stats" "$work/empty.log"
    expect "a missing log" 1 "" "line_stats: cannot read $work/none: No such file or directory" \
        "$bin/line_stats" "$work/none"

    # Large logs: the report is whole, or refused with one line and status 1.
    repeat_line 'GET /index.html 200 5120 0.012' 500000 >"$work/large.log"
    "$bin/line_stats" "$work/large.log" >"$work/large.out" || fail "a large log: exit status $?"
    [ "$(wc -l <"$work/large.out")" = 500002 ] || fail "a large log: $(wc -l <"$work/large.out") lines of report"
    [ "$(tail -n 2 "$work/large.out")" = "500000 requests (2xx 500000, 3xx 0, 4xx 0, 5xx 0), 0 rejected
2560000000 bytes sent, slowest /index.html (0.012 s)" ] || fail "a large log: totals $(tail -n 2 "$work/large.out")"
    echo "ok: a large log"
    # Sizes where the report, then the row list, then the line list no longer fit.
    local lines
    for lines in 1000000 2100000 4300000; do
        repeat_line 'GET / 200 1 1' $lines >"$work/huge.log"
        expect "a log of $lines lines, too large to report on" 1 "" \
            "line_stats: $work/huge.log is too large to report on: out of memory" "$bin/line_stats" "$work/huge.log"
    done
    truncate -s 70000000 "$work/huge.log"  # sparse: refused by its size before any read
    expect "a log larger than the arena" 1 "" "line_stats: cannot read $work/huge.log: File too large" \
        "$bin/line_stats" "$work/huge.log"
    # One line of spaces: its field list alone is larger than a scratch arena.
    awk 'BEGIN { s = " "; while (length(s) < 8000000) s = s s; print s }' >"$work/huge.log"
    expect "a line with too many fields" 1 "" \
        "line_stats: $work/huge.log is too large to report on: out of memory" "$bin/line_stats" "$work/huge.log"
    rm -f "$work/large.log" "$work/large.out" "$work/huge.log"
}

check_dates() {
    # A zone without tzdata: nine hours east of UTC, which must not matter.
    expect "fixed timestamps, always UTC" 0 "0: Thursday 1970-01-01 00:00:00 UTC
86399: Thursday 1970-01-01 23:59:59 UTC
951782400: Tuesday 2000-02-29 00:00:00 UTC
1700000000: Tuesday 2023-11-14 22:13:20 UTC" "" env TZ=JST-9 "$bin/dates" 0 86399 951782400 1700000000
    local now
    now=$("$bin/dates")
    [[ $now =~ ^now:\ [A-Z][a-z]+day\ [0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ UTC$ ]] \
        || fail "the current time: '$now'"
    echo "ok: the current time"
    # 100000 timestamps: a line for each, the last one right.
    local out
    out=$("$bin/dates" $(seq 0 99999)) || fail "100000 timestamps: exit status $?"
    [ "$(wc -l <<<"$out")" = 100000 ] || fail "100000 timestamps: $(wc -l <<<"$out") lines"
    [ "$(tail -n 1 <<<"$out")" = "99999: Friday 1970-01-02 03:46:39 UTC" ] \
        || fail "100000 timestamps: last line $(tail -n 1 <<<"$out")"
    echo "ok: 100000 timestamps"
    expect "RFC 3339 times, with offsets and a fraction" 0 "2026-12-25T11:30:00.25+01:30: Friday 2026-12-25 10:00:00 UTC
2000-02-29t23:59:59-00:00: Tuesday 2000-02-29 23:59:59 UTC
1969-12-31T23:00:00-01:00: Thursday 1970-01-01 00:00:00 UTC" "" \
        "$bin/dates" 2026-12-25T11:30:00.25+01:30 2000-02-29t23:59:59-00:00 1969-12-31T23:00:00-01:00
    expect "written as RFC 3339" 0 "0: 1970-01-01T00:00:00Z
2026-12-25T11:30:00.250+01:30: 2026-12-25T10:00:00.25Z
99999999999: 5138-11-16T09:46:39Z" "" \
        "$bin/dates" --rfc3339 0 2026-12-25T11:30:00.250+01:30 99999999999
    expect "a year RFC 3339 cannot write" 1 "" "dates: '0000-01-01T00:00:00+00:01' is outside years 0000 to 9999" \
        "$bin/dates" --rfc3339 0000-01-01T00:00:00+00:01
    expect "local time east of UTC" 0 "0: Thursday 1970-01-01 09:00:00 +09:00" "" env TZ=JST-9 "$bin/dates" --local 0
    expect "local time west of UTC, with minutes" 0 "0: Wednesday 1969-12-31 20:30:00 -03:30
2026-12-25T10:00:00Z: Friday 2026-12-25 06:30:00 -03:30" "" env "TZ=<-0330>3:30" "$bin/dates" --local 0 \
        2026-12-25T10:00:00Z
    local bad
    for bad in 12x "" 100000000000 -1 2026-12-25T10:00:60Z 2026-12-25T10:00:00 2023-02-29T00:00:00Z; do
        expect "not a time: '$bad'" 2 "" \
            "dates: '$bad' is neither a number of seconds (0 to 99999999999) nor an RFC 3339 time" "$bin/dates" "$bad"
    done
}

check_paths() {
    expect "a name with '..' and white space around it" 0 "name       'a/b/../c.TXT'
normal     'a/c.TXT'
parent     'a/b/..'
base       'c.TXT'
extension  '.TXT' (text)
served as  '/srv/www/a/c.TXT'
characters 12" "" "$bin/paths" $' \ta/b/../c.TXT\r\n'
    expect "names that climb, the root and the empty name" 0 "name       '../../etc/passwd'
normal     '../../etc/passwd'
parent     '../../etc'
base       'passwd'
extension  ''
served as  '/var/www/etc/passwd'
characters 16

name       '/'
normal     '/'
parent     '/'
base       ''
extension  ''
served as  '/var/www/'
characters 1

name       ''
normal     '.'
parent     ''
base       ''
extension  ''
served as  '/var/www/'
characters 0

name       'x/.profile'
normal     'x/.profile'
parent     'x'
base       '.profile'
extension  ''
served as  '/var/www/x/.profile'
characters 10" "" "$bin/paths" --root /var/www/ ../../etc/passwd / "" x/.profile
    # Bytes 0xFF and 0xFE are not UTF-8; the last three bytes are U+FFFD, which is.
    local dir=$'caf\xc3\xa9' file=$'\xff\xfe.\xef\xbf\xbd' extension=$'.\xef\xbf\xbd'
    expect "bytes that are not UTF-8, and U+FFFD itself" 0 "name       '$dir/$file'
normal     '$dir/$file'
parent     '$dir'
base       '$file'
extension  '$extension'
served as  '/srv/www/$dir/$file'
characters 9, 2 of them not UTF-8" "" "$bin/paths" "$dir/$file"
    expect "no name" 2 "" "usage: paths [--root DIR] NAME..." "$bin/paths"
}

check_workers() {
    expect "four workers" 0 "worker 0: squares of 0..99999 sum to 333328333350000
worker 1: squares of 100000..199999 sum to 2333318333350000
worker 2: squares of 200000..299999 sum to 6333308333350000
worker 3: squares of 300000..399999 sum to 12333298333350000" "" "$bin/workers"
    expect "one worker" 0 "worker 0: squares of 0..99999 sum to 333328333350000" "" "$bin/workers" 1
    local bad
    for bad in 17 0 3x "" 4294967297; do
        expect "a count of '$bad'" 2 "" "usage: workers [COUNT]   (1 to 16)" "$bin/workers" "$bad"
    done
}

# Against the echo server on ::1, at a port the system picks; every wait is
# bounded, and the server is stopped on every way out.
check_tcp_client() {
    # Made before the server starts, so the first look for its port cannot race the redirection.
    : >"$work/server.out"
    "$bin/echo_server" 0 >"$work/server.out" 2>&1 &
    server=$!
    trap 'kill "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
    local port="" i
    for i in $(seq 100); do
        port=$(sed -n 's/^echo_server: listening on \[::\]:\([0-9]*\)$/\1/p' "$work/server.out")
        [ -n "$port" ] && break
        kill -0 "$server" 2>/dev/null || fail "echo_server exited: $(cat "$work/server.out")"
        sleep 0.05
    done
    [ -n "$port" ] || fail "echo_server did not report its port within 5 s"

    expect "a short message" 0 "sent 11 bytes, received 11: hello, echo" "" \
        timeout 10 "$bin/tcp_client" ::1 "$port" "hello, echo"
    # Larger than one read of the echo: the reply arrives in pieces.
    local long
    long=$(head -c 100000 /dev/zero | tr '\0' x)
    expect "a message of 100000 bytes" 0 "sent 100000 bytes, received 100000: $long" "" \
        timeout 10 "$bin/tcp_client" ::1 "$port" "$long"
    expect "not an address" 1 "" "errconn: Invalid argument" timeout 10 "$bin/tcp_client" 127.0.0.1 "$port" x
    expect "usage" 2 "" \
        "usage: tcp_client ADDRESS PORT MESSAGE   (an IPv6 address such as ::1, a port 1 to 65535)" \
        "$bin/tcp_client" ::1 70000 x
    expect "a port with a trailing byte" 2 "" \
        "usage: tcp_client ADDRESS PORT MESSAGE   (an IPv6 address such as ::1, a port 1 to 65535)" \
        "$bin/tcp_client" ::1 "${port}x" x

    kill -TERM "$server"
    local status=0
    timeout 10 tail --pid="$server" -f /dev/null || fail "echo_server did not stop within 10 s"
    wait "$server" || status=$?
    [ "$status" = 0 ] || fail "echo_server exit status $status"
    expect "nothing listens any more" 1 "" "errconn: Connection refused" \
        timeout 10 "$bin/tcp_client" ::1 "$port" x
}

"check_$name"
