#pragma once
// A date held under one key of the store's Date family: loaded on first read and kept, written
// through on every set; setting none removes the key.
#include <optional>
#include <string>
#include <utility>

#include "platform/clock/Clock.h"
#include "storage/PersistentManager.h"

namespace quorvel {

class DatePersistence {
public:
    explicit DatePersistence(std::string key) : key_(std::move(key)) {}

    std::optional<platform::TimePoint> get() {
        if (!date_) {
            date_ = PersistentManager::shared().readDate(key_);
        }
        return date_;
    }
    void set(std::optional<platform::TimePoint> date) {
        date_ = date;
        if (date) {
            PersistentManager::shared().storeDate(key_, *date);
        } else {
            PersistentManager::shared().removeDate(key_);
        }
    }

private:
    std::string key_;
    std::optional<platform::TimePoint> date_;
};

}  // namespace quorvel
