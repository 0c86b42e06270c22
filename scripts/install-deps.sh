#!/usr/bin/env bash
# Installs the Debian packages of the named groups, when any is missing: with
# apt-get as root, through sudo otherwise, or, when neither is possible, prints
# the exact command and fails. Each make target asks only for what it uses:
#
#   scripts/install-deps.sh build                   make run
#   scripts/install-deps.sh build test bench fuzz   make test
#
# ORVEK_EXTRA_PACKAGES adds packages to whatever the groups name.
set -euo pipefail

# One group per purpose; a new tool goes into the group of the target that
# runs it, or into a new group that its target names.
declare -A groups=(
    # The compiler, CMake and the formatting library: enough to build the library and the solver;
    # OpenSSL for the file server's HTTPS (a build option) and the system's table of media types it reads.
    [build]="g++ cmake make libstb-dev libssl-dev media-types"
    # The unit tests (GoogleTest), the installed-package consumers (pkg-config), valgrind over day3,
    # curl as the file server's outside client, python3-h11 as its strict response parser, openssl to
    # make its test certificates.
    [test]="libgtest-dev pkgconf valgrind curl python3-h11 openssl"
    # Google Benchmark: bench/, which the release tree of the test command also builds.
    [bench]="libbenchmark-dev"
    # make bench's outside programs: wrk, nginx-light and h2o for the file server's load bench,
    # chromium for its browser check, testssl.sh for its HTTPS check.
    [load]="wrk nginx-light h2o chromium testssl.sh"
    # clang with libFuzzer and its sanitizer runtimes: the fuzz targets; an independent HTTP
    # request parser for the differential fuzzing of the file server's.
    [fuzz]="clang libclang-rt-14-dev libhttp-parser-dev"
    # The API reference from the public headers (make docs, and its check in the test command).
    [docs]="doxygen"
    # The aarch64 cross compiler, GoogleTest's sources to build for it, and
    # user-mode emulation to run what it builds: make test-aarch64.
    [aarch64]="g++-aarch64-linux-gnu googletest qemu-user"
)

[ $# -gt 0 ] || { echo "usage: $0 GROUP...   (groups: ${!groups[*]})" >&2; exit 2; }
packages=()
for group in "$@"; do
    [ -n "${groups[$group]+set}" ] || { echo "$0: no package group '$group' (groups: ${!groups[*]})" >&2; exit 2; }
    read -r -a named <<<"${groups[$group]}"
    packages+=("${named[@]}")
done
read -r -a extra <<<"${ORVEK_EXTRA_PACKAGES:-}"
packages+=(${extra[@]+"${extra[@]}"})

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
    run=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    run=(sudo)
else
    echo "Missing packages: ${missing[*]}. Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${run[@]}" apt-get update -qq
"${run[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
