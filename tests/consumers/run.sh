#!/usr/bin/env bash
# Installs a built orveklib into a fresh prefix and builds outside projects
# against it the ways a user would: find_package, pkg-config through CMake, a
# plain compiler line with pkg-config's flags, and the static runtime inside a
# shared object; and one that adds the source tree with add_subdirectory. Runs each application and
# checks its output and exit status, and checks that no installed text file
# names the build or source tree.
#
#   run.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR is a configured and built orveklib tree; WORK_DIR (default
# BUILD_DIR/consumers) is emptied and receives the prefix and the consumer
# builds. ORVEK_CONSUMER_CXX names the compiler (default: c++) and
# ORVEK_CONSUMER_FLAGS adds compile and link flags, for instance the sanitizer
# flags the library was built with. ORVEK_EMULATOR, when set, runs the built
# applications (a cross build: for instance "qemu-aarch64 -L SYSROOT").
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build_dir=$(cd "${1:?usage: run.sh BUILD_DIR [WORK_DIR]}" && pwd)
work=${2:-$build_dir/consumers}
cxx=${ORVEK_CONSUMER_CXX:-c++}
flags=${ORVEK_CONSUMER_FLAGS:-}
read -r -a emulator <<<"${ORVEK_EMULATOR:-}"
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
[ "$installed_headers" = "./include/orveklib/core.h ./include/orveklib/format_check.h ./include/orveklib/os.h " ] \
    || fail "installed headers: $installed_headers"

leaks=$(grep -rIlF -e "$build_dir" -e "$source_dir" "$prefix" || true)
[ -z "$leaks" ] || fail "installed files name the build machine's paths: $leaks"
echo "ok: installed tree names no build or source path"

# The licence, and the Debian packages built from the same install: the
# development package, and the runtime package when the shared library is
# built, each for this tree's architecture, each with the licence as its
# copyright file and the changelog, and lintian finding no error in either.
cmp -s "$source_dir/LICENSE" "$prefix/share/doc/orveklib/LICENSE" || fail "LICENSE is not installed as it is"
grep -qx "License: Expat" "$prefix/share/doc/liborveklib-dev/copyright" || fail "no Debian copyright file installed"
quiet cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/deb"
shared_lib=$(find "$prefix" -name 'liborveklib.so.*.*' -type f)
want_debs=1
[ -z "$shared_lib" ] || want_debs=2
debs=$(find "$work/deb" -maxdepth 1 -name '*.deb' | sort)
[ "$(echo "$debs" | wc -l)" = "$want_debs" ] || fail "cpack made $(echo "$debs" | wc -l) packages, expected $want_debs: $debs"
for deb in $debs; do
    pkg=$(dpkg-deb -f "$deb" Package)
    arch=$(dpkg-deb -f "$deb" Architecture)
    [ "$arch" = "${ORVEK_DEB_ARCH:?}" ] || fail "$deb is for $arch, this tree builds for $ORVEK_DEB_ARCH"
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$pkg/copyright" >"$work/copyright" \
        || fail "$deb has no copyright file"
    cmp -s "$work/copyright" "$prefix/share/doc/liborveklib-dev/copyright" || fail "$deb's copyright file differs"
    grep -qF "$(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")" "$work/copyright" || fail "copyright holder missing"
    contents=$(dpkg-deb -c "$deb")
    grep -qF "./usr/share/doc/$pkg/changelog.gz" <<<"$contents" || fail "$deb has no changelog"
done
echo "ok: licence installed, and in each Debian package ($(echo $debs | xargs -n1 basename | tr '\n' ' '))"
if command -v lintian >/dev/null; then
    # --no-override: no tag of ours is silenced; the warnings left are listed in the README.
    lintian --no-override --fail-on error $debs >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log" >&2; fail "lintian found errors"; }
    echo "ok: lintian finds no error ($(grep -c '^W:' "$work/lintian.log" || true) warnings)"
else
    echo "lintian not installed: the packages are not checked (scripts/install-deps.sh test)"
fi

pc_dir=$(dirname "$(find "$prefix" -name orveklib.pc)")

common=(-G "$generator" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags"
        -DCMAKE_EXE_LINKER_FLAGS="$flags")

quiet cmake -S "$here/find_package" -B "$work/find_package" "${common[@]}" -DCMAKE_PREFIX_PATH="$prefix"
grep -qF "orveklib_DIR:PATH=$prefix/" "$work/find_package/CMakeCache.txt" \
    || fail "find_package found an orveklib outside $prefix"
quiet cmake --build "$work/find_package"
expect "find_package consumer" 0 "find_package consumer: 2 arguments, joined 'ab-cd'" "to standard error" \
    "${emulator[@]}" "$work/find_package/greeter" ab -cd
expect "find_package consumer's exit status" 3 "find_package consumer: 0 arguments, joined ''" \
    "to standard error" "${emulator[@]}" "$work/find_package/greeter"

