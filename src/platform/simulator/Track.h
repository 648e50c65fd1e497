#pragma once
// Recorded tracks: timestamped true positions of the device, the input of the device simulator.
//
// Readers:
// - GPX 1.0 and 1.1: every <trkpt> of every <trk>/<trkseg>, in file order. Points without a <time>
//   (or with an empty one) are skipped (GPX allows them); <ele>, <speed> and <course> are read
//   where present. Labels: a
//   <type> of the point (or of its <trk>) that names a motion mode, and <mode> / <environment>
//   elements (any namespace prefix) inside the <extensions> of the point, its segment or its track.
//   A GPX file without a timed track point names what it holds instead (route points, waypoints):
//   routes and waypoints are not replayed.
// - CSV: a header line names the columns, in any order; ';', tab or ',' separates them (the header
//   decides). Columns, by name (case does not matter): time ("tracked_at", "time", "timestamp",
//   "datetime"), or a "date" column with a "time" column holding the time of day,
//   "latitude"/"lat", "longitude"/"lon"/"lng", altitude ("elevation", "altitude", "ele", "alt"),
//   "accuracy" ("horizontal_accuracy", "hacc"), "speed", "course"/"bearing", "mode"/"activity",
//   "environment"/"env"; others are ignored. A newest-first file is put in time order.
// Times: ISO 8601 (a 'T' or a blank between date and time, optional fraction, "Z" or an offset,
// UTC when none) or seconds since 1970 in CSV; with separate columns, "YYYY-MM-DD" (or
// "YYYY/MM/DD") and "HH:MM[:SS[.fff]]" in UTC.
//
// Optional values: an empty element or field is an absent value. A negative speed or course is
// "unknown" (absent); a course of 360 is north, kept as 0. Elevations from -100000 to 100000 m,
// accuracies from 0 to 1000000 m, speeds up to 10000 m/s and courses up to 360 are read.
//
// A malformed file (truncated XML, nesting deeper than kMaxGpxDepth, a CSV line longer than
// kMaxCsvLineBytes, a bad number, a value out of its range, a bad time, no timed point, times
// going backwards, an unknown label, more than the size limit) gives an error text naming the file
// and line (and for a value, the value and its range), and no track at all: nothing is ever
// half-read.
#include <cstddef>
#include <cstdint>
#include <functional>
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
    /// The first point of a further GPX track or segment: the device did not move from the
    /// previous point to this one in a straight line (the recorder was off or lost its fix).
    bool segmentStart = false;
};

/// A stretch of a track the device is not replayed across: it rests at `from`'s point until `to`,
/// then is at the next point.
struct TrackGap {
    TimePoint from{};
    TimePoint to{};
    Coordinate2D fromCoordinate{};
    Coordinate2D toCoordinate{};
    double metres = 0;
    /// Between two GPX tracks or segments (otherwise a long time without a point).
    bool betweenSegments = false;
    /// The index in points() of the point after the gap (its two points may share one time).
    std::size_t toIndex = 0;
};

/// Where the device stayed: at least the minimum time within a radius of where it arrived.
struct TrackStay {
    Coordinate2D center{};
    TimePoint from{};
    TimePoint to{};
    double seconds() const { return toEpochSeconds(to) - toEpochSeconds(from); }
};

/// What a search for stays measured (Track::stays): distances from an arrival to single points, and
/// to groups of consecutive points whose bounds settle all their points at once.
struct TrackStaysWork {
    std::uint64_t points = 0;
    std::uint64_t groups = 0;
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
    /// `stop`, when given, is asked every few thousand points whether to give up: then nothing,
    /// with `error` saying the reading stopped.
    static std::optional<Track> make(std::vector<TrackPoint> points, std::string name,
                                     std::string* error = nullptr,
                                     const std::function<bool()>& stop = {});

    const std::string& name() const { return name_; }
    const std::vector<TrackPoint>& points() const { return points_; }
    bool empty() const { return points_.empty(); }
    TimePoint startTime() const;
    TimePoint endTime() const;
    /// Points the reader skipped because they had no time.
    std::size_t skippedUntimedPoints() const { return skipped_; }
    void setSkippedUntimedPoints(std::size_t n) { skipped_ = n; }

    /// The same track moved in time so that it starts at `start`.
    Track shiftedTo(TimePoint start) const&;
    /// The same, moving this track's points instead of copying them.
    Track shiftedTo(TimePoint start) &&;
    /// The points with from <= time <= to (empty when none, or when `stop` asked to give up, as
    /// make() asks it).
    Track between(TimePoint from, TimePoint to, const std::function<bool()>& stop = {}) const;

