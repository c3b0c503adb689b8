# The README's commands: `make run` and `make test` (and `make bench`).
JOBS ?= $(shell nproc)
ARGS ?=
RELEASE_DIR := build/release
TEST_DIR := build/debug
SAN_DIR := build/sanitize
BENCH_DIR := build/bench
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
# Our own builds treat warnings as errors; `make run` does not, so that a newer compiler on
# a user's machine cannot stop the host from building.
CMAKE_STRICT := $(CMAKE_COMMON) -DORRELWICK_WERROR=ON

.PHONY: run test deps deps-test build-release build-test build-sanitize bench format clean

# Only what building needs; each target below asks for what it uses.
deps:
	@scripts/install-deps build

build-release: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DORRELWICK_TESTS=OFF \
	  -DORRELWICK_WERROR=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target orrelwick-host orrelwick-client

run: build-release
	$(RELEASE_DIR)/apps/host-http/orrelwick-host $(ARGS)

deps-test:
	@scripts/install-deps test

build-test: deps-test
	cmake -S . -B $(TEST_DIR) $(CMAKE_STRICT) -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(TEST_DIR) -j $(JOBS)

build-sanitize: deps-test
	cmake -S . -B $(SAN_DIR) $(CMAKE_STRICT) -DCMAKE_BUILD_TYPE=Debug -DORRELWICK_SANITIZE=ON
	cmake --build $(SAN_DIR) -j $(JOBS)

test: build-test build-sanitize
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)
	cd $(SAN_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

bench:
	@scripts/install-deps bench
	cmake -S . -B $(BENCH_DIR) $(CMAKE_STRICT) -DCMAKE_BUILD_TYPE=Release -DORRELWICK_BENCH=ON -DORRELWICK_TESTS=OFF
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

format:
	@scripts/install-deps format
	find toolkit svc-file svc-search api-host apps client bench -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build

# The thread sanitizer over the serving and search tests (the only code that runs on
# several threads): CI runs it beside the plain and address-sanitized suites.
TSAN_DIR := build/tsan
TSAN_TESTS := host_http_tests|svc_search_tests
.PHONY: test-tsan
test-tsan: deps-test
	cmake -S . -B $(TSAN_DIR) $(CMAKE_STRICT) -DCMAKE_BUILD_TYPE=Debug -DORRELWICK_TSAN=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target host_http_tests svc_search_tests orrelwick-host orrelwick-client
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -L '$(TSAN_TESTS)' -LE slow

# libFuzzer targets (clang-19): each runs for SECONDS on its seed corpus; a finding fails.
SECONDS ?= 60
FUZZ_DIR := build/fuzz

.PHONY: fuzz
fuzz:
	@scripts/install-deps fuzz
	fuzz/run $(SECONDS) $(FUZZ_DIR)

# The optimised build with its tests, as strict as ours and with the hardening flags a
# Debian package build adds: CI runs it so that an optimiser-only warning cannot return.
RELTEST_DIR := build/release-tests
HARDENING := DEB_BUILD_MAINT_OPTIONS=hardening=+all
.PHONY: test-release
test-release: deps-test
	CXXFLAGS="$$($(HARDENING) dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	LDFLAGS="$$($(HARDENING) dpkg-buildflags --get LDFLAGS)" \
	  cmake -S . -B $(RELTEST_DIR) $(CMAKE_STRICT) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELTEST_DIR) -j $(JOBS)
	cd $(RELTEST_DIR) && ctest --output-on-failure -j $(JOBS)

# The Debian packages, built in build/deb with their tests and checked (lintian, --version
# from an unpacked copy).
.PHONY: deb
deb:
	@scripts/install-deps deb
	DEB_BUILD_OPTIONS="parallel=$(JOBS) $(DEB_BUILD_OPTIONS)" scripts/build-deb build/deb
