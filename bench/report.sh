#!/usr/bin/env bash
# Writes the bench report from the figures the benches recorded (see
# bench/record.sh): OUT/report.md, the conditions the benches noted, every
# ratio with its peer, its spread and the target it answers, and a PNG per
# curve (gnuplot, scripts/install-deps.sh load), each series beside its peers.
#
#   bench/report.sh RECORD OUT
set -euo pipefail

record=${1:?usage: bench/report.sh RECORD OUT}
out=${2:?usage: bench/report.sh RECORD OUT}
[[ -f $record ]] || { echo "report.sh: no figures in $record" >&2; exit 1; }
mkdir -p "$out"
report=$out/report.md

# met, missed, or not resolved (the spread straddles the target).
verdict() {
    awk -v m="$1" -v lo="$2" -v hi="$3" -v t="$4" 'BEGIN {
        if (t == "-" || t == "") { print "-"; exit }
        split(t, p, " "); op = p[1]; v = p[2] + 0
        ok_m = (op == ">=") ? m >= v : m <= v
        ok_lo = (op == ">=") ? lo >= v : lo <= v
        ok_hi = (op == ">=") ? hi >= v : hi <= v
        if (ok_lo && ok_hi) print "met"; else if (!ok_lo && !ok_hi) print "missed"; else print "not resolved"
    }'
}

{
    echo "# Bench report"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the end" \
        "(the machine may be shared: read the spreads)."
    echo
    if awk -F'\t' '$1 == "note" { found = 1 } END { exit !found }' "$record"; then
        echo "## Conditions"
        echo
        awk -F'\t' '$1 == "note" { $1 = ""; sub(/^ /, ""); print "- " $0 }' "$record"
        echo
    fi
    echo "## Ratios"
    echo
    echo "| figure | peer | median | spread | target | verdict |"
    echo "|---|---|---|---|---|---|"
    while IFS=$'\t' read -r kind name peer median low high target; do
        [[ $kind == ratio ]] || continue
        echo "| $name | $peer | $median | $low-$high | $target | $(verdict "$median" "$low" "$high" "$target") |"
    done < "$record"
    echo
    echo "## Curves"
    echo
} > "$report"

# One plot per curve: a data block per series, "X MEDIAN LOW HIGH" sorted by X.
mapfile -t curves < <(awk -F'\t' '$1 == "point" { print $2 }' "$record" | awk '!seen[$0]++')
plotter=$(command -v gnuplot || true)
declare -A taken
for i in "${!curves[@]}"; do
    curve=${curves[$i]}
    # Files named after the curve: "echo round trips per second (64 B), by connections" -> echo-round-trips-...
    name=$(printf '%s' "$curve" | tr '[:upper:]' '[:lower:]' | tr -cs 'a-z0-9' '-' | sed 's/^-//; s/-$//')
    [[ -n $name && -z ${taken[$name]:-} ]] || name=curve-$((i + 1))
    taken[$name]=1
    png=$name.png
    data=$out/$name.dat
    mapfile -t series < <(awk -F'\t' -v c="$curve" '$1 == "point" && $2 == c { print $3 }' "$record" | awk '!seen[$0]++')
    : > "$data"
    {
        echo "### $curve"
        echo
        echo "| series | $(awk -F'\t' -v c="$curve" '$1 == "point" && $2 == c { print $4 }' "$record" | sort -n -u | tr '\n' '|' | sed 's/|$//; s/|/ | /g') |"
    } >> "$report"
    xs=$(awk -F'\t' -v c="$curve" '$1 == "point" && $2 == c { print $4 }' "$record" | sort -n -u | wc -l)
    sep="|---|"
    for _ in $(seq "$xs"); do sep+="---|"; done
    echo "$sep" >> "$report"
    for s in "${series[@]}"; do
        awk -F'\t' -v c="$curve" -v s="$s" '$1 == "point" && $2 == c && $3 == s { print $4, $5, $6, $7 }' "$record" |
            sort -n >> "$data"
        printf '\n\n' >> "$data"
        row=$(awk -F'\t' -v c="$curve" -v s="$s" '$1 == "point" && $2 == c && $3 == s { print $4, $5, $6, $7 }' "$record" |
            sort -n | awk '{ printf " %s (%s-%s) |", $2, $3, $4 }')
        echo "| $s |$row" >> "$report"
    done
    echo >> "$report"
    if (( xs < 2 )); then
        :  # one point is no curve: the table says it all
    elif [[ -n $plotter ]]; then
        plots=()
        for k in "${!series[@]}"; do
            plots+=("'$data' index $k using 1:2:3:4 with yerrorlines title '${series[$k]}'")
        done
        joined=$(IFS=,; echo "${plots[*]}")
        xlabel=${curve##*, by }
        [[ $xlabel == "$curve" ]] && xlabel=x
        # Positive x on a log scale, ticks at the measured x when they are few; y on a log
        # scale when it is positive and spans more than 20 times (a slow peer would flatten the
        # rest), else from 0; the first and last x off the frame, so their bars show.
        scales=""
        awk -F'\t' -v c="$curve" '$1 == "point" && $2 == c && $4 > 0 { n++ } $1 == "point" && $2 == c && $4 <= 0 { z = 1 }
            END { exit !(n > 0 && !z) }' "$record" && scales="set logscale x;"
        (( xs <= 8 )) && scales+=" set xtics ($(awk -F'\t' -v c="$curve" '$1 == "point" && $2 == c { print $4 }' "$record" |
            sort -n -u | paste -sd,));"
        awk -F'\t' -v c="$curve" '$1 == "point" && $2 == c {
                for (k = 5; k <= 7; k++) { if ($k <= 0) z = 1; if (!n++ || $k < lo) lo = $k; if ($k > hi) hi = $k }
            } END { exit !(n > 0 && !z && hi > 20 * lo) }' "$record" && scales+=" set logscale y;"
        [[ $scales == *"logscale y"* ]] || scales+=" set yrange [0:*];"
        gnuplot -e "set terminal png size 900,540 noenhanced; set output '$out/$png'; set title \"$curve\"; set key outside right top;
                    set grid; set offsets graph 0.03, graph 0.03, 0, 0; $scales set xlabel '$xlabel'; set ylabel 'median (bars: lowest to highest)'; plot $joined"
        echo "![$curve]($png)" >> "$report"
        echo >> "$report"
    else
        echo "(no plot: gnuplot is missing, scripts/install-deps.sh load)" >> "$report"
        echo >> "$report"
    fi
done
echo "bench report: $report"
