#!/usr/bin/env bash
# The shared library's interface against the baseline recorded in the tree for
# its minor version (tests/abi/orveklib-MAJOR.MINOR.abi, abigail's XML): an
# incompatible change (a function or variable gone, a type changed so that an
# existing caller breaks) fails. Additions pass. A new minor version may change
# the interface (the SONAME changes with it), so it starts a baseline of its own.
# Needs a build with debug information.
#
#   abi_check.sh LIBRARY VERSION BASELINE_DIR            compare
#   abi_check.sh LIBRARY VERSION BASELINE_DIR --update   record the baseline anew
set -euo pipefail
lib=${1:?usage: abi_check.sh LIBRARY VERSION BASELINE_DIR [--update]}
version=${2:?}
dir=${3:?}
minor=$(echo "$version" | cut -d. -f1,2)
baseline=$dir/orveklib-$minor.abi
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
headers=$source_dir/orveklib

command -v abidw >/dev/null || { echo "abigail-tools is not installed (scripts/install-deps.sh test): not checked"; exit 77; }
readelf -S "$lib" 2>/dev/null | grep -qF .debug_info \
    || { echo "$lib has no debug information: the interface cannot be compared"; exit 77; }

dump() {
    # No locations or build paths: the recorded file describes the interface only.
    abidw --no-show-locs --no-corpus-path --no-comp-dir-path --headers-dir "$headers" --drop-private-types "$lib" |
        sed "s|$source_dir/||g"
}

if [ "${4:-}" = --update ]; then
    dump >"$baseline"
    echo "recorded the interface of $version in $baseline"
    exit 0
fi
if [ ! -f "$baseline" ]; then
    echo "no interface recorded for $minor yet ($baseline): record it with $0 $lib $version $dir --update"
    exit 77
fi
status=0
abidiff --headers-dir2 "$headers" --drop-private-types "$baseline" "$lib" >"$lib.abidiff" 2>&1 || status=$?
# abidiff's status is a bit set: 1 an error, 2 a usage error, 4 a change, 8 an incompatible change.
if (( status & 11 )); then
    cat "$lib.abidiff"
    echo "FAIL: $lib changes the interface of $minor incompatibly (status $status); a change like this needs a new minor version" >&2
    exit 1
fi
if (( status & 4 )); then
    echo "ok: compatible with $baseline (additions or compatible changes):"
    sed -n '1,20p' "$lib.abidiff"
else
    echo "ok: the interface of $baseline, unchanged"
fi
