#!/usr/bin/env bash
# Whole-process speed and memory of day3, every program timed in the same run,
# alternately, one process per sample, pinned to one CPU when taskset exists:
#   1. inputs of 4 MB and 40 MB (lines of 100 seeded random digits): day3
#      against the hand-tuned reference day3_mmap (mmap + memchr + SSE2
#      maxima), the std::getline solution day3_getline and, when one is
#      given, an earlier build of day3, each with the input as written (its
#      pages cached) and re-read (dropped with POSIX_FADV_DONTNEED before
#      every run); targets on 40 MB: day3 at most 0.7x the reference's time
#      as written and 0.55x re-read, 5x faster than day3_getline, at most
#      0.6x the earlier build's time;
#   2. day3's peak resident set at every size, 1 GB included (target: 4 MiB);
#   3. a 1 GB input of valid lines: day3's answer against the reference's;
#   4. 4 GB: day3 on up to 8 threads against one thread and cat (targets
#      0.15x and 0.5x their times, 4 MiB of peak RSS per thread), beside the
#      machine's own pread and memory speeds;
#   5. the 20 KB sample day3/day3-input: day3 against an empty statically
#      linked C program (target: within 1.15x) and an empty dynamic one.
# Medians are reported with their spread (lowest and highest sample).
# Usage: bench/day3_speed.sh BUILD_DIR   (a Release build with day3 and
# bench/day3_getline built)
# Settings: DAY3_SPEED_RUNS samples per program and size (default 11);
# DAY3_BASELINE, a day3 binary to compare with (for instance one built from an
# earlier commit: git worktree add /tmp/old REV && cmake -S /tmp/old -B
# /tmp/old/build && cmake --build /tmp/old/build --target day3);
# DAY3_SPEED_GIGABYTE=0 skips the 1 GB input (it needs 1 GB in TMPDIR);
# DAY3_SPEED_FOUR_GIGABYTES=0 skips the 4 GB one (it needs 5 GiB free there);
# DAY3_SPEED_SIZES, the small inputs' megabytes (default "4 40", "" for none).
# Exits 1 when the programs disagree or a tool cannot be built; a missed target
# is reported, not an error, as timings on a shared machine are noisy.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
day3=$build/day3
getline=$build/bench/day3_getline
baseline=${DAY3_BASELINE:+$(cd "$(dirname "$DAY3_BASELINE")" && pwd)/$(basename "$DAY3_BASELINE")}
runs=${DAY3_SPEED_RUNS:-11}
gigabyte=${DAY3_SPEED_GIGABYTE:-1}
fourGigabytes=${DAY3_SPEED_FOUR_GIGABYTES:-1}
oneThread=$build/bench/day3_one_thread
width=100
startupBatch=200  # process starts per timed sample on the small input

for program in "$day3" "$getline" ${baseline:+"$baseline"}; do
    [ -x "$program" ] || { echo "day3_speed: $program is not built" >&2; exit 1; }
