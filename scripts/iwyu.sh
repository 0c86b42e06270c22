#!/usr/bin/env bash
# Runs include-what-you-use (Debian's iwyu) over the project's sources and
# prints what it would add or remove, one block per file. Advice to weigh, not
# part of the test command: scripts/iwyu.imp maps the private headers its own
# tables miss to their public ones and states the library's header layering,
# and what is left still holds lines not to take:
# - <syscall.h> for <sys/syscall.h>, <stdlib.h> for the wait-status macros
#   (<sys/wait.h>): the sources include the headers the manual pages name;
# - <cstdint>, <cstdlib> in place of <stdint.h>, <stdlib.h>;
# - a header the source or its own header includes, spelled another way
#   ("http/mime.h" for "mime.h", "gtest/gtest.h" for <gtest/gtest.h>);
# - <chrono> "for filesystem", and <type_traits>, <utility>, <algorithm> or
#   <string> where only a template's or a macro's expansion uses them;
# - dropping <sstream> or <fstream> from a source that makes such a stream;
# - orveklib/format_check.h "for orvek": a `using namespace orvek;`;
# - dropping orveklib/core.h or os.h where another header brings them: a
#   source includes the library headers whose names it uses.
#
#   scripts/iwyu.sh [FILTER...]   only the sources whose path contains a FILTER
#
# It uses the compile commands of build/release and build/fuzz (the fuzz
# targets, compiled by clang), configuring either tree first if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-6}

./scripts/install-deps.sh build test bench fuzz iwyu
[ -f build/release/compile_commands.json ] || cmake --preset release >/dev/null
[ -f build/fuzz/compile_commands.json ] || cmake -S fuzz --preset fuzz -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# One compile database of the project's own sources (app.cpp and generated
# files left out), each file once. iwyu's clang 14 calls C++23 c++2b.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$root" "$work/compile_commands.json" "$@" <<'EOF'
import json, sys
root, out, filters = sys.argv[1], sys.argv[2], sys.argv[3:]
seen, entries = set(), []
for tree in ("build/release", "build/fuzz"):
    for entry in json.load(open(f"{root}/{tree}/compile_commands.json")):
        path = entry["file"]
        relative = path[len(root) + 1:] if path.startswith(root + "/") else ""
        if not relative.split("/")[0] in ("orveklib", "day3", "examples", "tests", "bench", "fuzz"):
            continue
        if path in seen or (filters and not any(f in relative for f in filters)):
            continue
        seen.add(path)
        entry["command"] = entry["command"].replace("-std=c++23", "-std=c++2b")
        entries.append(entry)
json.dump(entries, open(out, "w"), indent=1)
EOF

# The project's headers that are no source's own header are checked through
# every file that includes them; the blocks are printed once per file.
also=()
for dir in orveklib day3 examples tests bench fuzz; do also+=(-Xiwyu "--check_also=$root/$dir/*.h"); done
iwyu_tool -p "$work" -j "$jobs" -- -Xiwyu --mapping_file="$root/scripts/iwyu.imp" -Xiwyu --no_fwd_decls \
    "${also[@]}" -Wno-error 2>&1 |
    awk -v root="$root/" '
        /^$/ { next }
        /should add these lines:$/ { file = $1; sub(root, "", file); keep = !(file in done); done[file] = 1 }
        /has correct #includes/ { next }
        /^The full include-list/ { keep = 0 }
        /^---$/ { keep = 0; next }
        keep || / error: |^Assertion|^Cycle|^  </ { sub(root, ""); print }'
