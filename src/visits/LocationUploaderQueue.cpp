/*
 * Keeps the upload queue in memory and mirrors it to the store under one key: construction loads
 * and checks the stored texts, and every change rewrites the whole list. A position enters at the
 * back through the order rule of addOrUpdateLast or at the front through addFirst, and both paths
 * first pass isStorable. Positions leave from the front by count or anywhere by their "timestamp"
 * text. Each step writes a log line; the local helpers only format those lines.
 */
#include "visits/LocationUploaderQueue.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "storage/PersistentManager.h"

namespace quorvel {
namespace {

// Builds one log message: the heading with the count, then one short description per line; two
// positions give "heading2" followed by two lines.
void logQueue(const std::string& heading, const std::vector<std::shared_ptr<PositionModel>>& list) {
    std::string text = heading + std::to_string(list.size());
    for (const auto& position : list) {
        text += "\n" + position->descriptionShort();
    }
    Log::logLocationUploaderEngine(text);
}

// Gives "nil" when no confirmation time is set, and is used in log lines only.
std::string confirmedText(const PositionModel& position) {
    auto confirmedAt = position.getConfirmedAt();
    return confirmedAt ? QVDateFormatter::stringFromDate(*confirmedAt) : "nil";
}

}  // namespace

LocationUploaderQueue::LocationUploaderQueue(std::string key) : key(std::move(key)) {
    // The loader sets this flag when it leaves out any stored entry. Only then is the list written
    // back, so an intact store is not rewritten at construction. The member is read as this->key
    // because the parameter of the same name has been moved from.
    bool dropped = false;
    list = readQueueFromPersistenceWithKey(this->key, &dropped);
    if (dropped) {
        // What is queued is what is stored: the entries left out at loading go from the store too.
        storeQueueInPersistence();
    }
}

std::vector<std::shared_ptr<PositionModel>> LocationUploaderQueue::readQueueFromPersistenceWithKey(
    const std::string& key, bool* dropped) {
    std::vector<std::shared_ptr<PositionModel>> loaded;
    auto texts = PersistentManager::shared().readListString(key);
    // With no stored list the queue starts empty and the flag stays false.
    if (!texts) {
        return loaded;
    }
    // Holds the confirmation of the last entry kept. A dropped entry never raises the bar for the
    // entries after it.
    std::optional<platform::TimePoint> previousConfirmedAt;
    for (const auto& text : *texts) {
        // A record without a place and time of its own would be sent as one at 0,0.
        auto stored = PositionModel::fromStoredText(text);
        if (!stored) {
            *dropped = true;
            continue;
        }
        auto position = std::make_shared<PositionModel>(std::move(*stored));
        auto timestamp = position->getTimestamp();
        if (!timestamp || !QVDateFormatter::isWireTimestamp(*timestamp) ||
            !position->hasReadableConfirmation()) {
            Log::logErrors(
                "LocationUploaderQueue - error - stored position without a readable "
                "timestamp, dropped: " +
                text);
            *dropped = true;
            continue;
        }
        const auto time = *position->getDateFromTimestamp();
        const auto confirmedAt = *position->getConfirmedAt();
        // For stored entries (t=10, c=20), (t=15, c=25), (t=21, c=30), the second is dropped
        // because 15 <= 20. The third is kept because 21 > 20, measured against the first entry's
        // confirmation.
        if (confirmedAt < time || (previousConfirmedAt && time <= *previousConfirmedAt)) {
            Log::logErrors(
                "LocationUploaderQueue - error - stored position out of order, dropped: " +
                *timestamp);
            *dropped = true;
            continue;
        }
        previousConfirmedAt = confirmedAt;
        loaded.push_back(std::move(position));
    }
    logQueue("LocationUploaderQueue - loaded positions: ", loaded);
    return loaded;
}

void LocationUploaderQueue::storeQueueInPersistence() {
    logQueue("LocationUploaderQueue - storing positions: ", list);
    std::vector<std::string> texts;
    texts.reserve(list.size());
    // A position whose text cannot be written is left out of the stored list but stays in memory;
    // isStorable keeps such positions from being queued.
    for (const auto& position : list) {
        if (auto text = position->serializeJson()) {
            texts.push_back(std::move(*text));
        } else {
            Log::logLocationUploaderEngine(
                "LocationUploaderQueue - error - error during serialization of position: " +
                position->description());
        }
    }
    // Writes the whole list each time. An empty queue stores an empty list.
    PersistentManager::shared().storeListString(key, texts);
}

void LocationUploaderQueue::addOrUpdateLast(const std::shared_ptr<PositionModel>& position) {
    if (!position) {
        return;
    }
    Log::logLocationUploaderEngine("LocationUploaderQueue - new position - timestamp: " +
                                   position->getTimestamp().value_or("nil") +
                                   " confirmAt: " + confirmedText(*position));
    // isStorable has proved that the timestamp and confirmation are present, so the dereferences
    // below rely on it.
    if (!isStorable(*position)) {
        return;
    }
    auto timestamp = position->getDateFromTimestamp();
    auto confirmedAt = position->getConfirmedAt();
    if (list.empty()) {
        Log::logLocationUploaderEngine(
            "LocationUploaderQueue - ADD - no position in queue, simply add");
        add(position);
        return;
    }
    const auto& last = list.back();
    auto lastTimestamp = last->getDateFromTimestamp();
    auto lastConfirmedAt = last->getConfirmedAt();
    if (!lastTimestamp || !lastConfirmedAt) {
        Log::logLocationUploaderEngine(
            "LocationUploaderQueue - impossibile - timestamp last position nil, discard "
            "position)");
        return;
    }
    // A timestamp earlier than the newest entry's would break the ascending order, so the position
    // is discarded.
    if (*timestamp < *lastTimestamp) {
        Log::logLocationUploaderEngine(
            "LocationUploaderQueue - error - postion.timestamp < last.timestamp - discard "
            "position)");
        return;
    }
    Log::logLocationUploaderEngine("LocationUploaderQueue - last position - timestamp: " +
                                   last->getTimestamp().value_or("nil") +
                                   " confirmAt: " + confirmedText(*last));
    // With the same timestamp, only a later confirmation replaces the newest entry. Given last
    // (t=10, c=20), a new (10, 25) replaces it, while (10, 20) and (10, 15) are discarded. Each
    // path returns here.
    if (*timestamp == *lastTimestamp) {
        if (*confirmedAt > *lastConfirmedAt) {
            removeLastPosition();
            add(position);
        } else if (*confirmedAt == *lastConfirmedAt) {
            Log::logLocationUploaderEngine(
                "LocationUploaderQueue - warning - timestamp is the same and position.confirmAt "
                "== last.confirmAt - discard position)");
        } else {
            Log::logLocationUploaderEngine(
                "LocationUploaderQueue - error - timestamp is the same but position.confirmAt < "
                "last.confirmAt - discard position)");
        }
        return;
    }
    // A later timestamp must also be strictly after the last entry's confirmation. Given last (10,
    // 20), t=21 is appended, but t=18 or t=20 is rejected with only a log line.
    if (*timestamp > *lastConfirmedAt) {
        add(position);
    } else {
        Log::logLocationUploaderEngine(
            "LocationUploaderQueue - error - postion.timestamp <= last.confirmAt)");
    }
}

bool LocationUploaderQueue::isStorable(const PositionModel& position) {
    auto timestamp = position.getDateFromTimestamp();
    auto confirmedAt = position.getConfirmedAt();
    // The getTimestamp dereference relies on the short-circuit: it runs only once
    // getDateFromTimestamp has answered, which takes the text to be present.
    if (!timestamp || !confirmedAt || !QVDateFormatter::isWireTimestamp(*position.getTimestamp())) {
        // An unreadable timestamp would read as the current time and travel as garbage.
        Log::logLocationUploaderEngine(
            "LocationUploaderQueue - error - timestamp new position nil, discard position)");
        return false;
    }
    // A position confirmed before its own timestamp is refused, because the order rule compares
    // each timestamp with the previous confirmation.
    if (*confirmedAt < *timestamp) {
        Log::logLocationUploaderEngine(
            "LocationUploaderQueue - error - confirmAt is previus the timestamp, discard "
            "position)");
        return false;
    }
    if (!position.serializeJson()) {
        // Kept in memory only, it would vanish at the next launch and fail every send meanwhile.
        Log::logErrors(
            "LocationUploaderQueue - error - position cannot be written, discard "
            "position: " +
            position.getTimestamp().value_or("nil"));
        return false;
    }
    return true;
}

bool LocationUploaderQueue::addFirst(const std::shared_ptr<PositionModel>& position) {
    if (!position || !isStorable(*position)) {
        return false;
    }
    if (!list.empty()) {
        auto firstTimestamp = list.front()->getDateFromTimestamp();
        // The first entry's timestamp must be strictly later than the new confirmation. With a
        // first entry at t=30, (20, 29) goes in and (20, 30) is refused. A first entry without a
        // readable timestamp refuses every position.
        if (!firstTimestamp || *firstTimestamp <= *position->getConfirmedAt()) {
            Log::logErrors("LocationUploaderQueue - error - position does not go before " +
                           list.front()->getTimestamp().value_or("nil") +
                           ", discarded: " + position->getTimestamp().value_or("nil"));
            return false;
        }
    }
    Log::logLocationUploaderEngine("LocationUploaderQueue - add first - " +
                                   position->getTimestamp().value_or("nil") + " " +
                                   confirmedText(*position));
    // Inserting at the front shifts every entry, and the store is rewritten as for any other
    // change.
    list.insert(list.begin(), position);
    storeQueueInPersistence();
    return true;
}

std::shared_ptr<PositionModel> LocationUploaderQueue::readLast() const {
    return list.empty() ? nullptr : list.back();
}

std::vector<std::shared_ptr<PositionModel>> LocationUploaderQueue::readUpTo(
    std::size_t numberOfPosition) const {
    // Clamps to the queue length, so asking for 25 from a queue of 10 returns those 10.
    const std::size_t count = std::min(numberOfPosition, list.size());
    std::vector<std::shared_ptr<PositionModel>> batch(
        list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count));
    logQueue("LocationUploaderQueue - read positions: ", batch);
    return batch;
}

