# The tree `make demo` configures (cmake -C cmake/DemoTree.cmake): the framework, the replay host
# and the backend emulator, without the tests and the benchmarks, so that neither their targets
# nor their libraries (googletest, Google Benchmark) are needed.
set(QUORVEL_BUILD_TESTS OFF CACHE BOOL "Build the tests")
set(QUORVEL_BENCH OFF CACHE BOOL "Build the benchmarks")
