#pragma once
// A streak of drops from a bounded queue of what the device heard (positions for the backend or
// for the host's endpoint, activity changes): the records dropped are lost for good, and the host's
// console hears of a streak twice. Its first drop, in the queue owner's own words, and its end,
// with how many records it dropped in all. A streak ends when an answer takes a batch off the
// queue (the owner says so), or when the application is about to end (its will-terminate
// notification). A process that is killed says nothing more; its next launch starts with no
// streak.
#include <cstddef>
#include <optional>
#include <string>

#include "platform/app/Application.h"

namespace quorvel {

class OverflowStreak {
public:
    /// The words of the closing line: the queue ("upload queue"), what got through when an answer
    /// ends the streak ("an upload"), the records in the singular and the plural ("heard
    /// position", "heard positions") and where they will not arrive ("the backend").
    struct Words {
        std::string queue;
        std::string answer;
        std::string record;
        std::string records;
        std::string destination;
    };

    explicit OverflowStreak(Words words);
    ~OverflowStreak();
    OverflowStreak(const OverflowStreak&) = delete;
    OverflowStreak& operator=(const OverflowStreak&) = delete;

    /// Counts `count` records dropped (none counts nothing); true when they begin a streak, whose
    /// first line the owner says.
    bool dropped(std::size_t count);
    /// An answer took a batch off the queue: a streak going on ends with its total.
    void answered();
    /// The records dropped in the streak going on (0: none goes on).
    std::size_t total() const { return total_; }

private:
    void end(const std::string& until);

    Words words_;
    std::size_t total_ = 0;
    /// The application's will-terminate, observed while a streak goes on.
    std::optional<platform::NotificationCenter::ObserverId> endObserver_;
};

}  // namespace quorvel
