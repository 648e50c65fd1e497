#pragma once
// A streak of drops from a bounded queue of what the device heard (positions for the backend or
// for the host's endpoint, activity changes): the records dropped are lost for good, and the host's
// console hears of a streak twice: its first drop, and its end, with how many records it dropped
// in all. A streak ends when an answer takes a batch off the queue (the owner says so), or when the
// application is about to end (its will-terminate notification). A process that is killed says
// nothing more; its next launch starts with no streak.
//
// A record dropped while a request under way still carries it is not lost yet: the owner says it
// is carried, and later whether that request delivered it. It counts as dropped only once it did
// not, or when the application ends first (this process will not hear that request's answer). An
// answer that takes a batch off the queue while such records are undecided ends the streak once
// they are decided, so that its total includes them.
#include <cstddef>
#include <optional>
#include <string>

#include "platform/app/Application.h"

namespace quorvel {

class OverflowStreak {
public:
    /// The words of its lines: the queue ("upload queue") and what it holds when full ("300
    /// positions"), the records in the singular and the plural ("heard position", "heard
    /// positions"), where they will not arrive ("the backend"), what gets through when an answer
    /// ends the streak ("an upload") and what every record more does until then ("every position
    /// more drops the oldest again").
    struct Words {
        std::string queue;
        std::string held;
        std::string record;
        std::string records;
        std::string destination;
        std::string answer;
        std::string meanwhile;
    };

    explicit OverflowStreak(Words words);
    ~OverflowStreak();
    OverflowStreak(const OverflowStreak&) = delete;
    OverflowStreak& operator=(const OverflowStreak&) = delete;

    /// Counts `count` records dropped (none counts nothing); when they begin a streak, its first
    /// line is told, ending with `aside` (what else went with them, if anything).
    void dropped(std::size_t count, const std::string& aside = "");
    /// `count` records were dropped while a request under way still carries them: not counted
    /// until `settled` says that request did not deliver them, or the application ends first.
    void carried(std::size_t count);
    /// `count` carried records are decided: `lost` of them count as dropped now (the request
    /// failed or was given up on), the others do not (it delivered them, or the destination
    /// refused them, as it would have had they waited in the queue).
    void settled(std::size_t count, std::size_t lost);
    /// An answer took a batch off the queue: a streak going on ends with its total (once no
    /// carried record is undecided).
    void answered();
    /// The records dropped in the streak going on (0: none goes on).
    std::size_t total() const { return total_; }

private:
    /// Observes the application's will-terminate, unless it does already.
    void observeEnd();
    /// The application is about to end: what is still carried counts, and a streak ends.
    void applicationEnds();
    void end(const std::string& until);
    /// "1 heard position was", "2 heard positions were".
    std::string counted(std::size_t count) const;
    /// Says `line` on the host's console.
    static void tell(const std::string& line);

    Words words_;
    std::size_t total_ = 0;
    std::size_t carried_ = 0;
    /// An answer took a batch off the queue while records were carried.
    bool answeredMeanwhile_ = false;
    /// The application's will-terminate, observed while a streak goes on or records are carried.
    std::optional<platform::NotificationCenter::ObserverId> endObserver_;
};

}  // namespace quorvel
