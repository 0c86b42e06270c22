# Shared by the shell tests: `expect` runs a command and compares its exit
# status, standard output and standard error with what is expected. Needs
# $work, a directory the test may write to. Source it; do not run it.

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# expect NAME STATUS STDOUT STDERR COMMAND...
# Output is compared whole, less trailing newlines (as $(...) strips them).
expect() {
    local name=$1 want_status=$2 want_out=$3 want_err=$4
    shift 4
    local out err status=0
    out=$("$@" 2>"$work/.stderr") || status=$?
    err=$(cat "$work/.stderr")
    [ "$status" = "$want_status" ] || fail "$name: exit status $status, expected $want_status (stderr: $err)"
    [ "$out" = "$want_out" ] || fail "$name: standard output was"$'\n'"$out"$'\n'"expected"$'\n'"$want_out"
    [ "$err" = "$want_err" ] || fail "$name: standard error was"$'\n'"$err"$'\n'"expected"$'\n'"$want_err"
    echo "ok: $name"
}
