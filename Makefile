# Two entry points: `make demo` runs the main job, `make test` builds and runs every test
# (a normal build and an ASan+UBSan build; SANITIZE=0 skips the second).
JOBS      ?= $(shell nproc)
SANITIZE  ?= 1
BUILD     ?= build
ASAN_BUILD ?= build-asan
TRACK     ?= data/tracks/city-phone-fixes-9h.csv
CMAKE_FLAGS ?=

.PHONY: deps build build-asan demo test test-plain test-asan bench format format-check check-install clean

deps:
	@scripts/deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON -DQUORVEL_BENCH=OFF $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

demo: build
	scripts/demo.sh $(BUILD) "$(TRACK)"

test-plain: build format-check
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 300
	scripts/run-benchmarks.sh $(BUILD) 0.01
	scripts/check-install.sh $(BUILD)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 600

ifeq ($(SANITIZE),0)
test: test-plain
else
test: test-plain test-asan
endif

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

# Installs into a temporary prefix and builds the example host against it.
check-install: build
	scripts/check-install.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
