#pragma once
// The track a replay's child processes run over, read once by the supervisor and handed to them in
// a compact file of this program's own: each launch then reads the points as they are, instead of
// parsing the GPX or CSV file again. The file lives in the replay's work folder for that replay
// only; reading it back gives the very track that was written (every number bit for bit).
#include <functional>
#include <optional>
#include <string>

#include "platform/simulator/Track.h"

namespace quorvel::replay {

/// Writes `track` (its name, points, untimed-point count and gap limit) to `path`; false when
/// the file cannot be written, or when `stop`, asked every few thousand points, asked to give up.
bool writePreparedTrack(const platform::Track& track, const std::string& path,
                        const std::function<bool()>& stop = {});

/// The track written by writePreparedTrack. Nothing, with `error`, when the file is missing, is
/// not such a file, or is cut short or damaged.
std::optional<platform::Track> readPreparedTrack(const std::string& path, std::string* error);

}  // namespace quorvel::replay
