#!/usr/bin/env bash
# The project's two entry points on a fresh Debian 12 machine:
#   ./build.sh demo   installs what is missing, builds, replays a recorded day (the main job)
#   ./build.sh test   installs what is missing, builds and runs every test (plain and ASan+UBSan)
# Any other argument is passed to make (for example `./build.sh test SANITIZE=0`).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
exec make "$@"
