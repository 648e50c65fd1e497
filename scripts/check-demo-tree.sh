#!/usr/bin/env bash
# Configures a throwaway tree as `make demo` does (cmake/DemoTree.cmake) and builds nothing in it:
# the tree must have no test or benchmark target and must not look up the test or benchmark
# libraries; the only programs it links are the replay host, the backend emulator and the small
# host program. Prints the number of build steps of the demo's targets.
#   scripts/check-demo-tree.sh [CMAKE_ARGS...]   (for example the compiler of the calling tree)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-demo-tree-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "check-demo-tree: $*" >&2; exit 1; }

if ! cmake -S "$top" -B "$work" -G Ninja -C "$top/cmake/DemoTree.cmake" "$@" >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  fail "the demo's tree does not configure"
fi
ninja=$(sed -n 's/^CMAKE_MAKE_PROGRAM:[A-Z]*=//p' "$work/CMakeCache.txt")

# The programs the tree links, by their link steps.
programs=$("$ninja" -C "$work" -t targets all | sed -n 's/^\([^:]*\): CXX_EXECUTABLE_LINKER__.*/\1/p' |
  xargs -r -n1 basename | sort | tr '\n' ' ')
[ "$programs" = "quorvel-backend-emulator quorvel-demo quorvel-replay " ] ||
  fail "the demo's tree links other programs than the replay host, the emulator and the host program: $programs"
if "$ninja" -C "$work" -t targets all | grep -E '^[^:]*(quorvel_test_|unit_|integration_|bench_)'; then
  fail "the demo's tree has test or benchmark targets (above)"
fi
[ ! -e "$work/CTestTestfile.cmake" ] || fail "the demo's tree registers tests"
if grep -Ei '^(gtest|gmock|benchmark)[^:]*:' "$work/CMakeCache.txt"; then
  fail "the demo's tree looks up the test or benchmark libraries (above)"
fi
steps=$("$ninja" -C "$work" -t commands quorvel-replay quorvel-backend-emulator | wc -l)
echo "the demo's tree: $steps build steps for quorvel-replay and quorvel-backend-emulator"
