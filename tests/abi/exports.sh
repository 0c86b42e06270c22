#!/usr/bin/env bash
# The symbols the built libraries export, demangled and sorted, one per line,
# compared with the list kept in the tree (tests/abi/exports.txt): a symbol
# that leaves the library unplanned (an internal helper, the formatting
# library) fails, and so does one of the interface that went missing.
#
#   exports.sh BUILD_DIR LIST           compare
#   exports.sh BUILD_DIR LIST --update  write the list anew from the build
set -euo pipefail
build=${1:?usage: exports.sh BUILD_DIR LIST [--update]}
list=${2:?usage: exports.sh BUILD_DIR LIST [--update]}
nm=${NM:-nm}

exports() {
    # Strong global definitions only (code, data, read-only, bss); undefined ones are what the library
    # uses, and weak ones are the headers' inline functions, which every user of the headers may hold.
    local lib
    for lib in "$build/liborveklib.a" "$build/liborveklib_main.a"; do
        "$nm" -g --defined-only -C "$lib" | awk -v lib="$(basename "$lib")" \
            'NF >= 3 && $2 ~ /^[BDGRST]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print lib ": " $0 }'
    done
    if [ -f "$build/liborveklib.so" ]; then
        "$nm" -D --defined-only -C "$build/liborveklib.so" | awk \
            'NF >= 3 && $2 ~ /^[BDGRST]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print "liborveklib.so: " $0 }'
    fi
}

if [ "${3:-}" = --update ]; then
    exports | LC_ALL=C sort >"$list"
    echo "wrote $(wc -l <"$list") exported symbols to $list"
    exit 0
fi
if ! diff -u "$list" <(exports | LC_ALL=C sort) >"$build/exports.diff"; then
    cat "$build/exports.diff"
    echo "FAIL: the exported symbols differ from $list (- listed, + built)." >&2
    echo "If the change is meant, update the list: bash $0 $build $list --update" >&2
    exit 1
fi
echo "ok: the libraries export the $(wc -l <"$list") listed symbols and nothing else"
