#!/usr/bin/env bash
# Installs the framework from a build tree into a temporary prefix, then builds the example host
# against the installed files twice, with find_package(Quorvel) and with pkg-config, and runs
# both builds.
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
# The installed library finds its resources under the prefix it was configured for.
cmake -S "$top" -B "$build" -DCMAKE_INSTALL_PREFIX="$prefix" >"$work/install.log"
cmake --build "$build" --target quorvel_resources_installed >>"$work/install.log"
cmake --install "$build" >>"$work/install.log" || { cat "$work/install.log"; exit 1; }

echo "== example host with find_package(Quorvel)"
cmake -S "$top/examples/host" -B "$work/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/cmake-host" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
"$work/cmake-host/example-host"

echo "== example host with pkg-config"
pc_dir=$(find "$prefix" -name quorvel.pc -printf '%h\n' | head -1)
# shellcheck disable=SC2046
c++ -o "$work/pkg-host" "$top/examples/host/host.cpp" \
  $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs quorvel)
"$work/pkg-host"
echo "the installed library builds and runs a host both ways"
