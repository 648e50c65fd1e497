/*
 * Keeps position records and small values under keys of the shared persistent store. Every holder
 * reads and writes through PersistentManager::shared(). The two position holders parse stored text
 * through readStoredRecord and write a record's serializeJson text. The position, date and
 * movement-state holders keep the last value read or set in a member. A set updates that member
 * first and then writes to the store. A delete clears the member and removes the key. The Bool,
 * double and whole-number holders keep nothing in memory.
 */
#include "positions/PositionPersistence.h"

#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/location/Location.h"
#include "positions/DecimalText.h"
#include "storage/PersistentManager.h"

namespace quorvel {

// Checks the raw "confirmedAt" entry before trusting getConfirmedAt, so a record whose
// confirmation was never set or holds some other text gives nothing instead of whatever the getter
// would derive.
std::optional<platform::TimePoint> readableConfirmedAt(const PositionModel& record) {
    auto found = record.getJson().find("confirmedAt");
    // is_string is tested before get<std::string>, which throws on a non-string JSON value; the
    // short-circuit order keeps each later test on a string.
    if (found == record.getJson().end() || !found->is_string() ||
        found->get<std::string>().empty() ||
        !QVDateFormatter::isWireTimestamp(found->get<std::string>())) {
        return std::nullopt;
    }
    return record.getConfirmedAt();
}

namespace {

/// The record stored under `key` (the one reading of a stored record), or nothing when the key
/// holds no text or a text that is no readable record. It is left in the store for a later set or
/// delete to replace.
std::shared_ptr<PositionModel> readStoredRecord(const std::string& key) {
    auto text = PersistentManager::shared().readString(key);
    if (!text) {
        return nullptr;
    }
    auto record = PositionModel::fromStoredText(*text);
    // A failed parse is not cached anywhere, so each later read of the same key parses the same
    // text again and logs the error again.
    if (!record) {
        Log::logErrors("PositionPersistence - unreadable stored position under key: " + key);
        return nullptr;
    }
    return std::make_shared<PositionModel>(std::move(*record));
}

}  // namespace

// --- PositionModelWrapped ------------------------------------------------------------------------

PositionModelWrapped::PositionModelWrapped(std::shared_ptr<PositionModel> position,
                                           platform::TimePoint timestamp,
                                           platform::TimePoint confirmAt)
    : positionModel(std::move(position)), timestamp(timestamp), confirmAt(confirmAt) {}

// positionModel must be non-null. Both times change together so the wrapper's field and the stored
// record cannot drift apart.
void PositionModelWrapped::setBothConfirmAt(platform::TimePoint date) {
    confirmAt = date;
    positionModel->setConfirmedAt(date);
}

// The record pointer is shared, not duplicated. A setBothConfirmAt on the copy therefore also
// changes the original's record "confirmedAt", though not the original's confirmAt field.
std::shared_ptr<PositionModelWrapped> PositionModelWrapped::copy() const {
    return std::make_shared<PositionModelWrapped>(positionModel, timestamp, confirmAt);
}

std::string PositionModelWrapped::description() const {
    return "Timestamp: " + platform::formatDateDescription(timestamp) +
           " - ConfirmAt: " + platform::formatDateDescription(confirmAt) +
           " - id: " + positionModel->getId().value_or("Nil") +
           " lat: " + decimalText(positionModel->getLat()) +
           " lon: " + decimalText(positionModel->getLng());
}

// --- PositionModelWrappedPersistence -------------------------------------------------------------

PositionModelWrappedPersistence::PositionModelWrappedPersistence(std::string key)
    : key(std::move(key)) {}

std::shared_ptr<PositionModelWrapped> PositionModelWrappedPersistence::position() {
    // Once a wrapper is held, the store is no longer read, even if another holder of the same key
    // has written since.
    if (_position) {
        return _position;
    }
    auto record = readStoredRecord(key);
    if (!record) {
        return nullptr;
    }
    auto timestamp = record->getDateFromTimestamp();
    auto confirmedAt = record->getConfirmedAt();
    // Both times must be readable or nothing is held. The next call then reads and parses the
    // store again.
    if (!timestamp || !confirmedAt) {
        return nullptr;
    }
    _position = std::make_shared<PositionModelWrapped>(std::move(record), *timestamp, *confirmedAt);
    return _position;
}

void PositionModelWrappedPersistence::setPosition(std::shared_ptr<PositionModelWrapped> position) {
    // The held wrapper is replaced before the write. If serialization then fails, memory holds the
    // new wrapper while the store still holds the earlier text, which is what a fresh holder
    // reads.
    _position = position;
    if (!position) {
        PersistentManager::shared().removeString(key);
        return;
    }
    // Only the record's text is written. On reload, position() rebuilds timestamp and confirmAt
    // from the record itself, so a wrapper field set apart from the record does not survive.
    if (auto text = position->positionModel->serializeJson()) {
        PersistentManager::shared().storeString(key, *text);
    } else {
        Log::logErrors("PositionPersistence - error serializing  position: " +
                       position->description());
    }
}

void PositionModelWrappedPersistence::delete_() {
    _position = nullptr;
    PersistentManager::shared().removeString(key);
}

// --- PositionPersistence -------------------------------------------------------------------------

PositionPersistence::PositionPersistence(std::string key) : key(std::move(key)) {}

std::shared_ptr<PositionModel> PositionPersistence::position() {
    // A null result is not remembered, so an absent or unreadable key is looked up again on every
    // call.
    if (!_position) {
        _position = readStoredRecord(key);
    }
    return _position;
}

void PositionPersistence::setPosition(std::shared_ptr<PositionModel> position) {
    _position = position;
    if (!position) {
        PersistentManager::shared().removeString(key);
        return;
    }
    if (auto text = position->serializeJson()) {
        PersistentManager::shared().storeString(key, *text);
    } else {
        Log::logErrors("PositionPersistence - error serializing  position: " +
                       position->description());
    }
}

void PositionPersistence::delete_() {
    _position = nullptr;
    PersistentManager::shared().removeString(key);
}

// --- DatePersistence -----------------------------------------------------------------------------

DatePersistence::DatePersistence(std::string key) : key(std::move(key)) {}

std::optional<platform::TimePoint> DatePersistence::date() {
    // As with positions, a key holding no date leaves _date empty, and each call reads the store
    // again.
    if (!_date) {
        _date = PersistentManager::shared().readDate(key);
    }
    return _date;
}

void DatePersistence::setDate(std::optional<platform::TimePoint> date) {
    _date = date;
    if (date) {
        PersistentManager::shared().storeDate(key, *date);
    } else {
        PersistentManager::shared().removeDate(key);
    }
}

void DatePersistence::delete_() {
    _date.reset();
    PersistentManager::shared().removeDate(key);
}

// --- BoolPersistence and DoublePersistence -------------------------------------------------------

BoolPersistence::BoolPersistence(std::string key) : key(std::move(key)) {}

// Reads the store each call, so writes through another holder of the same key show at once.
bool BoolPersistence::value() const {
    return PersistentManager::shared().readBool(key);
}

void BoolPersistence::setValue(bool value) {
    PersistentManager::shared().storeBool(key, value);
}

void BoolPersistence::delete_() {
    PersistentManager::shared().removeBoolean(key);
}

DoublePersistence::DoublePersistence(std::string key) : key(std::move(key)) {}

double DoublePersistence::value() const {
    return PersistentManager::shared().readDouble(key);
}

void DoublePersistence::setValue(double value) {
    PersistentManager::shared().storeDouble(key, value);
}

// --- MovementStatePersistence --------------------------------------------------------------------

MovementStatePersistence::MovementStatePersistence(std::string key) : key(std::move(key)) {}

MovementState MovementStatePersistence::value() {
    // Any read result is cached, unknown included, so the store is read at most once until
    // delete_() resets the cache.
    if (_value) {
        return *_value;
    }
    MovementState state = MovementState::unknown;
    if (auto text = PersistentManager::shared().readString(key)) {
        // Unrecognised text falls back to unknown instead of failing, so one stored text the type
        // cannot read still gives a usable state.
        state = MovementState::fromRawValue(*text).value_or(MovementState::unknown);
    }
    _value = state;
    return state;
}

void MovementStatePersistence::setValue(MovementState state) {
    _value = state;
    // Writes the same raw text that fromRawValue parses on the next load.
    PersistentManager::shared().storeString(key, state.rawValue());
}

void MovementStatePersistence::delete_() {
    _value.reset();
    PersistentManager::shared().removeString(key);
}

// --- IntPersistence ------------------------------------------------------------------------------

IntPersistence::IntPersistence(std::string key) : key(std::move(key)) {}

std::int64_t IntPersistence::value() const {
    return PersistentManager::shared().readInt(key);
}

void IntPersistence::setValue(std::int64_t value) {
    PersistentManager::shared().storeInt(key, value);
}

}  // namespace quorvel
