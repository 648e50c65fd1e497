#!/usr/bin/env bash
# The project's two entry points on a fresh Debian 12 machine:
#   ./build.sh demo   installs what the main job needs when it is missing, builds only what it
#                     runs (the replay host and the backend emulator), replays a recorded day
#   ./build.sh test   installs everything that is missing, builds every tree and runs every test
#                     (gcc plain, clang ASan+UBSan) and check
# Any other argument is passed to make (for example `./build.sh test SANITIZE=0`).
set -euo pipefail
cd "$(dirname "$0")"
if [ "${1:-}" = demo ]; then
  scripts/deps.sh demo
else
  scripts/deps.sh test
fi
exec make "$@"
