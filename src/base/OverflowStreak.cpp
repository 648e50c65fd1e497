/*
 * Counts records dropped from a bounded queue and tells the console twice per streak: at its first
 * drop and at its end. Carried records stay outside the total until they are settled or the
 * application ends. The will-terminate observer is held only while a streak or a carried record
 * exists. The destructor removes the observer because its handler captures this.
 */
#include "base/OverflowStreak.h"

#include <algorithm>
#include <utility>

#include "diagnostics/Log.h"

namespace quorvel {

OverflowStreak::OverflowStreak(Words words) : words_(std::move(words)) {}

OverflowStreak::~OverflowStreak() {
    if (endObserver_) {
        platform::NotificationCenter::defaultCenter().removeObserver(*endObserver_);
    }
}

void OverflowStreak::dropped(std::size_t count, const std::string& aside) {
    if (count == 0) {
        return;
    }
    // Only the drop that starts a streak writes a line. dropped(3) on an empty streak tells "the
    // oldest 3 ... were dropped"; a following dropped(2) only raises the total to 5.
    const bool begins = total_ == 0;
    total_ += count;
    if (!begins) {
        return;
    }
    observeEnd();
    tell("The " + words_.queue + " is full (" + words_.held + " wait): the oldest " +
         counted(count) + " dropped and will not reach " + words_.destination + "; until " +
         words_.answer + " gets through, " + words_.meanwhile + aside);
}

void OverflowStreak::carried(std::size_t count) {
    if (count == 0) {
        return;
    }
    carried_ += count;
    observeEnd();
}

void OverflowStreak::settled(std::size_t count, std::size_t lost) {
    // Those the application's end counted already are decided.
    count = std::min(count, carried_);
    carried_ -= count;
    // Lost is clamped to what was still carried: with 4 carried, settled(6, 2) takes 4 off and
    // counts 2 as dropped.
    dropped(std::min(lost, count));
    if (carried_ > 0) {
        return;
    }
    if (std::exchange(answeredMeanwhile_, false)) {
        end(words_.answer + " got through");
    } else if (total_ == 0 && endObserver_) {
        platform::NotificationCenter::defaultCenter().removeObserver(*endObserver_);
        endObserver_.reset();
    }
}

void OverflowStreak::answered() {
    if (carried_ > 0) {
        // Requests still under way carry records of this streak: it ends once they are decided.
        answeredMeanwhile_ = true;
        return;
    }
    end(words_.answer + " got through");
}

void OverflowStreak::observeEnd() {
    if (!endObserver_) {
        endObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
            platform::kWillTerminateNotification,
            [this](const platform::Notification&) { applicationEnds(); });
    }
}

void OverflowStreak::applicationEnds() {
    dropped(std::exchange(carried_, 0));
    end("the application ended");
}

void OverflowStreak::end(const std::string& until) {
    answeredMeanwhile_ = false;
    // The observer stays while records are carried, since the application's end must still count
    // them.
    if (carried_ == 0 && endObserver_) {
        platform::NotificationCenter::defaultCenter().removeObserver(*endObserver_);
        endObserver_.reset();
    }
    if (total_ == 0) {
        return;
    }
    const std::string line = "The " + words_.queue + " overflowed until " + until + ": " +
                             counted(total_) + " dropped in all and will not reach " +
                             words_.destination;
    total_ = 0;
    tell(line);
}

std::string OverflowStreak::counted(std::size_t count) const {
    return std::to_string(count) + " " +
           (count == 1 ? words_.record + " was" : words_.records + " were");
}

void OverflowStreak::tell(const std::string& line) {
    Log::logDebugMode(line);
    Log::logErrors(line);
}

}  // namespace quorvel
