#!/usr/bin/env bash
# Installs the Debian packages the project builds with, when any is missing.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev
      libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev libplist-dev
      googletest libgtest-dev libgmock-dev libbenchmark-dev
      libcpp-httplib-dev libssl-dev libgeographiclib-dev libicu-dev
      ca-certificates openssl clang-format librsvg2-bin python3 zlib1g-dev)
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
