#!/usr/bin/env bash
# scripts/install-deps.sh while another process holds the package manager's
# lock: it waits (saying so once) and runs apt-get only once the lock is free;
# past its time limit it goes on. A stand-in lock file, lock holder (flock) and
# apt-get: nothing is installed, no real lock is touched.
#
#   install_deps.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null || true; rm -rf "$work"' EXIT
source "$here/expect.sh"

lock=$work/lock-frontend
touch "$lock"
# The stand-in apt-get notes each call, and whether the lock was free then.
cat >"$work/apt-get" <<STANDIN
#!/bin/sh
if flock -n "$lock" true; then state=free; else state=held; fi
echo "\$* (lock \$state)" >>"$work/calls"
STANDIN
chmod +x "$work/apt-get"

# case: seconds the lock is held (0: not at all), the wait limit, the lock's state at the calls
cases=(
    "0 300 free"
    "3 300 free"
    "6 2 held"
)
for c in "${cases[@]}"; do
    read -r hold limit state <<<"$c"
    rm -f "$work/calls"
    holder=
    if [ "$hold" -gt 0 ]; then
        # -o: the lock stays with flock itself, so that killing it frees the lock.
        flock -o "$lock" sleep "$hold" >/dev/null 2>&1 &
        holder=$!
        # Until the holder has the lock.
        for _ in $(seq 100); do flock -n "$lock" true || break; sleep 0.05; done
    fi
    out=$(ORVEK_EXTRA_PACKAGES=orvek-no-such-package ORVEK_APT_LOCKS="$lock" ORVEK_APT_LOCK_WAIT="$limit" \
        ORVEK_APT_GET="$work/apt-get" "$here/../scripts/install-deps.sh" docs 2>"$work/err") \
        || fail "hold $hold: exit status $? ($(cat "$work/err"))"
    said=$(grep -c "holds the package manager's lock" <<<"$out" || true)
    [ "$said" = "$([ "$hold" -gt 0 ] && echo 1 || echo 0)" ] || fail "hold $hold: said it waits $said times: $out"
    [ "$(grep -c "(lock $state)" "$work/calls")" = 2 ] || fail "hold $hold: apt-get calls: $(cat "$work/calls")"
    grep -q "^-o DPkg::Lock::Timeout=$limit install .*orvek-no-such-package" "$work/calls" \
        || fail "hold $hold: no install call: $(cat "$work/calls")"
    if [ "$state" = held ]; then
        grep -q "still held after $limit s: going on" "$work/err" || fail "hold $hold: $(cat "$work/err")"
    fi
    [ -z "$holder" ] || { kill "$holder" 2>/dev/null || true; wait "$holder" 2>/dev/null || true; }
    holder=
    echo "ok: lock held ${hold} s, waiting at most ${limit} s"
done
