# Figures for the bench report; sourced by the benches, not run.
#   bench_record ratio NAME PEER MEDIAN LOW HIGH TARGET    a ratio (ours / peer) with its spread and target
#                                                          (">= 1.0", "<= 0.5", or "-" for none)
#   bench_record point CURVE SERIES X MEDIAN LOW HIGH      one point of a curve, for its plot
#   bench_record note TEXT...                              the conditions of a run (load average, CPUs), in words
# Each appends one tab-separated line to the file BENCH_RECORD names; without it, nothing.
#   bench_step WHAT                                        one progress line: "[bench HH:MM:SS] WHAT"

bench_record() {
    [[ -n ${BENCH_RECORD:-} ]] || return 0
    local IFS=$'\t'
    echo "$*" >> "$BENCH_RECORD"
}

bench_step() {
    echo "[bench $(date +%H:%M:%S)] $*"
}
