#include "base/OverflowStreak.h"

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
    const bool begins = total_ == 0;
    total_ += count;
    if (!begins) {
        return;
    }
    endObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
        platform::kWillTerminateNotification,
        [this](const platform::Notification&) { end("the application ended"); });
    tell("The " + words_.queue + " is full (" + words_.held + " wait): the oldest " +
         counted(count) + " dropped and will not reach " + words_.destination + "; until " +
         words_.answer + " gets through, " + words_.meanwhile + aside);
}

void OverflowStreak::answered() {
    end(words_.answer + " got through");
}

void OverflowStreak::end(const std::string& until) {
    if (total_ == 0) {
        return;
    }
    const std::string line = "The " + words_.queue + " overflowed until " + until + ": " +
                             counted(total_) + " dropped in all and will not reach " +
                             words_.destination;
    total_ = 0;
    if (endObserver_) {
        platform::NotificationCenter::defaultCenter().removeObserver(*endObserver_);
        endObserver_.reset();
    }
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
