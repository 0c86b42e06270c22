#!/usr/bin/env bash
# The test command's runner: each suite is configured (once), built and run
# quietly, its output kept in a log, and reported in one line; failures are
# shown with their output. The last line of a run is its verdict over every
# suite, "N passed, M failed", and the status is non-zero when anything failed.
#
#   suite.sh begin BUILD
#   suite.sh NAME DIR [--configure CMAKE_ARGS...] [--build BUILD_ARGS...] [--ctest CTEST_ARGS...]
#   suite.sh end BUILD
#
# NAME's tree DIR (directly inside BUILD) is configured with `cmake -B DIR
# CMAKE_ARGS` when it has no cache yet (an existing tree gets the -DORVEK_*
# options of CMAKE_ARGS again), built with `cmake --build DIR BUILD_ARGS`, and tested with
# `ctest --test-dir DIR CTEST_ARGS`. A configure or build that fails counts as
# one failure and its tests are not run. Logs go to BUILD/logs. JOBS sets the
# parallelism (default: the number of processors).
set -uo pipefail

jobs=${JOBS:-$(nproc)}

case ${1:?usage: suite.sh begin BUILD | suite.sh NAME DIR ... | suite.sh end BUILD} in
begin)
    build=${2:?usage: suite.sh begin BUILD}
    rm -rf "$build/results"
    mkdir -p "$build/results" "$build/logs"
    exit 0
    ;;
end)
    build=${2:?usage: suite.sh end BUILD}
    passed=0 failed=0 suites=0
    for result in "$build"/results/*; do
        [ -f "$result" ] || continue
        read -r p f _ <"$result"
        passed=$((passed + p)) failed=$((failed + f)) suites=$((suites + 1))
    done
    [ "$suites" -gt 0 ] || failed=$((failed + 1))  # nothing ran: not a pass
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
    ;;
esac

name=$1
dir=${2:?usage: suite.sh NAME DIR [--configure ARGS...] [--build ARGS...] [--ctest ARGS...]}
shift 2
configure=() build=() ctest=() part=""
for arg in "$@"; do
    case $arg in
    --configure | --build | --ctest) part=${arg#--}; [ "$part" = ctest ] && ctest_wanted=1 ;;
    *)
        case $part in
        configure) configure+=("$arg") ;;
        build) build+=("$arg") ;;
        ctest) ctest+=("$arg") ;;
        *) echo "suite.sh: '$arg' comes before --configure, --build or --ctest" >&2; exit 2 ;;
        esac
        ;;
    esac
done

root=$(dirname "$dir")
logs=$root/logs
results=$root/results
mkdir -p "$logs" "$results"
started=$SECONDS

# record PASSED FAILED SKIPPED WHAT
record() {
    echo "$1 $2 $3" >"$results/$name"
    printf '%-12s %s (%d s)\n' "$name" "$4" $((SECONDS - started))
}

# step LOG COMMAND...: runs the command into the log; on failure shows the
# log's end and records one failure.
step() {
    local log=$logs/$name.$1.log
    shift
    if ! "$@" >"$log" 2>&1; then
        tail -n 40 "$log"
        record 0 1 0 "FAILED: $* (log: $log)"
        exit 0
    fi
}

if [ ! -f "$dir/CMakeCache.txt" ]; then
    step configure cmake -B "$dir" "${configure[@]}"
else
    # A tree configured earlier (perhaps otherwise) gets the project's own
    # options again, such as ORVEK_WERROR; its compiler and preset stay.
    options=()
    for arg in "${configure[@]}"; do [[ $arg == -DORVEK_* ]] && options+=("$arg"); done
    [ ${#options[@]} -eq 0 ] || step configure cmake "${options[@]}" "$dir"
fi
step build cmake --build "$dir" -j "$jobs" "${build[@]}"
if [ -z "${ctest_wanted:-}" ]; then
    record 0 0 0 "built"
    exit 0
fi

log=$logs/$name.log
junit=$(cd "$logs" && pwd)/$name.xml
rm -f "$junit"
ctest --test-dir "$dir" -j "$jobs" --output-on-failure --output-junit "$junit" "${ctest[@]}" >"$log" 2>&1
if [ ! -f "$junit" ]; then
    tail -n 40 "$log"
    record 0 1 0 "FAILED: ctest did not run (log: $log)"
    exit 0
fi
count() { grep -o -m1 "$1=\"[0-9]*\"" "$junit" | grep -o '[0-9]*' || echo 0; }
tests=$(count tests) failures=$(count failures) skipped=$(count skipped) disabled=$(count disabled)
skipped=$((skipped + disabled))
passed=$((tests - failures - skipped))
if [ "$tests" -eq 0 ]; then
    tail -n 20 "$log"
    record 0 1 0 "FAILED: no tests ran (log: $log)"
    exit 0
fi
if [ "$failures" -gt 0 ]; then
    # Each failed test's result line and the output ctest printed after it.
    awk 'BEGIN { fail = "[*][*][*](Failed|Exception|Timeout|Not Run)|[(](Failed|Timeout|SEGFAULT|Subprocess)" }
         /^ *[0-9]+\/[0-9]+ Test +#/ { show = ($0 ~ fail) }
         /^ *Start +[0-9]+:|^[0-9]+% tests passed/ { show = 0 }
         show' "$log"
fi
summary="$passed passed, $failures failed"
[ "$skipped" -gt 0 ] && summary+=", $skipped skipped"
record "$passed" "$failures" "$skipped" "$summary"
