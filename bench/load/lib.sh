# Pieces the load benches share; sourced by them, not run.
#   bench_require NAME PROGRAM...  each PROGRAM is built, else NAME says which is not and the bench exits 2
#   bench_start_work               $work, a fresh folder, and $pids, the processes a bench starts: at exit
#                                  every listed process is stopped and the folder removed
#   bench_wait_port FILE           prints the port of the first "listening on [::]:PORT" line in FILE,
#                                  waiting up to 10 s for it; prints nothing if none came
#   bench_open_files NAME COUNT    raises the open-file limit to its hard limit; below COUNT, NAME says so
#                                  and the bench exits 2

bench_require() {
    local name=$1 program
    shift
    for program in "$@"; do
        [[ -x $program ]] || { echo "$name: $program is not built" >&2; exit 2; }
    done
}

bench_cleanup() {
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}

bench_start_work() {
    work=$(mktemp -d)
    pids=()
    trap bench_cleanup EXIT
}

bench_open_files() {
    ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
    if (( $(ulimit -n) < $2 )); then
        echo "$1: at least $2 open files are needed, the limit is $(ulimit -n)" >&2
        exit 2
    fi
}

bench_wait_port() {
    local port=""
    for _ in $(seq 200); do
        port=$(sed -n 's/.*listening on \[::\]:\([0-9]*\).*$/\1/p' "$1" 2>/dev/null | head -n 1)
        [[ -n $port ]] && break
        sleep 0.05
    done
    echo "$port"
}