done
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$(( $(nproc) - 1 ))")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Helpers: a launcher that times a batch of process runs and reports the peak
# RSS, the input generator, the reference solver, the page-cache tool, the
# machine's own read and memory speeds, and two empty C programs.
cc -O2 -o "$tmp/proc_timer" "$src/bench/proc_timer.c"
cc -O2 -o "$tmp/gen_digits" "$src/bench/gen_digits.c"
cc -O2 -o "$tmp/day3_mmap" "$src/bench/day3_mmap.c"
cc -O2 -o "$tmp/page_cache" "$src/bench/page_cache.c"
cc -O2 -pthread -o "$tmp/read_limits" "$src/bench/read_limits.c"
mmapRef=$tmp/day3_mmap
printf 'int main(void){return 0;}\n' >"$tmp/empty.c"
cc -O2 -o "$tmp/empty" "$tmp/empty.c"
cc -O2 -static -o "$tmp/empty_static" "$tmp/empty.c"

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
lowest() { printf '%s\n' "$@" | sort -g | head -1; }
highest() { printf '%s\n' "$@" | sort -g | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.2f", ns / 1e6 }'; }
us() { awk -v ns="$1" 'BEGIN { printf "%.0f", ns / 1e3 }'; }
mib() { awk -v kib="$1" 'BEGIN { printf "%.2f", kib / 1024 }'; }
# "median (lowest-highest)" of samples, through the unit function $1.
spread() { local unit=$1; shift; echo "$("$unit" "$(median "$@")") ($("$unit" "$(lowest "$@")")-$("$unit" "$(highest "$@")"))"; }
plain() { printf '%.2f' "$1"; }
verdict() { awk -v v="$1" -v t="$3" -v op="$2" 'BEGIN { ok = op == "<=" ? v <= t : v >= t; print ok ? "met" : "MISSED" }'; }

# One timed sample of `program` in the current directory: "NS RSS_KIB".
sample() { "${pin[@]}" "$tmp/proc_timer" "$1" "$2"; }

declare -A rssAt=()
# Sizes and their timings, in both page-cache states of the input: as written
# (its pages cached, as the generator left them) and re-read (written back and
# dropped before every run, so every run reads the device). Each program in
# turn, one sample each per round.
for size in ${DAY3_SPEED_SIZES-4 40}; do
    lines=$(( size * 10000 ))
    mkdir "$tmp/$size"
    "$tmp/gen_digits" 20240603 "$lines" "$width" >"$tmp/$size/day3-input"
    cd "$tmp/$size"
    answer=$("$day3")
    for other in "$mmapRef" "$getline" ${baseline:+"$baseline"}; do
        theirs=$("$other")
        if [ "$answer" != "$theirs" ]; then
            echo "day3_speed: on $size MB day3 prints $answer but $other prints $theirs" >&2
            exit 1
        fi
    done
    echo "== $size MB input: $(stat -c %s day3-input) bytes, $lines lines; all print $answer"
    names=(day3 day3_mmap day3_getline ${baseline:+baseline})
    programs=("$day3" "$mmapRef" "$getline" ${baseline:+"$baseline"})
    for state in written reread; do
        if [ "$state" = written ]; then
            echo "  as written: $("$tmp/page_cache" state day3-input)% of the input's pages cached before the runs"
        else
            "$tmp/page_cache" drop day3-input
            echo "  re-read: written back and dropped before every run ($("$tmp/page_cache" state day3-input)%" \
                 "cached after a drop)"
        fi
        times=()
        for ((i = 0; i < runs; i++)); do
            for p in "${!programs[@]}"; do
                [ "$state" = reread ] && "$tmp/page_cache" drop day3-input
                read -r t rss <<<"$(sample 1 "${programs[$p]}")"
                times[$p]="${times[$p]:-} $t"
                if [ "$p" -eq 0 ]; then rssAt[$size]=$(( ${rssAt[$size]:-0} > rss ? ${rssAt[$size]:-0} : rss )); fi
            done
        done
        for p in "${!programs[@]}"; do
            # shellcheck disable=SC2206
            mine=(${times[0]}); theirs=(${times[$p]})
            line="    ${names[$p]}: $(spread ms "${theirs[@]}") ms"
            if [ "$p" -gt 0 ]; then
                r=(); for ((i = 0; i < runs; i++)); do r+=("$(ratio "${mine[$i]}" "${theirs[$i]}")"); done
                line+="; day3 takes $(spread plain "${r[@]}")x its time"
                if [ "$size" -eq 40 ]; then
                    case ${names[$p]}/$state in
                    day3_mmap/written) line+=" (target <= 0.7x: $(verdict "$(median "${r[@]}")" "<=" 0.7))" ;;
                    day3_mmap/reread) line+=" (target <= 0.55x: $(verdict "$(median "${r[@]}")" "<=" 0.55))" ;;
                    day3_getline/*) line+=" (target <= 0.20x, 5x faster: $(verdict "$(median "${r[@]}")" "<=" 0.2))" ;;
                    baseline/*) line+=" (target <= 0.6x: $(verdict "$(median "${r[@]}")" "<=" 0.6))" ;;
                    esac
                fi
            fi
            echo "$line"
        done
    done
    echo "  day3 peak RSS: $(mib "${rssAt[$size]}") MiB (target <= 4 MiB: $(verdict "${rssAt[$size]}" "<=" 4096))"
    cd "$tmp"
done
[ -n "$baseline" ] || echo "  (no earlier build to compare with: set DAY3_BASELINE)"

# 1 GB of valid lines: the right answer, still in a few MiB.
if [ "$gigabyte" != 0 ]; then
    mkdir "$tmp/1000"
    "$tmp/gen_digits" 19700101 10000000 "$width" >"$tmp/1000/day3-input"
    cd "$tmp/1000"
    answer=$("$day3")
    expected=$("$mmapRef")
    read -r t rss <<<"$(sample 1 "$day3")"
    [ "$answer" = "$expected" ] && good=right || good=WRONG
    echo "== 1 GB input: $(stat -c %s day3-input) bytes; day3 prints $answer, the reference $expected ($good);" \
         "$(ms "$t") ms; peak RSS $(mib "$rss") MiB (target <= 4 MiB: $(verdict "$rss" "<=" 4096))"
    rm -f day3-input
    cd "$tmp"
    [ "$good" = right ] || exit 1
fi

# 4 GB of valid lines, made in the bench's own folder and removed after:
# day3 on up to 8 threads of the last CPUs against day3 held to one thread
# (bench/day3_one_thread) and cat FILE > /dev/null on one CPU, with the
# machine's own limits beside them: one- and eight-thread pread of the cached
# file and a memory sum. Targets: at most 0.15x the one thread's time and 0.5x
# cat's, peak RSS at most 4 MiB per thread.
if [ "$fourGigabytes" != 0 ]; then
    freeKib=$(df -Pk "$tmp" | awk 'NR == 2 { print $4 }')
    if [ "$freeKib" -lt $(( 5 * 1024 * 1024 )) ]; then
        echo "== 4 GB input: skipped, only $(( freeKib / 1024 )) MiB free in $tmp (5 GiB needed)"
    elif [ ! -x "$oneThread" ]; then
        echo "== 4 GB input: skipped, $oneThread is not built"
    else
        cpus=$(nproc)
        threads=$(( cpus > 8 ? 8 : cpus ))
        [ "$cpus" -gt 8 ] || echo "  (nproc is $cpus: an 8-thread figure needs more than 8 CPUs)"
        many=(); one=()
        if command -v taskset >/dev/null; then
            many=(taskset -c "$(( cpus - threads ))-$(( cpus - 1 ))")
            one=(taskset -c "$(( cpus - 1 ))")
        fi
        mkdir "$tmp/4000"
        cd "$tmp/4000"
        "$tmp/gen_digits" 19991231 40000000 "$width" >day3-input
        printf '#!/bin/sh\nexec cat day3-input\n' >"$tmp/cat_input"
        chmod +x "$tmp/cat_input"
        answer=$("${many[@]}" "$day3")
        single=$("${one[@]}" "$oneThread")
        [ "$answer" = "$single" ] || { echo "day3_speed: on 4 GB day3 prints $answer, one thread $single" >&2; exit 1; }
        echo "== 4 GB input: $(stat -c %s day3-input) bytes, $(( 40000000 )) lines; both print $answer;" \
             "$("$tmp/page_cache" state day3-input)% of its pages cached (as written)"
        d=(); o=(); c=(); r1=(); r2=(); rssMax=0
        for ((i = 0; i < runs; i++)); do
            read -r t rss <<<"$("${many[@]}" "$tmp/proc_timer" 1 "$day3")"; d+=("$t")
            rssMax=$(( rss > rssMax ? rss : rssMax ))
            read -r t _ <<<"$("${one[@]}" "$tmp/proc_timer" 1 "$oneThread")"; o+=("$t")
            read -r t _ <<<"$("${one[@]}" "$tmp/proc_timer" 1 "$tmp/cat_input")"; c+=("$t")
            r1+=("$(ratio "${d[$i]}" "${o[$i]}")"); r2+=("$(ratio "${d[$i]}" "${c[$i]}")")
        done
        echo "  day3 on $threads threads: $(spread ms "${d[@]}") ms; one thread: $(spread ms "${o[@]}") ms;" \
             "cat: $(spread ms "${c[@]}") ms"
        echo "  day3 takes $(spread plain "${r1[@]}")x the one thread's time (target <= 0.15x:" \
             "$(verdict "$(median "${r1[@]}")" "<=" 0.15)) and $(spread plain "${r2[@]}")x cat's" \
             "(target <= 0.5x: $(verdict "$(median "${r2[@]}")" "<=" 0.5))"
        echo "  day3 peak RSS: $(mib "$rssMax") MiB on $threads threads (target <= $(( 4 * threads )) MiB:" \
             "$(verdict "$rssMax" "<=" $(( 4096 * threads ))))"
        p1=(); p8=(); s1=(); s8=()
        for ((i = 0; i < 5; i++)); do
            p1+=("$("${one[@]}" "$tmp/read_limits" pread day3-input 1 | cut -d' ' -f2)")
            p8+=("$("${many[@]}" "$tmp/read_limits" pread day3-input "$threads" | cut -d' ' -f2)")
            s1+=("$("${one[@]}" "$tmp/read_limits" sum 1024 1 | cut -d' ' -f2)")
            s8+=("$("${many[@]}" "$tmp/read_limits" sum 1024 "$threads" | cut -d' ' -f2)")
        done
        echo "  the machine (GB/s, 5 rounds): pread of the cached file $(spread plain "${p1[@]}") on one thread," \
             "$(spread plain "${p8[@]}") on $threads; a memory sum $(spread plain "${s1[@]}") on one," \
             "$(spread plain "${s8[@]}") on $threads"
        rm -f day3-input
        cd "$tmp"
    fi
fi

# Start-up: the whole process on the 20 KB sample against empty C programs.
mkdir "$tmp/sample"
cp "$src/day3/day3-input" "$tmp/sample/day3-input"
cd "$tmp/sample"
"$day3" >/dev/null
startTimes=(); staticTimes=(); dynamicTimes=(); staticRatios=(); dynamicRatios=()
for ((i = 0; i < runs; i++)); do
    read -r t1 _ <<<"$(sample "$startupBatch" "$day3")"
    read -r t2 _ <<<"$(sample "$startupBatch" "$tmp/empty_static")"
    read -r t3 _ <<<"$(sample "$startupBatch" "$tmp/empty")"
    startTimes+=("$t1"); staticTimes+=("$t2"); dynamicTimes+=("$t3")
    staticRatios+=("$(ratio "$t1" "$t2")"); dynamicRatios+=("$(ratio "$t1" "$t3")")
done
echo "== 20 KB sample, us per process: day3 $(spread us "${startTimes[@]}"), empty static C program" \
     "$(spread us "${staticTimes[@]}"), empty dynamic C program $(spread us "${dynamicTimes[@]}")"
echo "  day3 takes $(spread plain "${staticRatios[@]}")x the empty static program's time" \
     "(target <= 1.15x: $(verdict "$(median "${staticRatios[@]}")" "<=" 1.15)) and" \
     "$(spread plain "${dynamicRatios[@]}")x the empty dynamic one's"
