# make run    build the optimised solver alone and run it on the bundled sample
# make check  the release build's unit tests alone: the quick pass while working
# make test   every suite (release, sanitizer, thread sanitizer, debug, short fuzz runs, aarch64
#             under emulation), each reported in one line; the last line is the verdict,
#             "N passed, M failed"
# make test-aarch64  the aarch64 cross build and its whole suite under qemu-aarch64 alone
# make bench  build optimised, run the benchmarks, the ratio scripts and the load benches, each step in
#             one line; ends by writing build/release/bench-report/report.md and its plots
# make soak   build optimised, soak the echo server (1,000 clients, 10^6 round trips)
# make fuzz   build the fuzz targets (clang), run each for FUZZ_SECONDS in parallel
# make docs   the API reference from the public headers, in build/docs/html (any warning fails it)
#
# Each target first installs the Debian packages it needs (scripts/install-deps.sh
# takes named groups). Every tree is configured from a preset (CMakePresets.json,
# and fuzz/CMakePresets.json for the fuzz targets) and tested with one; the test
# command's builds make every warning an error.
BUILD   ?= build
JOBS    ?= $(shell nproc)
RELEASE := $(BUILD)/release
ASAN    := $(BUILD)/asan
TSAN    := $(BUILD)/tsan
DEBUG   := $(BUILD)/debug
FUZZ    := $(BUILD)/fuzz
SOLVER  := $(BUILD)/solver
AARCH64 := $(BUILD)/aarch64
FUZZ_SECONDS ?= 600
VERSION := $(shell sed -n '/^project/s/.*VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

DEPS    := ./scripts/install-deps.sh
SUITE   := JOBS=$(JOBS) ./scripts/suite.sh
WERROR  := -DORVEK_WERROR=ON

# The trees, as `suite.sh NAME DIR --configure ...` arguments: a preset each.
RELEASE_TREE := $(RELEASE) --configure --preset release $(WERROR)
ASAN_TREE    := $(ASAN) --configure --preset sanitizer $(WERROR)
TSAN_TREE    := $(TSAN) --configure --preset tsan $(WERROR)
DEBUG_TREE   := $(DEBUG) --configure --preset debug $(WERROR)
AARCH64_TREE := $(AARCH64) --configure --preset aarch64 $(WERROR)
FUZZ_TREE    := $(FUZZ) --configure -S fuzz --preset fuzz $(WERROR)

.PHONY: run check test test-aarch64 bench fuzz soak docs clean

run:
	@$(DEPS) build
	@test -f $(SOLVER)/CMakeCache.txt || cmake --preset solver -B $(SOLVER)
	cmake --build $(SOLVER) -j $(JOBS)
	cd day3 && $(abspath $(SOLVER))/day3

check:
	@$(DEPS) build test bench
	@$(SUITE) begin $(BUILD)
	@$(SUITE) release $(RELEASE_TREE) --ctest --preset check
	@$(SUITE) end $(BUILD)

# Every suite runs even when an earlier one failed; `suite.sh end` gives the verdict.
# Under the thread sanitizer the first report stops the program.
test:
	@$(DEPS) build test bench fuzz docs aarch64
	@$(SUITE) begin $(BUILD)
	@$(SUITE) release $(RELEASE_TREE) --ctest --preset release
	@$(SUITE) sanitizer $(ASAN_TREE) --ctest --preset sanitizer
	@TSAN_OPTIONS=halt_on_error=1 $(SUITE) threads $(TSAN_TREE) --build --target threaded_tests --ctest --preset tsan
	@$(SUITE) debug $(DEBUG_TREE) --ctest --preset check-debug
	@$(SUITE) fuzz $(FUZZ_TREE) --ctest
	@if command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null; then \
	    $(SUITE) aarch64 $(AARCH64_TREE) --ctest --preset aarch64; \
	else \
	    echo "aarch64      not tested: aarch64-linux-gnu-g++ or qemu-aarch64 is missing (scripts/install-deps.sh aarch64)"; \
	fi
	@$(SUITE) end $(BUILD)

# The library, the examples and the whole suite built for aarch64 and run
# under user-mode emulation (qemu-user, the cross libraries as its sysroot).
test-aarch64:
	@$(DEPS) build test aarch64
	@$(SUITE) begin $(BUILD)
	@$(SUITE) aarch64 $(AARCH64_TREE) --ctest --preset aarch64
	@$(SUITE) end $(BUILD)

bench:
	@$(DEPS) build test bench load
	@$(SUITE) begin $(BUILD)
	@$(SUITE) release $(RELEASE_TREE)
	./bench/run.sh $(RELEASE)

soak:
	@$(DEPS) build test bench
	@$(SUITE) begin $(BUILD)
	@$(SUITE) release $(RELEASE_TREE) --build --target echo_server soak_client
	./tests/soak/soak.sh $(RELEASE)

fuzz:
	@$(DEPS) build fuzz
	@$(SUITE) begin $(BUILD)
	@$(SUITE) fuzz $(FUZZ_TREE)
	./fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS)

docs:
	@$(DEPS) docs
	ORVEK_SOURCE_DIR=. ORVEK_DOCS_OUT=$(BUILD)/docs ORVEK_VERSION=$(VERSION) doxygen docs/Doxyfile
	@echo "API reference: $(BUILD)/docs/html/index.html"

clean:
	rm -rf $(BUILD)
