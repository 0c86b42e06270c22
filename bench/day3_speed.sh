#!/usr/bin/env bash
# Whole-process speed and memory of day3, in one run on this machine:
#   1. a 40 MB input (400,000 lines of 100 seeded random digits): day3 against
#      the std::getline solution day3_getline, timed alternately, several runs
#      each; the median ratio (target: day3 at least 5x faster);
#   2. day3's peak resident set on that input (target: no more than the input,
#      its line list of 16 bytes per line, and 4 MiB);
#   3. the 20 KB sample day3/day3-input: day3 against an empty C program
#      (target: within 1.2x).
# Usage: bench/day3_speed.sh BUILD_DIR   (a Release build with day3 and
# bench/day3_getline built). DAY3_SPEED_RUNS sets the number of timed samples
# per program (default 11). Exits 1 when the programs disagree or a tool cannot
# be built; a missed target is reported, not an error, as timings on a shared
# machine are noisy.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
day3=$build/day3
getline=$build/bench/day3_getline
runs=${DAY3_SPEED_RUNS:-11}
lines=400000
width=100
startupBatch=200  # process starts per timed sample on the small input

for program in "$day3" "$getline"; do
    [ -x "$program" ] || { echo "day3_speed: $program is not built" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Helpers: a launcher that times a batch of process runs and reports the peak
# RSS (hyperfine is not needed), the input generator, and an empty C program.
cc -O2 -o "$tmp/proc_timer" "$src/bench/proc_timer.c"
cc -O2 -o "$tmp/gen_digits" "$src/bench/gen_digits.c"
printf 'int main(void){return 0;}\n' >"$tmp/empty.c"
cc -O2 -o "$tmp/empty" "$tmp/empty.c"

mkdir "$tmp/big" "$tmp/sample"
"$tmp/gen_digits" 20240603 "$lines" "$width" >"$tmp/big/day3-input"
cp "$src/day3/day3-input" "$tmp/sample/day3-input"
inputBytes=$(stat -c %s "$tmp/big/day3-input")

median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.2f", ns / 1e6 }'; }
mib() { awk -v kib="$1" 'BEGIN { printf "%.1f", kib / 1024 }'; }

# Same answer from both programs (this run also warms the page cache).
cd "$tmp/big"
answer=$("$day3")
expected=$("$getline")
if [ "$answer" != "$expected" ]; then
    echo "day3_speed: day3 prints $answer but day3_getline prints $expected" >&2
    exit 1
fi
echo "40 MB input: $inputBytes bytes, $lines lines; both print $answer"

# 1 and 2: alternate the two programs, one process per sample.
day3Times=(); getlineTimes=(); pairRatios=(); peakKib=0
for ((i = 0; i < runs; i++)); do
    read -r t1 rss <<<"$("$tmp/proc_timer" 1 "$day3")"
    read -r t2 _ <<<"$("$tmp/proc_timer" 1 "$getline")"
    day3Times+=("$t1"); getlineTimes+=("$t2"); pairRatios+=("$(ratio "$t2" "$t1")")
    [ "$rss" -gt "$peakKib" ] && peakKib=$rss
done
speedup=$(median "${pairRatios[@]}")
echo "day3          median $(ms "$(median "${day3Times[@]}")") ms over $runs runs"
echo "day3_getline  median $(ms "$(median "${getlineTimes[@]}")") ms over $runs runs"
speedVerdict=$(awk -v r="$speedup" 'BEGIN { print (r >= 5 ? "met" : "MISSED") }')
echo "speed-up: day3 is ${speedup}x faster than day3_getline (median of paired ratios; target >= 5x: $speedVerdict)"

# Peak RSS against the input plus its line list (one 16-byte string per line,
# the final empty piece included) plus 4 MiB.
listBytes=$(( (lines + 1) * 16 ))
budgetKib=$(( (inputBytes + listBytes) / 1024 + 4 * 1024 ))
overheadKib=$(( peakKib - (inputBytes + listBytes) / 1024 ))
rssVerdict=$([ "$peakKib" -le "$budgetKib" ] && echo met || echo MISSED)
echo "peak RSS: $(mib "$peakKib") MiB = input $(mib $((inputBytes / 1024))) MiB + line list" \
     "$(mib $((listBytes / 1024))) MiB + $(mib "$overheadKib") MiB (target <= +4 MiB: $rssVerdict)"

# 3: whole-process time on the 20 KB sample against an empty C program.
cd "$tmp/sample"
"$day3" >/dev/null
startTimes=(); emptyTimes=(); startRatios=()
for ((i = 0; i < runs; i++)); do
    read -r t1 _ <<<"$("$tmp/proc_timer" "$startupBatch" "$day3")"
    read -r t2 _ <<<"$("$tmp/proc_timer" "$startupBatch" "$tmp/empty")"
    startTimes+=("$t1"); emptyTimes+=("$t2"); startRatios+=("$(ratio "$t1" "$t2")")
done
startup=$(median "${startRatios[@]}")
startVerdict=$(awk -v r="$startup" 'BEGIN { print (r <= 1.2 ? "met" : "MISSED") }')
echo "20 KB sample: day3 $(awk -v ns="$(median "${startTimes[@]}")" 'BEGIN { printf "%.0f", ns / 1e3 }') us," \
     "empty C program $(awk -v ns="$(median "${emptyTimes[@]}")" 'BEGIN { printf "%.0f", ns / 1e3 }') us per process"
echo "startup: day3 takes ${startup}x the time of an empty C program (target <= 1.2x: $startVerdict)"
