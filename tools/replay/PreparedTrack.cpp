/*
 * Saves a parsed track to a flat binary file and loads it back for the replay's child processes.
 * writePreparedTrack writes a header line, the name, the untimed-point count, the gap limit and
 * the point count, then one fixed-size record per point. readPreparedTrack checks the header,
 * reads the same fields in the same order through Reader and rebuilds the track through
 * Track::make. Writer and Reader copy each number's raw bytes with memcpy, so both sides must keep
 * the same field order, and a file reads back only where numbers have the same byte order and
 * layout.
 */
#include "PreparedTrack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "platform/files/Files.h"

namespace quorvel::replay {
namespace {

// Checked by the reader before anything else, and skipped by Reader, which starts right after it.
constexpr char kMagic[] = "quorvel-replay prepared track 1\n";
constexpr std::size_t kMagicSize = sizeof kMagic - 1;
/// The largest prepared file read back: far above any track within the track file's size limit.
constexpr std::size_t kPreparedSizeLimit = 1u << 30;

// One bit per optional member that is present, plus segmentStart. The flags byte comes before the
// optionals it governs.
enum PointFlag : std::uint8_t {
    kAltitude = 1,
    kAccuracy = 2,
    kSpeed = 4,
    kCourse = 8,
    kMode = 16,
    kEnvironment = 32,
    kSegmentStart = 64,
};

class Writer {
public:
    template <typename T>
    void put(T value) {
        char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        text_.append(bytes, sizeof(T));
    }
    void putText(const std::string& s) {
        put<std::uint64_t>(s.size());
        text_ += s;
    }
    // An absent value is stored as 0.0 so that every record has the same size. The flag bit alone
    // says whether the value counts.
    void putOptional(const std::optional<double>& v) { put<double>(v.value_or(0.0)); }
    std::string& text() { return text_; }

private:
    std::string text_;
};

class Reader {
public:
    // Keeps a reference to the text, so the string must outlive the Reader.
    explicit Reader(const std::string& text) : text_(text) {}
    template <typename T>
    bool get(T* value) {
        // at_ never passes the size, so the subtraction cannot wrap. Too few bytes left gives
        // false and leaves at_ where it was.
        if (text_.size() - at_ < sizeof(T)) {
            return false;
        }
        std::memcpy(value, text_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    bool getText(std::string* s) {
        std::uint64_t size = 0;
        if (!get(&size) || text_.size() - at_ < size) {
            return false;
        }
        s->assign(text_, at_, size);
        at_ += size;
        return true;
    }
    // Always consumes the eight bytes putOptional wrote, even when the flag says the value is
    // absent.
    bool getOptional(bool present, std::optional<double>* v) {
        double d = 0;
        if (!get(&d)) {
            return false;
        }
        if (present) {
            *v = d;
        }
        return true;
    }
    bool atEnd() const { return at_ == text_.size(); }

private:
    const std::string& text_;
    std::size_t at_ = kMagicSize;
};

}  // namespace

bool writePreparedTrack(const platform::Track& track, const std::string& path,
                        const std::function<bool()>& stop) {
    // Written a piece at a time as the points are put, asking `stop` between pieces. The file is
    // this replay's own scratch copy, read by its launches from the page cache: it is not flushed
    // to the disk, which for a long track would hold the replay for seconds.
    constexpr std::size_t kPiece = 1u << 20;
    // O_TRUNC drops any earlier content. O_NOFOLLOW makes open fail when the path's last part is a
    // symbolic link.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    Writer w;
    // Writes the whole buffer, retrying after EINTR and after short writes. A zero return counts
    // as failure so the loop cannot spin. Clears the buffer, then gives false when `stop` asks to
    // give up.
    auto flush = [&]() {
        const std::string& text = w.text();
        for (std::size_t at = 0; at < text.size();) {
            const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            at += static_cast<std::size_t>(n);
        }
        w.text().clear();
        return !(stop && stop());
    };
    w.text() = kMagic;
    w.putText(track.name());
    w.put<std::uint64_t>(track.skippedUntimedPoints());
    w.put<std::uint8_t>(track.gapLimit() ? 1 : 0);
    w.put<double>(track.gapLimit().value_or(0.0));
    w.put<std::uint64_t>(track.points().size());
    bool ok = true;
    // Each record is 8 + 8 + 8 + 1 + 4×8 + 1 + 1 + 4 = 63 bytes. The reader's size check relies on
    // this.
    for (const platform::TrackPoint& p : track.points()) {
        std::uint8_t flags = (p.altitude ? kAltitude : 0) | (p.horizontalAccuracy ? kAccuracy : 0) |
                             (p.speed ? kSpeed : 0) | (p.course ? kCourse : 0) |
                             (p.mode ? kMode : 0) | (p.environment ? kEnvironment : 0) |
                             (p.segmentStart ? kSegmentStart : 0);
        w.put<std::int64_t>(p.time.time_since_epoch().count());
        w.put<double>(p.coordinate.latitude);
        w.put<double>(p.coordinate.longitude);
        w.put<std::uint8_t>(flags);
        w.putOptional(p.altitude);
        w.putOptional(p.horizontalAccuracy);
        w.putOptional(p.speed);
        w.putOptional(p.course);
        w.put<std::uint8_t>(p.mode ? static_cast<std::uint8_t>(*p.mode) : 0);
        const platform::Environment env = p.environment.value_or(platform::Environment{});
        w.put<std::uint8_t>((env.gps ? 1 : 0) | (env.wifi ? 2 : 0) | (env.cell ? 4 : 0));
        w.put<std::int32_t>(p.line);
        // A piece is 1 MiB, so at 63 bytes a point `stop` is asked about every 16,600 points.
        if (w.text().size() >= kPiece && !(ok = flush())) {
            break;
        }
    }
    // The last flush asks `stop` too, so a request that comes at the very end still discards the
    // file.
    ok = ok && flush();
    // On any failure the partial file is removed rather than left in the work folder.
    if (::close(fd) != 0 || !ok) {
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

std::optional<platform::Track> readPreparedTrack(const std::string& path, std::string* error) {
    auto text = platform::Files::readInputFile(path, kPreparedSizeLimit, "a prepared track", error);
    if (!text) {
        return std::nullopt;
    }
    auto damaged = [&]() -> std::optional<platform::Track> {
        *error = path + ": not a prepared track, or a damaged one";
        return std::nullopt;
    };
    // A text shorter than the magic compares unequal, so an empty or cut file ends here.
    if (text->compare(0, kMagicSize, kMagic) != 0) {
        return damaged();
    }
    Reader r(*text);
    std::string name;
    std::uint64_t skipped = 0;
    std::uint8_t hasGapLimit = 0;
    double gapLimit = 0;
    std::uint64_t count = 0;
    if (!r.getText(&name) || !r.get(&skipped) || !r.get(&hasGapLimit) || !r.get(&gapLimit) ||
        !r.get(&count) || count > text->size()) {
        return damaged();
    }
    std::vector<platform::TrackPoint> points(count);
    for (platform::TrackPoint& p : points) {
        std::int64_t time = 0;
        std::uint8_t flags = 0;
        std::uint8_t mode = 0;
        std::uint8_t env = 0;
        std::int32_t line = 0;
        if (!r.get(&time) || !r.get(&p.coordinate.latitude) || !r.get(&p.coordinate.longitude) ||
            !r.get(&flags) || !r.getOptional(flags & kAltitude, &p.altitude) ||
            !r.getOptional(flags & kAccuracy, &p.horizontalAccuracy) ||
            !r.getOptional(flags & kSpeed, &p.speed) ||
            !r.getOptional(flags & kCourse, &p.course) || !r.get(&mode) || !r.get(&env) ||
            !r.get(&line) || mode > static_cast<std::uint8_t>(platform::MotionMode::Automotive)) {
            return damaged();
        }
        p.time = platform::TimePoint(platform::Duration(time));
        if (flags & kMode) {
            p.mode = static_cast<platform::MotionMode>(mode);
        }
        if (flags & kEnvironment) {
            p.environment = platform::Environment{(env & 1) != 0, (env & 2) != 0, (env & 4) != 0};
        }
        p.line = line;
        p.segmentStart = (flags & kSegmentStart) != 0;
    }
    // Bytes left over after the last point mean the count and the content disagree.
    if (!r.atEnd()) {
        return damaged();
    }
    // Track::make may refuse the points, and its own error is passed on.
    auto track = platform::Track::make(std::move(points), std::move(name), error);
    if (!track) {
        return std::nullopt;
    }
    // These are set after make because they are not part of the points.
    track->setSkippedUntimedPoints(skipped);
    if (hasGapLimit != 0) {
        track->setGapLimit(gapLimit);
    }
    return track;
}

}  // namespace quorvel::replay
