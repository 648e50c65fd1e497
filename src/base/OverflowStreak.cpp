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

bool OverflowStreak::dropped(std::size_t count) {
    if (count == 0) {
        return false;
    }
    const bool begins = total_ == 0;
    total_ += count;
    if (begins) {
        endObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
            platform::kWillTerminateNotification,
            [this](const platform::Notification&) { end("the application ended"); });
    }
    return begins;
}

void OverflowStreak::answered() {
    end(words_.answer + " got through");
}

void OverflowStreak::end(const std::string& until) {
    if (total_ == 0) {
        return;
    }
    const std::string line = "The " + words_.queue + " overflowed until " + until + ": " +
                             std::to_string(total_) + " " +
                             (total_ == 1 ? words_.record + " was" : words_.records + " were") +
                             " dropped in all and will not reach " + words_.destination;
    total_ = 0;
    if (endObserver_) {
        platform::NotificationCenter::defaultCenter().removeObserver(*endObserver_);
        endObserver_.reset();
    }
    Log::logDebugMode(line);
    Log::logErrors(line);
}

}  // namespace quorvel
