# Thin wrapper over CMake and Ninja. `make` builds the three programs into
# build/, `make test` builds and runs every test, `make bench` the benchmarks.
BUILD ?= build
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 30
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

configure = cmake -S . -B $(1) -G Ninja -DCMAKE_BUILD_TYPE=Release $(2) $(CMAKE_FLAGS) >/dev/null

.PHONY: all programs test unit-asan bench fuzz fresh-check install clean format

all: programs

# A new build folder starts without the tests, so that building the programs
# needs no test libraries; `make test` turns them on and they stay on.
programs:
	@tools/ensure-deps build
	@[ -f $(BUILD)/build.ninja ] || $(call configure,$(BUILD),-DBUILD_TESTS=OFF)
	cmake --build $(BUILD) --target programs

test:
	@tools/ensure-deps build test
	@$(call configure,$(BUILD),-DBUILD_TESTS=ON)
	cmake --build $(BUILD)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory unit-asan

# The unit tests again, built with AddressSanitizer and UBSan.
unit-asan:
	@$(call configure,$(BUILD)/asan,-DSANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
	cmake --build $(BUILD)/asan --target unit_tests
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -L unit

bench:
	@tools/ensure-deps build bench
	@$(call configure,$(BUILD),-DBUILD_BENCH=ON)
	cmake --build $(BUILD) -j $(JOBS)
	python3 bench/run.py --bin $(BUILD)

fuzz:
	@tools/ensure-deps build fuzz
	@CXX=clang++ $(call configure,$(BUILD)/fuzz,-DBUILD_FUZZ=ON -DBUILD_TESTS=OFF)
	cmake --build $(BUILD)/fuzz --target fuzz_scan fuzz_rules
	mkdir -p $(BUILD)/fuzz/corpus $(BUILD)/fuzz/corpus-rules
	$(BUILD)/fuzz/tests/fuzz/fuzz_scan -max_total_time=$(FUZZ_SECONDS) -max_len=512 $(BUILD)/fuzz/corpus
	$(BUILD)/fuzz/tests/fuzz/fuzz_rules -max_total_time=$(FUZZ_SECONDS) -max_len=1024 $(BUILD)/fuzz/corpus-rules

# Not in CI: README's first-time commands on a new minimal Debian 12 root that
# has only git (needs root; downloads about 190 MB the first time, 130 MB
# later; the root is kept in $(BUILD)/fresh and reused). FRESH=1 builds the
# root anew; CI_RUN=1 runs .ci/run there instead.
fresh-check:
	@tools/fresh-check $(if $(FRESH),--fresh) $(if $(CI_RUN),--ci) $(BUILD)/fresh

install: programs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

# Never crosses into a file system mounted below the build folder.
clean:
	rm -rf --one-file-system $(BUILD)

# The long crash-state check: more workloads and more sampled states per call
# than the test that `make test` runs; prints the states counted per model.
.PHONY: crashcheck
crashcheck:
	@tools/ensure-deps build test
	@$(call configure,$(BUILD),-DBUILD_TESTS=ON)
	cmake --build $(BUILD) --target programs call_recorder
	BIN_DIR=$(abspath $(BUILD)) python3 tests/crash/crashstates.py --long --jobs $(JOBS)
