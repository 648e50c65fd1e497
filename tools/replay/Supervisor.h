#pragma once
// The replay's first process: it checks the input, starts the backend emulator (or checks that
// the given backend can be reached), runs each launch of the host application as a child process
// over the same Documents folder, runs the continuous-tracking baseline, and writes the report,
// the GeoJSON and the map.
#include "ReplayOptions.h"

namespace quorvel::replay {

/// The program's exit status: 0 for a completed replay, 1 when the input or the backend fails, 2
/// for a bad command line.
int runReplay(const ReplayOptions& options);

}  // namespace quorvel::replay
