#!/usr/bin/env bash
# The main job: replays a recorded track through the framework (the replay host), or, while the
# replay host is not built, the small platform demo.
set -euo pipefail
build="${1:-build}"
track="${2:-}"
if [ -x "$build/quorvel-replay" ] && [ -n "$track" ]; then
  exec "$build/quorvel-replay" "$track"
fi
exec "$build/quorvel-demo"
