# Two entry points: `make demo` builds only what the main job runs (the replay host and the backend
# emulator) and runs it; `make test` builds and runs every check:
#   - the plain tree (gcc, warnings as errors): every test under ctest, the format and include
#     checks, every benchmark briefly, the install check;
#   - the clang tree (ASan+UBSan, libFuzzer's instrumentation, warnings as errors): the whole tree,
#     every test under ctest (SANITIZE=0 skips these tests), a short run of each fuzz target;
#   - the compile commands of every source file, from a tree that is configured and never built.
JOBS      ?= $(shell nproc)
# ctest starts more tests than there are cores: many tests wait on loopback answers, kills and
# child processes rather than compute (see docs/performance.md).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
SANITIZE  ?= 1
BUILD     ?= build
TRACK     ?= data/tracks/city-phone-fixes-9h.csv
CMAKE_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
IDE_BUILD ?= build-ide
FUZZ_SECONDS ?= 12
# The test run mutates from a fixed seed, so that a run repeats the inputs of an earlier one.
FUZZ_SEED ?= 1
FUZZ_TARGETS = reply http_reply store_value records plist scenario track answers consent_screen geofences scenario_run
# What the main job runs: the replay host (the backend emulator built in) and the emulator alone.
DEMO_TARGETS = quorvel-replay quorvel-backend-emulator

# ccache, when it is installed and the machine keeps a cache (not under CI, which starts empty:
# there it only costs). A compiler launcher already chosen by the caller is kept.
ifeq ($(origin CMAKE_CXX_COMPILER_LAUNCHER),undefined)
ifeq ($(CI),)
CCACHE := $(shell command -v ccache 2>/dev/null)
endif
endif
ifneq ($(CCACHE),)
LAUNCHER_FLAGS = -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE)
# Precompiled headers are cacheable only with these.
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
endif

SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: deps deps-demo build build-demo build-clang build-fuzz compile-commands demo \
  test test-plain test-clang test-fuzz fuzz-long bench format format-check check-includes \
  check-install clean

deps:
	@scripts/deps.sh test

deps-demo:
	@scripts/deps.sh demo

# The plain tree.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER_FLAGS) \
	  $(CMAKE_FLAGS)

# The demo and the tests share the plain tree, so that each builds the framework and the tools
# once. On a fresh clone the demo configures it without tests and benchmarks (cmake/DemoTree.cmake:
# their libraries need not be installed) and marks it; the full build switches them on in it once.
# A tree that has the tests is never configured again by the demo.
build: deps $(BUILD)/build.ninja
	@if [ -e $(BUILD)/demo-only ]; then \
	  cmake -S . -B $(BUILD) -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BENCH=ON && rm $(BUILD)/demo-only; \
	fi
	cmake --build $(BUILD) -j $(JOBS)

build-demo: deps-demo
	@if [ ! -e $(BUILD)/build.ninja ]; then \
	  mkdir -p $(BUILD) && touch $(BUILD)/demo-only && \
	  cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -C cmake/DemoTree.cmake \
	    $(LAUNCHER_FLAGS) \
	    $(CMAKE_FLAGS); \
	fi
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)

demo: build-demo
	scripts/demo.sh $(BUILD) "$(TRACK)"

test-plain: build format-check check-includes
	cd $(BUILD) && ctest -j $(TEST_JOBS) --output-on-failure --timeout 300
	scripts/run-benchmarks.sh $(BUILD) 0.01
	scripts/check-install.sh $(BUILD)

# The clang tree: every target (framework, tools, tests, benchmarks, fuzz targets) under clang
# with libFuzzer's instrumentation, ASan and UBSan, warnings as errors. The framework and the fuzz
# targets are optimised; the tests, tools and benchmarks are compiled at -O0, which halves their
# cost under the sanitizers (the plain tree times the benchmarks).
$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUORVEL_FUZZ=ON -DQUORVEL_TEST_OPTIMIZATION=-O0 -DQUORVEL_TOOL_OPTIMIZATION=-O0 \
	  $(LAUNCHER_FLAGS) $(CMAKE_FLAGS)

build-clang: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

build-fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz

# Every test under the sanitizers.
test-clang: build-clang
	cd $(FUZZ_BUILD) && $(SANITIZER_ENV) ctest -j $(TEST_JOBS) --output-on-failure --timeout 600

# The compile commands of every source file, one entry each (no batches, no precompiled header),
# for an editor or clang-tidy: a clang tree that is only configured, never built.
compile-commands:
	CC=clang CXX=clang++ cmake -S . -B $(IDE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQUORVEL_FUZZ=ON -DQUORVEL_SANITIZE=ON -DQUORVEL_UNITY=OFF -DQUORVEL_UNITY_TESTS=OFF \
	  -DQUORVEL_PCH=OFF $(CMAKE_FLAGS) >/dev/null
	scripts/check-compile-commands.py $(IDE_BUILD)/compile_commands.json

# Each target for FUZZ_SECONDS from its seed corpus, JOBS at a time (new inputs go to the build
# tree); any crash, hang or leak fails the run and leaves its input in $(FUZZ_BUILD)/findings.
test-fuzz: build-fuzz
	scripts/run-fuzz-targets.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_SEED) $(JOBS) $(FUZZ_TARGETS)

# A longer run of one target: make fuzz-long FUZZ_TARGET=plist FUZZ_SECONDS=3600
fuzz-long: build-fuzz
	@mkdir -p $(FUZZ_BUILD)/corpus/$(FUZZ_TARGET) $(FUZZ_BUILD)/findings
	$(FUZZ_BUILD)/fuzz/fuzz_$(FUZZ_TARGET) -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	  -rss_limit_mb=2048 -jobs=$(JOBS) -workers=$(JOBS) \
	  -artifact_prefix=$(FUZZ_BUILD)/findings/$(FUZZ_TARGET)- \
	  $(FUZZ_BUILD)/corpus/$(FUZZ_TARGET) fuzz/corpus/$(FUZZ_TARGET)

ifeq ($(SANITIZE),0)
test: test-plain build-clang
else
test: test-plain test-clang
endif
test: test-fuzz compile-commands

# Every benchmark, briefly; one that fails or reports an error fails the target.
BENCH_MIN_TIME ?= 0.05
bench: build
	@scripts/run-benchmarks.sh $(BUILD) $(BENCH_MIN_TIME)

FORMAT_FILES = find src include tests tools bench fuzz examples \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null

format:
	$(FORMAT_FILES) | xargs clang-format -i

# The sources follow the project's clang-format settings.
format-check:
	$(FORMAT_FILES) | xargs clang-format --dry-run --Werror

# Every include of src/ follows the allowed dependencies in docs/architecture.md.
check-includes:
	scripts/check-includes.py

# Installs into a temporary prefix and builds the example host against it.
check-install: build
	scripts/check-install.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(IDE_BUILD)
