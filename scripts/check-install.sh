#!/usr/bin/env bash
# Installs the framework from a build tree into a fresh prefix (the build tree is not configured
# again: its own install prefix stays as it is), then builds the example host against the
# installed files in trees of its own, with find_package(Quorvel) and with pkg-config, and runs
# each build against the backend emulator over HTTPS on loopback, trusting the emulator's
# authority through SSL_CERT_FILE: the device must enrol and its positions reach the emulator.
# Then the prefix moves, and the hosts run again, and build again from the moved prefix.
#   scripts/check-install.sh [BUILD_TREE]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install-XXXXXX")
emulator_pid=""
cleanup() {
  if [ -n "$emulator_pid" ]; then kill "$emulator_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-install: $*" >&2; exit 1; }
show() { echo "--- $1"; cat "$1"; }

emulator="$build/quorvel-backend-emulator"
[ -x "$emulator" ] || fail "$emulator is not built"
# The build tree is never configured again: its cache stays as it was, checked after the install
# and once more when every host has been built and run.
cache_before=$(cksum <"$build/CMakeCache.txt")
cache_unchanged() {
  [ "$(cksum <"$build/CMakeCache.txt")" = "$cache_before" ] || fail "$1 changed $build/CMakeCache.txt"
}
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { show "$work/install.log"; exit 1; }
cache_unchanged "the install"
[ ! -e "$prefix/share/quorvel" ] || fail "the install still ships a resources folder"

# The backend: the emulator knows the example host's mobile key; it prints its URL and authority.
"$emulator" --client-app example-host-key:example-host-app:com.example.host \
  --state-dump "$work/backend.json" >"$work/emulator.out" 2>&1 &
emulator_pid=$!
for _ in $(seq 100); do
  grep -q '^CA: ' "$work/emulator.out" && break
  kill -0 "$emulator_pid" 2>/dev/null || { show "$work/emulator.out"; fail "the emulator did not start"; }
  sleep 0.1
done
url=$(sed -n 's/^URL: //p' "$work/emulator.out")
ca=$(sed -n 's/^CA: //p' "$work/emulator.out")
[ -n "$url" ] && [ -n "$ca" ] || { show "$work/emulator.out"; fail "the emulator gave no URL or authority"; }
case "$url" in https://127.0.0.1:*) ;; *) fail "the emulator is not on loopback over HTTPS: $url" ;; esac

# Runs one host build; its device id goes to the list the backend is checked against.
: >"$work/devices"
run_host() {
  local name=$1 program=$2 log="$work/$1.log"
  echo "== $name"
  if ! SSL_CERT_FILE="$ca" SSL_CERT_DIR="" "$program" "$url" >"$log" 2>&1; then
    show "$log"
    fail "$name did not run through"
  fi
  grep -v '^\[' "$log" || true
  sed -n 's/^enrolled as //p' "$log" >>"$work/devices"
}

# Builds the host with find_package(Quorvel) from the prefix `$1`, in the tree `$2`.
build_with_cmake() {
  cmake -S "$top/examples/host" -B "$2" -G Ninja -DCMAKE_PREFIX_PATH="$1" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$2.log" 2>&1 || { show "$2.log"; exit 1; }
  cmake --build "$2" >>"$2.log" 2>&1 || { show "$2.log"; exit 1; }
  # The only include folder of the project on its command line is the prefix's include folder.
  local includes
  # Options only: a path that holds "-I" (the temporary folder's random name may) is no option.
  includes=$(ninja -C "$2" -t commands example-host | grep -oE -- '(^| )(-I[^ ]*|-isystem [^ ]*)' |
    sed 's/^ //' | sort -u)
  [ "$includes" = "-I$1/include" ] || fail "the find_package host compiles with: $includes"
}

# Builds the host with pkg-config from the prefix `$1` into the program `$2`.
build_with_pkg_config() {
  local flags
  flags=$(PKG_CONFIG_PATH="$1/lib/pkgconfig" pkg-config --cflags quorvel)
  local own
  own=$(tr ' ' '\n' <<<"$flags" | grep -F -- "$1" || true)
  [ "$own" = "-I$1/lib/pkgconfig/../../include" ] || fail "pkg-config gives the host: $flags"
  # shellcheck disable=SC2046
  c++ -std=c++20 -Wall -Wextra -Werror -O1 -o "$2" "$top/examples/host/host.cpp" \
    $(PKG_CONFIG_PATH="$1/lib/pkgconfig" pkg-config --cflags --libs quorvel) >"$2.log" 2>&1 \
    || { show "$2.log"; exit 1; }
}

echo "== example host with find_package(Quorvel)"
build_with_cmake "$prefix" "$work/cmake-host"
run_host "find_package host" "$work/cmake-host/example-host"
echo "== example host with pkg-config"
build_with_pkg_config "$prefix" "$work/pkg-host"
run_host "pkg-config host" "$work/pkg-host"

moved="$work/moved/elsewhere"
mkdir -p "$work/moved"
mv "$prefix" "$moved"
run_host "find_package host, prefix moved" "$work/cmake-host/example-host"
run_host "pkg-config host, prefix moved" "$work/pkg-host"
echo "== both builds again from the moved prefix"
build_with_cmake "$moved" "$work/cmake-host-moved"
run_host "find_package host from the moved prefix" "$work/cmake-host-moved/example-host"
build_with_pkg_config "$moved" "$work/pkg-host-moved"
run_host "pkg-config host from the moved prefix" "$work/pkg-host-moved"

cache_unchanged "building and running the hosts"

# What the backend holds: every run's device, enrolled, with positions.
kill -TERM "$emulator_pid"
wait "$emulator_pid" || true
emulator_pid=""
python3 - "$work/backend.json" "$work/devices" <<'PY'
import json, sys
backend = json.load(open(sys.argv[1]))
devices = [line.strip() for line in open(sys.argv[2]) if line.strip()]
if len(devices) != 6 or len(set(devices)) != 6:
    sys.exit(f"check-install: expected six enrolled devices, the hosts reported {devices}")
for device in devices:
    held = backend["devices"].get(device)
    if held is None:
        sys.exit(f"check-install: the backend does not know the device {device}")
    if not held["positions"]:
        sys.exit(f"check-install: no position of the device {device} reached the backend")
    print(f"{device}: {len(held['positions'])} positions at the backend")
PY
echo "the installed library builds a host both ways; it enrols and uploads over HTTPS, also from a moved prefix"
