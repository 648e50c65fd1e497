#!/usr/bin/env bash
# Installs the Debian packages the project builds with, when any is missing.
#   scripts/deps.sh demo   what the main job needs: the compiler and build tools, the libraries of
#                          the framework, the replay host and the backend emulator, the system's
#                          certificate authorities
#   scripts/deps.sh test   (the default) all of that and what the checks need: clang and its
#                          sanitizer and fuzzer runtimes, lld, the test and benchmark libraries,
#                          clang-format, git, openssl, python3, rsvg-convert
set -euo pipefail
what=${1:-test}
demo=(build-essential cmake ninja-build pkg-config ca-certificates
      libsqlite3-dev nlohmann-json3-dev libplist-dev
      libcpp-httplib-dev libssl-dev libcurl4-openssl-dev zlib1g-dev libgeographiclib-dev libicu-dev)
checks=(git clang libclang-rt-14-dev lld googletest libgtest-dev libgmock-dev libbenchmark-dev
        openssl clang-format librsvg2-bin python3)
case "$what" in
  demo) pkgs=("${demo[@]}") ;;
  test) pkgs=("${demo[@]}" "${checks[@]}") ;;
  *) echo "usage: $0 [demo|test]" >&2; exit 2 ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
