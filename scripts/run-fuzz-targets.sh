#!/usr/bin/env bash
# Runs each fuzz target for a fixed time from its seed corpus, JOBS targets at a time (a target is
# one process on one core); new inputs go to the build tree. Any crash, hang or leak fails the run,
# shows the end of the target's log and leaves its input in BUILD/findings.
#   scripts/run-fuzz-targets.sh BUILD SECONDS SEED JOBS TARGET...
set -euo pipefail
build=$1 seconds=$2 seed=$3 jobs=$4
shift 4
mkdir -p "$build/findings"
run_one() {
  local build=$1 seconds=$2 seed=$3 t=$4 log="$1/fuzz_$4.log"
  mkdir -p "$build/corpus/$t"
  if ! "$build/fuzz/fuzz_$t" -seed="$seed" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
      "$build/corpus/$t" "fuzz/corpus/$t" 2>"$log"; then
    echo "== fuzz_$t failed"
    tail -40 "$log"
    return 1
  fi
  echo "== fuzz_$t ($seconds s): $(grep -E '^stat::number_of_executed_units' "$log" || echo 'no stats')"
}
export -f run_one
printf '%s\n' "$@" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ "$build" "$seconds" "$seed" {}
