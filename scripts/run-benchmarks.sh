#!/usr/bin/env bash
# Runs every benchmark of a build tree for a short minimum time. A benchmark that exits non-zero,
# reports an error ("ERROR OCCURRED") or leaves anything in its temporary folder (a TMPDIR of its
# own, removed after it) fails the run; every benchmark runs either way.
set -uo pipefail
build=${1:-build}
min_time=${2:-0.05}
failed=()
shopt -s nullglob
benches=("$build"/bench/bench_*)
if [ ${#benches[@]} -eq 0 ]; then
  echo "no benchmarks under $build/bench" >&2
  exit 1
fi
for b in "${benches[@]}"; do
  [ -x "$b" ] || continue
  echo "== $b"
  temporary=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-bench-tmp-XXXXXX") || exit 1
  out=$(TMPDIR="$temporary" "$b" --benchmark_min_time="$min_time" 2>&1)
  rc=$?
  printf '%s\n' "$out"
  left=$(ls -A "$temporary")
  rm -rf "$temporary"
  if [ -n "$left" ]; then
    echo "$(basename "$b") left in its temporary folder:" $left
  fi
  if [ $rc -ne 0 ] || grep -q 'ERROR OCCURRED' <<<"$out" || [ -n "$left" ]; then
    failed+=("$(basename "$b")")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "benchmarks that failed, reported an error or left files: ${failed[*]}" >&2
  exit 1
fi
echo "every benchmark ran without an error"
