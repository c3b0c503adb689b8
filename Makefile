# The README's commands: `make run` and `make test` (and `make bench`).
JOBS ?= $(shell nproc)
ARGS ?=
RELEASE_DIR := build/release
TEST_DIR := build/debug
SAN_DIR := build/sanitize
BENCH_DIR := build/bench
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: run test deps build-release build-test build-sanitize bench format clean

deps:
	@scripts/install-deps

build-release: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DORRELWICK_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target orrelwick-host orrelwick-client

run: build-release
	$(RELEASE_DIR)/apps/host-http/orrelwick-host $(ARGS)

build-test: deps
	cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(TEST_DIR) -j $(JOBS)

build-sanitize: deps
	cmake -S . -B $(SAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DORRELWICK_SANITIZE=ON
	cmake --build $(SAN_DIR) -j $(JOBS)

test: build-test build-sanitize
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)
	cd $(SAN_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B $(BENCH_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DORRELWICK_BENCH=ON -DORRELWICK_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

format:
	find toolkit svc-file svc-search api-host apps client bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build

# libFuzzer targets (clang-19): each runs for SECONDS on its seed corpus; a finding fails.
SECONDS ?= 60
FUZZ_DIR := build/fuzz

.PHONY: fuzz
fuzz: deps
	fuzz/run $(SECONDS) $(FUZZ_DIR)