bool LocationUploaderQueue::removeUpto(std::size_t numberOfPositions) {
    const std::size_t before = list.size();
    Log::logLocationUploaderEngine(
        "LocationUploaderQueue - removeUpto - in queue: " + std::to_string(before) +
        " to remove: " + std::to_string(numberOfPositions));
    // Asking for more than the queue holds empties it and returns false. With 10 queued,
    // removeUpto(25) removes all 10.
    if (before < numberOfPositions) {
        Log::logLocationUploaderEngine("LocationUploaderQueue - warning - in queue there are: " +
                                       std::to_string(before) + " positions ");
        removeFirstPositions(before);
        return false;
    }
    removeFirstPositions(numberOfPositions);
    return true;
}

std::shared_ptr<PositionModel> LocationUploaderQueue::removeAndReturnFirst() {
    Log::logLocationUploaderEngine("LocationUploaderQueue - removeAndReturnFirst");
    // An empty queue returns nothing and skips the store write.
    if (list.empty()) {
        return nullptr;
    }
    auto first = list.front();
    list.erase(list.begin());
    storeQueueInPersistence();
    return first;
}

std::vector<std::shared_ptr<PositionModel>> LocationUploaderQueue::removeWithTimestamps(
    const std::vector<std::string>& timestamps) {
    std::vector<std::shared_ptr<PositionModel>> removed;
    // Entries whose timestamp text is missing never match. A timestamp repeated in the argument
    // removes its entry only once, because the entry is gone after the first match.
    auto kept = std::remove_if(list.begin(), list.end(), [&](const auto& position) {
        auto timestamp = position->getTimestamp();
        if (timestamp &&
            std::find(timestamps.begin(), timestamps.end(), *timestamp) != timestamps.end()) {
            removed.push_back(position);
            return true;
        }
        return false;
    });
    // remove_if only moves the kept entries forward, so the erase is what shortens the list. With
    // no match, neither the list nor the store changes.
    if (!removed.empty()) {
        list.erase(kept, list.end());
        storeQueueInPersistence();
    }
    return removed;
}

std::string LocationUploaderQueue::description() const {
    std::string text;
    for (const auto& position : list) {
        text += position->descriptionShort() + "\n";
    }
    return text;
}

// Appends without checks. Callers run isStorable and the order rule first.
void LocationUploaderQueue::add(const std::shared_ptr<PositionModel>& position) {
    Log::logLocationUploaderEngine("LocationUploaderQueue - add - " +
                                   position->getTimestamp().value_or("nil") + " " +
                                   confirmedText(*position));
    list.push_back(position);
    storeQueueInPersistence();
}

void LocationUploaderQueue::removeLastPosition() {
    Log::logLocationUploaderEngine("LocationUploaderQueue remove last position");
    if (!list.empty()) {
        list.pop_back();
        storeQueueInPersistence();
    }
}

// Clamps the count to the length, and writes the store even when nothing was removed.
void LocationUploaderQueue::removeFirstPositions(std::size_t numberOfPositions) {
    const std::size_t count = std::min(numberOfPositions, list.size());
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count));
    storeQueueInPersistence();
}

}  // namespace quorvel
