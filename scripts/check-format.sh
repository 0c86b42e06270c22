#!/usr/bin/env bash
# Holds the C and C++ sources to .clang-format: names each file that
# clang-format would change, with the count of its lines that would differ,
# and fails when there is any. With --fix it rewrites them instead.
#
#   scripts/check-format.sh [--fix] [FILE...]   (default: every tracked *.c, *.cpp, *.h)
set -euo pipefail

cd "$(dirname "$0")/.."
fix=0
if [ "${1:-}" = --fix ]; then
    fix=1
    shift
fi
format=$(command -v clang-format || true)
[ -n "$format" ] || { echo "check-format: clang-format is missing (scripts/install-deps.sh test): not checked"; exit 77; }

if [ $# -gt 0 ]; then
    files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
else
    mapfile -t files < <(find . -path ./build -prune -o \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | sort)
fi

changed=0
for file in "${files[@]}"; do
    [ -f "$file" ] || continue
    if [ "$fix" -eq 1 ]; then
        "$format" -i --style=file "$file"
        continue
    fi
    lines=$("$format" --style=file "$file" | diff "$file" - | grep -c '^>' || true)
    if [ "$lines" -gt 0 ]; then
        echo "$file: $lines lines not as .clang-format has them"
        changed=$((changed + 1))
    fi
done
[ "$fix" -eq 1 ] && exit 0
if [ "$changed" -gt 0 ]; then
    echo "check-format: $changed of ${#files[@]} files differ (scripts/check-format.sh --fix FILE... rewrites them)"
    exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format has them"