    /// The true state at `t`: linear interpolation between the points around it; before the first
    /// point and after the last the device rests there, and across a gap (gaps()) it rests at the
    /// gap's first point. Speed and course come from the recorded values when the points have
    /// them, otherwise from the segment. Labels hold from their point until the next one.
    TrueState stateAt(TimePoint t) const;
    /// The same, looking for t's place among the points from `*cursor` on, where the previous call
    /// with this cursor left it (start it at 0): calls at times that go forward a little each take
    /// a step or two instead of a search. The answer is always stateAt(t)'s.
    TrueState stateAt(TimePoint t, std::size_t* cursor) const;

    /// Two points further apart in time than this are a gap, not a movement (none: only the
    /// breaks between GPX tracks and segments are).
    void setGapLimit(std::optional<double> seconds) { gapLimit_ = seconds; }
    std::optional<double> gapLimit() const { return gapLimit_; }
    /// The gaps, in time order.
    std::vector<TrackGap> gaps() const;
    /// Where the device stayed at least `minimumSeconds` within `radius` metres of where it
    /// arrived, in time order: from a point, the points after it up to the first one outside the
    /// radius of it (by the geodesic); when they last long enough they are a stay, and the next
    /// stay is looked for after them, otherwise from the next point. The cost grows about in
    /// proportion to the points, however dense the track, on drives, walks and stops however
    /// scattered: a few distances a point. It grows faster only where, from many points in a row,
    /// the first point `minimumSeconds` later and the last point found outside both lie within the
    /// radius while a point in between lies beyond it, among points too near the radius to be
    /// passed over in groups (a stop on a circle about as wide as the radius): each such point
    /// then costs up to what the plain search measures, the points up to its first one outside.
    std::vector<TrackStay> stays(double radius = 100.0, double minimumSeconds = 300.0) const;
    /// The same, asking `stop` every few thousand points or blocks of points looked at whether to
    /// give up: nothing once it answers true (it is not asked again). `work`, when given, gains
    /// what the search measured.
    std::optional<std::vector<TrackStay>> stays(double radius, double minimumSeconds,
                                                const std::function<bool()>& stop,
                                                TrackStaysWork* work = nullptr) const;

private:
    bool isGap(std::size_t next) const;
    /// The first point after `t` (front().time < t < back().time), tried from `hint` on first.
    std::size_t firstPointAfter(TimePoint t, std::size_t hint) const;

    std::string name_;
    std::vector<TrackPoint> points_;
    std::vector<double> segmentSpeed_;   // from point i to i+1
    std::vector<double> segmentCourse_;  // -1 for a segment without movement
    std::size_t skipped_ = 0;
    std::optional<double> gapLimit_;
};

/// Parses an ISO 8601 time (see the header comment). Nothing for anything else.
std::optional<TimePoint> parseIsoTime(const std::string& text);

/// The most a track file may hold; reading stops there (a device file never ends).
constexpr std::size_t kTrackFileSizeLimit = 256u << 20;

/// The longest line a CSV track may hold, line end aside: far beyond any recorder's lines, and
/// short enough that a line is read at once with little memory. A longer line is refused where it
/// is.
inline constexpr std::size_t kMaxCsvLineBytes = 1u << 20;

/// Deepest nesting of elements a GPX file may have (the root is level 1); deeper files are
/// refused, so that what the reader keeps of the open elements stays small. Files that recorders
/// write nest fewer than ten.
inline constexpr int kMaxGpxDepth = 512;

/// Reads a GPX or CSV track file (GPX when the content starts with '<' after blanks and an optional
/// byte-order mark, CSV otherwise), of at most `sizeLimit` bytes. A file named *.gpx that does
/// not start with '<' is refused as no GPX document, unless its first line names CSV columns.
/// `stop`, when given, is asked every few thousand lines, fields, points or bytes read (within a
/// long line or element too) whether to give up: then nothing, with `error` saying the reading
/// stopped.
std::optional<Track> readTrackFile(const std::string& path, std::string* error,
                                   std::size_t sizeLimit = kTrackFileSizeLimit,
                                   const std::function<bool()>& stop = {});
/// Parses GPX text. `source` names the file in error texts; `stop` as for readTrackFile().
std::optional<Track> parseGpx(const std::string& text, std::string* error,
                              const std::string& source = "GPX",
                              const std::function<bool()>& stop = {});
/// Parses CSV text. `source` names the file in error texts; `stop` as for readTrackFile().
std::optional<Track> parseTrackCsv(const std::string& text, std::string* error,
                                   const std::string& source = "CSV",
                                   const std::function<bool()>& stop = {});

}  // namespace quorvel::platform
