#!/usr/bin/env bash
# Installs a built orveklib into a fresh prefix and builds outside projects
# against it the ways a user would: find_package, pkg-config through CMake, and
# a plain compiler line with pkg-config's flags. Runs each application and
# checks its output and exit status, and checks that no installed text file
# names the build or source tree.
#
#   run.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR is a configured and built orveklib tree; WORK_DIR (default
# BUILD_DIR/consumers) is emptied and receives the prefix and the consumer
# builds. ORVEK_CONSUMER_CXX names the compiler (default: c++) and
# ORVEK_CONSUMER_FLAGS adds compile and link flags, for instance the sanitizer
# flags the library was built with.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build_dir=$(cd "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$build_dir/consumers}
cxx=${ORVEK_CONSUMER_CXX:-c++}
flags=${ORVEK_CONSUMER_FLAGS:-}
generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$build_dir/CMakeCache.txt")

source "$here/../expect.sh"

# Runs a command quietly; its output is shown only when it fails.
quiet() {
    local log
    log=$(mktemp)
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        rm -f "$log"
        fail "$*"
    fi
    rm -f "$log"
}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix

quiet cmake --install "$build_dir" --prefix "$prefix"

# The public headers only; the platform layer's private header and the
# generated formatting header stay in the source and build trees.
installed_headers=$(cd "$prefix" && find . -name '*.h' | sort | tr '\n' ' ')
[ "$installed_headers" = "./include/orveklib/core.h ./include/orveklib/os.h " ] \
    || fail "installed headers: $installed_headers"

leaks=$(grep -rIlF -e "$build_dir" -e "$source_dir" "$prefix" || true)
[ -z "$leaks" ] || fail "installed files name the build machine's paths: $leaks"
echo "ok: installed tree names no build or source path"

pc_dir=$(dirname "$(find "$prefix" -name orveklib.pc)")

common=(-G "$generator" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags"
        -DCMAKE_EXE_LINKER_FLAGS="$flags")

quiet cmake -S "$here/find_package" -B "$work/find_package" "${common[@]}" -DCMAKE_PREFIX_PATH="$prefix"
grep -qF "orveklib_DIR:PATH=$prefix/" "$work/find_package/CMakeCache.txt" \
    || fail "find_package found an orveklib outside $prefix"
quiet cmake --build "$work/find_package"
expect "find_package consumer" 0 "find_package consumer: 2 arguments, joined 'ab-cd'" "to standard error" \
    "$work/find_package/greeter" ab -cd
expect "find_package consumer's exit status" 3 "find_package consumer: 0 arguments, joined ''" \
    "to standard error" "$work/find_package/greeter"

export PKG_CONFIG_PATH=$pc_dir
quiet cmake -S "$here/pkg_config" -B "$work/pkg_config" "${common[@]}"
quiet cmake --build "$work/pkg_config"
expect "pkg-config consumer" 0 $'pkg-config consumer: cba\npkg-config consumer: ' "" \
    "$work/pkg_config/reverser" abc ""

# The compiler line a Makefile would use; pkg-config orders the libraries.
read -r -a cflags <<<"$(pkg-config --cflags orveklib-main)"
read -r -a libs <<<"$(pkg-config --libs orveklib-main)"
read -r -a extra <<<"$flags"
quiet "$cxx" "${extra[@]}" "${cflags[@]}" -o "$work/plain" "$here/pkg_config/main.cpp" "${libs[@]}"
expect "compiler line with pkg-config flags" 0 $'pkg-config consumer: ih\npkg-config consumer: x' "" "$work/plain" hi x
