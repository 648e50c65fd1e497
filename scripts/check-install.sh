#!/usr/bin/env bash
# Installs the framework from a build tree into a fresh prefix (the build tree is not configured
# again: its own install prefix stays as it is), then builds the example host against the
# installed files in trees of its own, with find_package(Quorvel) and with pkg-config, and runs
# each build against the backend emulator over HTTPS on loopback, trusting the emulator's
# authority through SSL_CERT_FILE: the device must enrol and its positions reach the emulator.
# Then the prefix moves, and the hosts run again, and build again from the moved prefix.
# The documents' lines run as written too: the compile line of docs/architecture.md, and the
# README's recipe for the example host and the emulator. A TMPDIR that names no folder, or one where
# no folder can be made, stops the host with a line naming it.
#   scripts/check-install.sh [BUILD_TREE]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install-XXXXXX")
emulator_pid=""
recipe_emulator_pid=""
cleanup() {
  if [ -n "$emulator_pid" ]; then kill "$emulator_pid" 2>/dev/null || true; fi
  if [ -n "$recipe_emulator_pid" ]; then kill "$recipe_emulator_pid" 2>/dev/null || true; fi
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

# Runs the one compile line docs/architecture.md shows (an indented line that starts with "c++ "),
# as written, beside a copy of the example host's host.cpp, with PKG_CONFIG_PATH naming the
# prefix `$1`'s lib/pkgconfig; then runs the program it made.
run_documented_compile_line() {
  local lines line dir="$work/documented-line" program
  lines=$(sed -n 's/^    \(c++ .*\)$/\1/p' "$top/docs/architecture.md")
  [ -n "$lines" ] && [ "$(wc -l <<<"$lines")" = 1 ] ||
    fail "docs/architecture.md shows no single compile line: $lines"
  line=$lines
  echo "== $line"
  mkdir "$dir"
  cp "$top/examples/host/host.cpp" "$dir/"
  (cd "$dir" && PKG_CONFIG_PATH="$1/lib/pkgconfig" bash -c "$line") >"$dir.log" 2>&1 ||
    { show "$dir.log"; fail "the compile line of docs/architecture.md fails: $line"; }
  program=$(find "$dir" -maxdepth 1 -type f -perm -u+x)
  [ -n "$program" ] && [ "$(wc -l <<<"$program")" = 1 ] ||
    fail "the compile line of docs/architecture.md made no single program: $program"
  run_host "documented compile line" "$program"
}

# Runs the README's recipe for the example host and the emulator (its indented lines that name
# the example host's build or program) as written, from a folder that stands for the top folder
# (its build/ is the build tree), the installed library in the prefix `$1` (the README's DIR):
# first the lines that build the host, then the emulator line, in the background, then the host
# line, given the URL and authority the emulator printed. The host must enrol.
run_readme_recipe() {
  local top_copy="$work/readme-recipe" line emulator_line="" host_line="" recipe_url recipe_ca
  local -a recipe builds=()
  mkdir "$top_copy"
  ln -s "$build" "$top_copy/build"
  ln -s "$top/examples" "$top_copy/examples"
  mapfile -t recipe < <(grep -E '^    .*(example-host|build-host)' "$top/README.md" | sed 's/^    //')
  for line in "${recipe[@]}"; do
    case "$line" in
      build/quorvel-backend-emulator*) emulator_line=$line ;;
      *"<the URL it prints>"*) host_line=$line ;;
      *) builds+=("$(sed "s|\bDIR\b|$1|g" <<<"$line")") ;;
    esac
  done
  [ -n "$emulator_line" ] && [ -n "$host_line" ] && [ "${#builds[@]}" -gt 0 ] ||
    fail "the README's recipe for the example host lacks a build, emulator or host line"
  echo "== the README's recipe"
  for line in "${builds[@]}"; do
    echo "$line"
    (cd "$top_copy" && bash -c "$line") >>"$top_copy.log" 2>&1 ||
      { show "$top_copy.log"; fail "the README's recipe fails: $line"; }
  done
  echo "$emulator_line"
  (cd "$top_copy" && exec bash -c "exec $emulator_line") >"$top_copy.emulator" 2>&1 &
  recipe_emulator_pid=$!
  for _ in $(seq 100); do
    grep -q '^CA: ' "$top_copy.emulator" && break
    kill -0 "$recipe_emulator_pid" 2>/dev/null ||
      { show "$top_copy.emulator"; fail "the README's emulator line did not start"; }
    sleep 0.1
  done
  recipe_url=$(sed -n 's/^URL: //p' "$top_copy.emulator")
  recipe_ca=$(sed -n 's/^CA: //p' "$top_copy.emulator")
  [ -n "$recipe_url" ] && [ -n "$recipe_ca" ] ||
    { show "$top_copy.emulator"; fail "the README's emulator gave no URL or authority"; }
  line=${host_line//"<the CA file it prints>"/$recipe_ca}
  line=${line//"<the URL it prints>"/$recipe_url}
  echo "$host_line"
  (cd "$top_copy" && bash -c "$line") >"$top_copy.host" 2>&1 ||
    { show "$top_copy.host"; fail "the README's host line fails: $line"; }
  grep -q '^enrolled as ' "$top_copy.host" || { show "$top_copy.host"; fail "the README's host did not enrol"; }
  grep -v '^\[' "$top_copy.host" || true
  kill -TERM "$recipe_emulator_pid"
  wait "$recipe_emulator_pid" || true
  recipe_emulator_pid=""
}

echo "== example host with find_package(Quorvel)"
build_with_cmake "$prefix" "$work/cmake-host"
run_host "find_package host" "$work/cmake-host/example-host"
# A TMPDIR that names no folder, and one where no folder can be made (not even by root).
for bad in "$work/no-such-folder|No such file or directory (name a folder that exists" \
  "/proc|no folder can be made there: No such file or directory (name a folder where one can be made"; do
  tmpdir=${bad%%|*} says=${bad#*|}
  echo "== the host with TMPDIR=$tmpdir"
  rc=0
  TMPDIR="$tmpdir" "$work/cmake-host/example-host" "$url" >"$work/bad-tmpdir.log" 2>&1 || rc=$?
  grep -qxF "example-host: TMPDIR names \"$tmpdir\", where the host makes its temporary folders: $says, or unset TMPDIR)" "$work/bad-tmpdir.log" && [ "$rc" = 1 ] ||
    { show "$work/bad-tmpdir.log"; fail "TMPDIR=$tmpdir did not stop the host with a line naming it (status $rc)"; }
done
echo "== example host with pkg-config"
build_with_pkg_config "$prefix" "$work/pkg-host"
run_host "pkg-config host" "$work/pkg-host"
run_documented_compile_line "$prefix"
run_readme_recipe "$prefix"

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
if len(devices) != 7 or len(set(devices)) != 7:
    sys.exit(f"check-install: expected seven enrolled devices, the hosts reported {devices}")
for device in devices:
    held = backend["devices"].get(device)
    if held is None:
        sys.exit(f"check-install: the backend does not know the device {device}")
    if not held["positions"]:
        sys.exit(f"check-install: no position of the device {device} reached the backend")
    print(f"{device}: {len(held['positions'])} positions at the backend")
PY
echo "the installed library builds a host both ways; it enrols and uploads over HTTPS, also from a moved prefix"
