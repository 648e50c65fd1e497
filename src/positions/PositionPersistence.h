#pragma once
// A position record with its two times as dates, and the holders that keep records and small
// values under one key of the persistent store across relaunches. A position, date or
// movement-state holder loads on first read, keeps what it read or was given, and writes every
// change through at once; the number, Bool and double holders read and write the store every time.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock/Clock.h"
#include "positions/MovementState.h"
#include "positions/PositionModel.h"

namespace quorvel {

/// The record's "confirmedAt" when it holds a wire timestamp; nothing when it is absent, empty
/// (the record's initial value) or no wire timestamp (logged).
std::optional<platform::TimePoint> readableConfirmedAt(const PositionModel& record);

class PositionModelWrapped {
public:
    PositionModelWrapped(std::shared_ptr<PositionModel> position, platform::TimePoint timestamp,
                         platform::TimePoint confirmAt);

    /// The wrapped record; copies of the wrapper share it.
    std::shared_ptr<PositionModel> positionModel;
    /// The position time.
    platform::TimePoint timestamp;
    /// The confirmation time.
    platform::TimePoint confirmAt;

    /// Sets `confirmAt` and the record's "confirmedAt" (to the whole second) together.
    void setBothConfirmAt(platform::TimePoint date);
    /// A wrapper of the same record object with the same dates.
    std::shared_ptr<PositionModelWrapped> copy() const;
    /// "Timestamp: <date> - ConfirmAt: <date> - id: <id or Nil> lat: <lat> lon: <lng>".
    std::string description() const;
};

/// Holds a wrapped position under a store key, as the record's storage text.
class PositionModelWrappedPersistence {
public:
    explicit PositionModelWrappedPersistence(std::string key);

    std::string key;

    /// The held wrapper, loaded from the store on first use. Nothing when the key holds no text
    /// or the stored record has no readable position time (the text then stays in the store).
    std::shared_ptr<PositionModelWrapped> position();
    /// Holds and stores the wrapper. Setting no wrapper (a null pointer) removes the key, as
    /// delete_() does.
    void setPosition(std::shared_ptr<PositionModelWrapped> position);
    /// Forgets the held wrapper and removes the key.
    void delete_();

private:
    std::shared_ptr<PositionModelWrapped> _position;
};

/// Holds a bare position record under a store key, as its storage text.
class PositionPersistence {
public:
    explicit PositionPersistence(std::string key);

    std::string key;

    /// The held record, loaded from the store on first use. Nothing when the key holds no text or
    /// the stored text is no record with a readable position time (the text then stays).
    std::shared_ptr<PositionModel> position();
    /// Holds and stores the record; setting none removes the key. A record that cannot be written
    /// is held but not stored (the earlier text stays), with an error line.
    void setPosition(std::shared_ptr<PositionModel> position);
    /// Forgets the held record and removes the key.
    void delete_();

private:
    std::shared_ptr<PositionModel> _position;
};

/// A date under a key of the store's date family: loaded on first read and kept, written through
/// on every set; setting none removes the key.
class DatePersistence {
public:
    explicit DatePersistence(std::string key);

    std::string key;

    std::optional<platform::TimePoint> date();
    void setDate(std::optional<platform::TimePoint> date);
    /// Forgets the held date and removes the stored one.
    void delete_();

private:
    std::optional<platform::TimePoint> _date;
};

/// A Bool under a store key, read and written straight through (false: absent).
class BoolPersistence {
public:
    explicit BoolPersistence(std::string key);

    std::string key;

    bool value() const;
    void setValue(bool value);
    /// Removes the stored Bool.
    void delete_();
};

/// A double under a store key, read and written straight through (0.0: absent).
class DoublePersistence {
public:
    explicit DoublePersistence(std::string key);

    std::string key;

    double value() const;
    void setValue(double value);
};

/// Holds the visit engine's state under a store key, as its text.
class MovementStatePersistence {
public:
    explicit MovementStatePersistence(std::string key);

    std::string key;

    /// The held state, loaded on first use; `unknown` when the key holds no known state text.
    MovementState value();
    void setValue(MovementState state);
    /// Forgets the held state and removes the key.
    void delete_();

private:
    std::optional<MovementState> _value;
};

/// A whole number under a store key, read and written straight through (0: absent).
class IntPersistence {
public:
    explicit IntPersistence(std::string key);

    std::string key;

    std::int64_t value() const;
    void setValue(std::int64_t value);
};

}  // namespace quorvel
