#!/usr/bin/env bash
# Installs the Debian packages of the named groups, when any is missing: with
# apt-get as root, through sudo otherwise, or, when neither is possible, prints
# the exact command and fails. Each make target asks only for what it uses:
#
#   scripts/install-deps.sh build                   make run
#   scripts/install-deps.sh build test bench fuzz   make test
#
# ORVEK_EXTRA_PACKAGES adds packages to whatever the groups name. When another
# process holds the package manager's locks (an unattended upgrade, another
# install), it waits for them, up to ORVEK_APT_LOCK_WAIT seconds (default 300),
# and then goes on. ORVEK_APT_LOCKS (the lock files) and ORVEK_APT_GET (the
# command run in apt-get's place) are for its test.
set -euo pipefail

# One group per purpose; a new tool goes into the group of the target that
# runs it, or into a new group that its target names.
declare -A groups=(
    # The compiler, CMake, the formatting library and the hash (XXH3, used inline): enough to build
    # the library and the solver; OpenSSL for the file server's HTTPS (a build option), the system's
    # table of media types it reads, and liburing for the server's io_uring backend (a build option).
    [build]="g++ cmake make libstb-dev libxxhash-dev libssl-dev media-types liburing-dev"
    # The unit tests (GoogleTest), the installed-package consumers (pkg-config), valgrind over day3,
    # curl as the file server's outside client, python3-h11 as its strict response parser, openssl to
    # make its test certificates, strace for the order of a durable replace's system calls, lintian
    # over the Debian packages, abigail-tools for the shared library's interface check, clang-format
    # for scripts/check-format.sh.
    [test]="libgtest-dev pkgconf valgrind curl python3-h11 openssl strace lintian abigail-tools clang-format"
    # Google Benchmark: bench/, which the release tree of the test command also builds; {fmt}, the
    # formatting peer of bench/micro/format_bench and of the buffered writer (bench/ratios/os_ratios); libuv for
    # the event-loop peers there; abseil, the hash map's peer.
    [bench]="libbenchmark-dev libfmt-dev libuv1-dev libabsl-dev"
    # make bench's outside programs: wrk, nginx-light, h2o and lighttpd for the file server's load bench,
    # chromium for its browser check, testssl.sh for its HTTPS check, gnuplot (without X) for the
    # plots of the bench report.
    [load]="wrk nginx-light h2o lighttpd chromium testssl.sh gnuplot-nox"
    # clang with libFuzzer and its sanitizer runtimes: the fuzz targets; an independent HTTP
    # request parser for the differential fuzzing of the file server's.
    [fuzz]="clang libclang-rt-14-dev libhttp-parser-dev"
    # The API reference from the public headers (make docs, and its check in the test command).
    [docs]="doxygen"
    # include-what-you-use, run by scripts/iwyu.sh (not part of the test command).
    [iwyu]="iwyu"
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

# Whether any process holds a lock (flock, POSIX or open file description) on
# file $1: the kernel lists every lock in /proc/locks by device and inode.
lock_held() {
    [ -e "$1" ] || return 1
    local major minor inode
    read -r major minor inode < <(stat -L -c '%Hd %Ld %i' "$1") || return 1
    grep -q " $(printf '%02x:%02x' "$major" "$minor"):$inode " /proc/locks
}

# Waits until no lock file is held, saying so once; after the time limit it
# goes on regardless, and apt-get reports whatever still stands in its way.
read -r -a locks <<<"${ORVEK_APT_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}"
lock_wait=${ORVEK_APT_LOCK_WAIT:-300}
wait_for_locks() {
    local waited=0 lock
    for lock in "${locks[@]}"; do
        while lock_held "$lock"; do
            if [ "$waited" -eq 0 ]; then
                echo "Another process holds the package manager's lock ($lock): waiting up to ${lock_wait} s"
            fi
            if [ "$waited" -ge "$lock_wait" ]; then
                echo "$lock is still held after ${lock_wait} s: going on" >&2
                return 0
            fi
            sleep 1
            waited=$((waited + 1))
        done
    done
}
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
read -r -a apt_get <<<"${ORVEK_APT_GET:-apt-get}"
wait_for_locks
# Should the lock be taken again in between, apt-get waits for it as well.
lock_option=(-o "DPkg::Lock::Timeout=$lock_wait")
"${run[@]}" "${apt_get[@]}" "${lock_option[@]}" update -qq
"${run[@]}" "${apt_get[@]}" "${lock_option[@]}" install -y -qq --no-install-recommends "${missing[@]}"
