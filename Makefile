# make run   set up, build the optimised solver, run it on the bundled sample
# make test  set up, build optimised and sanitizer builds, run the whole suite in both,
#            and the tests that start threads under the thread sanitizer
# make bench set up, build optimised, run the benchmarks
# make soak  set up, build optimised, soak the echo server (1,000 clients, 10^6 round trips)
# make fuzz  set up, build the fuzz targets (clang), run each for FUZZ_SECONDS in parallel
BUILD   ?= build
JOBS    ?= $(shell nproc)
RELEASE := $(BUILD)/release
ASAN    := $(BUILD)/asan
TSAN    := $(BUILD)/tsan
FUZZ    := $(BUILD)/fuzz
FUZZ_SECONDS ?= 600

.PHONY: setup run test bench fuzz soak clean

setup:
	@./scripts/install-deps.sh build test bench fuzz

$(RELEASE)/CMakeCache.txt: | setup
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release

$(ASAN)/CMakeCache.txt: | setup
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_SANITIZE=ON -DORVEK_BUILD_BENCH=OFF

$(TSAN)/CMakeCache.txt: | setup
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEK_SANITIZE_THREAD=ON -DORVEK_BUILD_BENCH=OFF -DORVEK_INSTALL=OFF

$(FUZZ)/CMakeCache.txt: | setup
	CC=clang CXX=clang++ cmake -S fuzz -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo

run: setup $(RELEASE)/CMakeCache.txt
	cmake --build $(RELEASE) --target day3 -j $(JOBS)
	cd day3 && ../$(RELEASE)/day3

test: setup $(RELEASE)/CMakeCache.txt $(ASAN)/CMakeCache.txt $(TSAN)/CMakeCache.txt $(FUZZ)/CMakeCache.txt
	cmake --build $(RELEASE) -j $(JOBS)
	cmake --build $(ASAN) -j $(JOBS)
	cmake --build $(TSAN) --target threaded_tests -j $(JOBS)
	ctest --test-dir $(RELEASE) --output-on-failure -j $(JOBS)
	ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN) -L threads --output-on-failure -j $(JOBS)
	cmake --build $(FUZZ) -j $(JOBS)
	ctest --test-dir $(FUZZ) --output-on-failure -j $(JOBS)

bench: setup $(RELEASE)/CMakeCache.txt
	cmake --build $(RELEASE) -j $(JOBS)
	./bench/run.sh $(RELEASE)

soak: setup $(RELEASE)/CMakeCache.txt
	cmake --build $(RELEASE) --target echo_server soak_client -j $(JOBS)
	./tests/soak/soak.sh $(RELEASE)

fuzz: setup $(FUZZ)/CMakeCache.txt
	cmake --build $(FUZZ) -j $(JOBS)
	./fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)
