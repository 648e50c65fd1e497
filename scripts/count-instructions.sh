#!/usr/bin/env bash
# Counts the user-space instructions of replay hosts under valgrind (cachegrind, every process):
# one process start (`quorvel-replay --help`) and, for each recorded track, the replay's launches
# (development switch off) per position delivered and the replay host's own process (the
# supervisor with the backend emulator; not its launches, nor the continuous-tracking baseline).
# Instruction counts do not move with the load of the machine, so builds can be compared on a busy
# one. The first replay host is the reference; each other's change against it is printed beside.
#
# Usage: scripts/count-instructions.sh REPLAY [REPLAY...]
#   e.g. scripts/count-instructions.sh OLD/quorvel-replay build/quorvel-replay
set -euo pipefail
[ $# -ge 1 ] || { sed -n '2,10p' "$0" >&2; exit 2; }
tracks=$(cd "$(dirname "$0")/../data/tracks" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs a command under cachegrind, one output file per process in the folder $1.
count() {
  mkdir -p "$1"
  valgrind --tool=cachegrind --cache-sim=no --branch-sim=no --trace-children=yes \
    --cachegrind-out-file="$1/cg.%p" "${@:2}" >"$1/stdout" 2>"$1/stderr" ||
    { tail -n 5 "$1/stderr" >&2; echo "failed: ${*:2}" >&2; return 1; }
}
# The processes in the folder $1 whose command line matches $2 (does not, with a third argument
# `not`): their count and instructions.
instructions() {
  awk -v pat="$2" -v not="${3:-}" '/^cmd:/ { keep = ($0 ~ pat) != (not == "not"); p += keep }
    /^summary:/ && keep { n += $2 } END { print p, n + 0 }' "$1"/cg.*
}
change() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0) printf "%+.1f%%", 100 * (b - a) / a }'; }

row='%-40s %9s %14s %9s %12s %8s\n'
declare -A first
i=0
for replay in "$@"; do
  i=$((i + 1))
  echo "$replay"
  printf "$row" "" processes instructions positions "per position" change
  count "$work/$i-help" "$replay" --help
  read -r p n < <(instructions "$work/$i-help" .)
  printf "$row" "process start (--help)" "$p" "$n" - - "$(change "${first[help]:-0}" "$n")"
  first[help]=${first[help]:-$n}
  for track in city-phone-fixes-9h.csv hike-mixed-timestamps-4h.gpx alpine-hike-10h.gpx; do
    dir="$work/$i-$track"
    count "$dir" "$replay" "$tracks/$track" --out "$dir/out"
    read -r p n < <(instructions "$dir" ' --launch ')
    delivered=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["delivered"]["total"])' \
      "$dir/out/report.json")
    if [ "$delivered" -gt 0 ]; then
      per=$((n / delivered))
      printf "$row" "launches, $track" "$p" "$n" "$delivered" "$per" \
        "$(change "${first[$track]:-0}" "$per")"
      first[$track]=${first[$track]:-$per}
    else
      # Nothing delivered: no figure per position, nor a change of one.
      printf "$row" "launches, $track" "$p" "$n" "$delivered" - -
      first[$track]=${first[$track]:-0}
    fi
    read -r p n < <(instructions "$dir" ' --(launch|baseline) ' not)
    printf "$row" "host, $track" "$p" "$n" - - "$(change "${first[host-$track]:-0}" "$n")"
    first[host-$track]=${first[host-$track]:-$n}
  done
done
