#pragma once
// Recorded tracks: timestamped true positions of the device, the input of the device simulator.
//
// Readers:
// - GPX 1.0 and 1.1: every <trkpt> of every <trk>/<trkseg>, in file order. Points without a <time>
//   are skipped (GPX allows them); <ele>, <speed> and <course> are read where present. Labels: a
//   <type> of the point (or of its <trk>) that names a motion mode, and <mode> / <environment>
//   elements (any namespace prefix) inside the <extensions> of the point, its segment or its track.
// - CSV: a header line names the columns, in any order; ';', tab or ',' separates them (the header
//   decides). Columns, by name (case does not matter): time ("tracked_at", "time", "timestamp",
//   "datetime"), "latitude"/"lat", "longitude"/"lon"/"lng", altitude ("elevation", "altitude",
//   "ele", "alt"), "accuracy" ("horizontal_accuracy", "hacc"), "speed", "course"/"bearing",
//   "mode"/"activity", "environment"/"env"; others are ignored. A newest-first file is put in time
//   order.
// Times: ISO 8601 (a 'T' or a blank between date and time, optional fraction, "Z" or an offset,
// UTC when none) or seconds since 1970 in CSV.
//
// A malformed file (truncated XML, a bad number, a bad time, no timed point, times going
// backwards, an unknown label) gives an error text naming the file and line, and no track at all:
// nothing is ever half-read.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/location/Location.h"

namespace quorvel::platform {

/// The true way the device moves (labels of a track, ground truth of the motion simulation).
enum class MotionMode { Stationary, Walking, Running, Cycling, Automotive };
/// "stationary", "walking", "running", "cycling", "automotive".
const char* toString(MotionMode mode);
/// Accepts the names above and "still"; nothing for other text (case-insensitive).
std::optional<MotionMode> motionModeFromString(const std::string& text);

/// Which positioning sources can give a fix where the device is.
struct Environment {
    bool gps = true;
    bool wifi = true;
    bool cell = true;

    bool operator==(const Environment& o) const {
        return gps == o.gps && wifi == o.wifi && cell == o.cell;
    }
    /// "gps,wifi,cell", "wifi,cell", ... or "none".
    std::string toString() const;
    /// Parses tokens separated by commas, blanks or '+': "gps", "wifi", "cell", "indoor" (no GPS;
    /// alone it means Wi-Fi and cell), "outdoor" (all), "none". Nothing (with `error`) for an
    /// unknown token or empty text.
    static std::optional<Environment> parse(const std::string& text, std::string* error = nullptr);
};

struct TrackPoint {
    TimePoint time{};
    Coordinate2D coordinate{};
    std::optional<double> altitude;
    /// The accuracy the recorder reported (metres), when the file has one.
    std::optional<double> horizontalAccuracy;
    std::optional<double> speed;   // m/s
    std::optional<double> course;  // degrees
    std::optional<MotionMode> mode;
    std::optional<Environment> environment;
    /// Line of the file the point came from (0 for points made in code).
    int line = 0;
};

/// The device's true state at one instant, interpolated from a track.
struct TrueState {
    Coordinate2D coordinate{};
    std::optional<double> altitude;
    double speed = 0.0;    // m/s
    double course = -1.0;  // degrees, -1 when not moving
    std::optional<double> recordedAccuracy;
    std::optional<MotionMode> mode;
    std::optional<Environment> environment;
};

class Track {
public:
    Track() = default;
    /// A track from points in time order (equal times allowed). Nothing, with `error`, when there
    /// is no point, a time goes backwards or a coordinate is out of range.
    static std::optional<Track> make(std::vector<TrackPoint> points, std::string name,
                                     std::string* error = nullptr);

    const std::string& name() const { return name_; }
    const std::vector<TrackPoint>& points() const { return points_; }
    bool empty() const { return points_.empty(); }
    TimePoint startTime() const;
    TimePoint endTime() const;
    /// Points the reader skipped because they had no time.
    std::size_t skippedUntimedPoints() const { return skipped_; }
    void setSkippedUntimedPoints(std::size_t n) { skipped_ = n; }

    /// The same track moved in time so that it starts at `start`.
    Track shiftedTo(TimePoint start) const;
    /// The points with from <= time <= to (empty when none).
    Track between(TimePoint from, TimePoint to) const;

    /// The true state at `t`: linear interpolation between the points around it; before the first
    /// point and after the last the device rests there. Speed and course come from the recorded
    /// values when the points have them, otherwise from the segment. Labels hold from their point
    /// until the next one.
    TrueState stateAt(TimePoint t) const;

private:
    std::string name_;
    std::vector<TrackPoint> points_;
    std::vector<double> segmentSpeed_;   // from point i to i+1
    std::vector<double> segmentCourse_;  // -1 for a segment without movement
    std::size_t skipped_ = 0;
};

/// Parses an ISO 8601 time (see the header comment). Nothing for anything else.
std::optional<TimePoint> parseIsoTime(const std::string& text);

/// Reads a GPX or CSV track file (GPX when the content starts with '<' after blanks and an optional
/// byte-order mark, CSV otherwise).
std::optional<Track> readTrackFile(const std::string& path, std::string* error);
/// Parses GPX text. `source` names the file in error texts.
std::optional<Track> parseGpx(const std::string& text, std::string* error,
                              const std::string& source = "GPX");
/// Parses CSV text. `source` names the file in error texts.
std::optional<Track> parseTrackCsv(const std::string& text, std::string* error,
                                   const std::string& source = "CSV");

}  // namespace quorvel::platform