if [ -n "$shared_lib" ]; then
    expect "find_package consumer on the shared library" 0 "find_package consumer: 2 arguments, joined 'ab-cd'" \
        "to standard error" "${emulator[@]}" "$work/find_package/greeter_shared" ab -cd
    if [ ${#emulator[@]} -eq 0 ]; then
        # grep reads all of ldd's output: with -q it may stop first, and pipefail then fails on ldd's broken pipe.
        ldd "$work/find_package/greeter_shared" | grep -F "$prefix/" >/dev/null \
            || fail "greeter_shared does not load the installed library"
    fi
fi

# With ORVEK_NO_GLOBAL_NAMES, beside `using namespace std;` and its own print,
# Server, string and byte; on the shared library too when it is built.
# Every program under examples/ is compiled that way too, and linked.
tls=$(sed -n 's/^ORVEK_HTTP_TLS:BOOL=//p' "$build_dir/CMakeCache.txt")
quiet cmake -S "$here/no_global_names" -B "$work/no_global_names" "${common[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
    -DORVEK_SOURCE_DIR="$source_dir" -DORVEK_HTTP_TLS="${tls:-OFF}"
quiet cmake --build "$work/no_global_names" --parallel 4
echo "ok: every program under examples/ compiles and links without the library's global names"
no_global_out=$'own print: mine, 165 clients\nhello world, 42 (15 bytes)\nsquares 0 1 4 9\nudp on loopback: bound'
expect "a program without the library's global names" 0 "$no_global_out" "" \
    "${emulator[@]}" "$work/no_global_names/no_global" world
if [ -n "$shared_lib" ]; then
    expect "a program without the library's global names, shared library" 0 "$no_global_out" "" \
        "${emulator[@]}" "$work/no_global_names/no_global_shared" world
fi

# A program with its own stb_sprintf under the library's prefix links and formats with both copies.
quiet cmake -S "$here/own_stb" -B "$work/own_stb" "${common[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
    -DSTB_INCLUDE_DIR="${ORVEK_STB_INCLUDE_DIR:-/usr/include/stb}"
quiet cmake --build "$work/own_stb"
expect "a program with its own stb_sprintf" 0 "own 42-x / library 42-text" "" "${emulator[@]}" "$work/own_stb/own_stb" text

# The source tree added to an outside project: the library alone, and no tests
# registered in the outside project's CTest.
quiet cmake -S "$here/add_subdirectory" -B "$work/add_subdirectory" "${common[@]}" -DORVEK_SOURCE_DIR="$source_dir"
quiet cmake --build "$work/add_subdirectory"
expect "add_subdirectory consumer" 0 "find_package consumer: 2 arguments, joined 'xy'" "to standard error" \
    "${emulator[@]}" "$work/add_subdirectory/greeter" x y
registered=$(cd "$work/add_subdirectory" && ctest -N | sed -n 's/^Total Tests: //p')
[ "${registered:-0}" = 0 ] || fail "add_subdirectory registered $registered of orveklib's tests in the outside project"
# With no build type of its own, the outside project still has none afterwards
# (its CMakeLists fails the configure otherwise).
quiet cmake -S "$here/add_subdirectory" -B "$work/add_subdirectory_untyped" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DORVEK_SOURCE_DIR="$source_dir"
grep -qx "CMAKE_BUILD_TYPE:STRING=" "$work/add_subdirectory_untyped/CMakeCache.txt" \
    || fail "add_subdirectory set the outside project's cached build type"
echo "ok: add_subdirectory leaves the outside project's build type and flags alone"

# The static runtime inside a shared object, called by a program that has no
# orveklib of its own.
quiet cmake -S "$here/shared_object" -B "$work/shared_object" "${common[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_SHARED_LINKER_FLAGS="$flags"
quiet cmake --build "$work/shared_object"
expect "static runtime in a shared object" 0 $'2 words: olleheno\n0 words: ' "" \
    "${emulator[@]}" "$work/shared_object/use_reverse" "hello one" ""

export PKG_CONFIG_PATH=$pc_dir
quiet cmake -S "$here/pkg_config" -B "$work/pkg_config" "${common[@]}"
quiet cmake --build "$work/pkg_config"
expect "pkg-config consumer" 0 $'pkg-config consumer: cba\npkg-config consumer: ' "" \
    "${emulator[@]}" "$work/pkg_config/reverser" abc ""

# The compiler line a Makefile would use; pkg-config orders the libraries.
read -r -a cflags <<<"$(pkg-config --cflags orveklib-main)"
read -r -a libs <<<"$(pkg-config --libs orveklib-main)"
read -r -a extra <<<"$flags"
quiet "$cxx" "${extra[@]}" "${cflags[@]}" -o "$work/plain" "$here/pkg_config/main.cpp" "${libs[@]}"
expect "compiler line with pkg-config flags" 0 $'pkg-config consumer: ih\npkg-config consumer: x' "" "${emulator[@]}" "$work/plain" hi x

if [ -n "$shared_lib" ]; then
    read -r -a cflags <<<"$(pkg-config --cflags orveklib-main-shared)"
    read -r -a libs <<<"$(pkg-config --libs orveklib-main-shared)"
    quiet "$cxx" "${extra[@]}" "${cflags[@]}" -o "$work/plain_shared" "$here/pkg_config/main.cpp" "${libs[@]}"
    expect "compiler line with pkg-config flags, shared library" 0 $'pkg-config consumer: ih\npkg-config consumer: x' "" \
        env LD_LIBRARY_PATH="$(dirname "$shared_lib")" "${emulator[@]}" "$work/plain_shared" hi x
    if [ ${#emulator[@]} -eq 0 ]; then
        LD_LIBRARY_PATH="$(dirname "$shared_lib")" ldd "$work/plain_shared" | grep -F "$prefix/" >/dev/null \
            || fail "plain_shared does not load the installed library"
    fi
fi
