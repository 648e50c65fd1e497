#pragma once
// The persisted, ordered queue of positions waiting to be uploaded, oldest first. Positions enter
// through the insert-or-replace rule (`addOrUpdateLast`), or ahead of everything when a position
// must go again (`addFirst`), and leave from the front. The whole
// list is kept under one store key as a list of texts (each position's JSON text, oldest first; an
// empty queue is an empty list) and rewritten after every change.
//
// Order: along the list the timestamps strictly increase and each timestamp is later than the
// previous entry's confirmation time; every entry is confirmed no earlier than its timestamp. The
// insert rule keeps it, and loading drops (with a log line) stored entries that break it or that
// do not hold a readable "timestamp", so what is queued can always be stored and sent. A position
// whose JSON text cannot be written is refused at insertion.
//
// One queue object per key: nothing reloads the list after construction.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Object.h"
#include "positions/PositionModel.h"

namespace quorvel {

class LocationUploaderQueue : public platform::Object {
public:
    /// Binds the queue to `key` and loads the stored list.
    explicit LocationUploaderQueue(std::string key);

    /// Appends the position, replaces the newest entry with it (same timestamp, later
    /// confirmation) or discards it (logged); every change is stored.
    void addOrUpdateLast(const std::shared_ptr<PositionModel>& position);
    /// Puts the position ahead of every entry when it keeps the order (its confirmation earlier
    /// than the first entry's timestamp) and stores; false, and nothing changed, otherwise.
    bool addFirst(const std::shared_ptr<PositionModel>& position);
    bool isEmpty() const { return list.empty(); }
    std::size_t count() const { return list.size(); }
    /// The whole list in order (the same position objects).
    std::vector<std::shared_ptr<PositionModel>> getQueue() const { return list; }
    /// The newest entry, or nothing.
    std::shared_ptr<PositionModel> readLast() const;
    /// The first `numberOfPosition` entries (all when fewer); the queue is not changed.
    std::vector<std::shared_ptr<PositionModel>> readUpTo(std::size_t numberOfPosition) const;
    /// Removes the first `numberOfPositions` entries and stores; false (and all removed) when
    /// fewer were there.
    bool removeUpto(std::size_t numberOfPositions);
    /// Removes and answers the oldest entry; nothing, without a store write, when empty.
    std::shared_ptr<PositionModel> removeAndReturnFirst();
    /// Removes every entry whose "timestamp" text is one of `timestamps` and stores when anything
    /// left; answers the removed entries, oldest first.
    std::vector<std::shared_ptr<PositionModel>> removeWithTimestamps(
        const std::vector<std::string>& timestamps);
    /// Each entry's short description followed by a line feed.
    virtual std::string description() const;

protected:
    virtual void storeQueueInPersistence();

private:
    /// A position the queue can hold: readable times, confirmed no earlier than its timestamp,
    /// and writable; logs why not.
    static bool isStorable(const PositionModel& position);
    void add(const std::shared_ptr<PositionModel>& position);
    void removeLastPosition();
    void removeFirstPositions(std::size_t numberOfPositions);
    static std::vector<std::shared_ptr<PositionModel>> readQueueFromPersistenceWithKey(
        const std::string& key, bool* dropped);

    std::vector<std::shared_ptr<PositionModel>> list;
    const std::string key;
};

}  // namespace quorvel
