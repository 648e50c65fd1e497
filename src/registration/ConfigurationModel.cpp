/*
 * Builds the configuration section from four validated blocks: tracking, motion activity, push,
 * and the section itself. Each default constructor collects current device state from stored
 * settings, system capabilities and persisted tokens. Each JSON constructor instead applies model
 * defaults and copies declared keys from given text. The section's default constructor nests the
 * three blocks' live JSON. Its JSON constructor, given no text, nests defaults-only blocks
 * instead.
 */
#include "registration/ConfigurationModel.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/Costants.h"
#include "consents/ConsentsMapModel.h"
#include "motion/TriggeringActivity.h"
#include "platform/motion/MotionActivityManager.h"
#include "positions/QVMotionType.h"
#include "registration/Label.h"
#include "registration/TokenRemoteNotification.h"
#include "storage/BridgeInfoPlistUserDefault.h"
#include "storage/PersistentManager.h"
#include "tracking/PermissionUtility.h"

namespace quorvel {

// --- Tracking block ------------------------------------------------------------------------

const QVModelValidator::Model<TrackingModel::Field>& TrackingModel::model() {
    static const Model<Field> kModel{{Field::active, AllowedTypes::bool_},
                                     {Field::autoStarted, AllowedTypes::bool_},
                                     {Field::granularity, AllowedTypes::int_},
                                     {Field::consentsMap, AllowedTypes::string}};
    return kModel;
}

// Truncates toward zero, so 12.9 gives 12 and -3.7 gives -3. NaN gives 0.
std::int64_t TrackingModel::wholeMetres(double granularity) {
    if (std::isnan(granularity)) {
        return 0;
    }
    // 2^63 is exactly representable; every double below it converts without overflow.
    constexpr double kLimit = 9223372036854775808.0;
    if (granularity >= kLimit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    // -2^63 itself passes this test and converts exactly to the minimum, so only values below it
    // are clamped.
    if (granularity < -kLimit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(std::trunc(granularity));
}

TrackingModel::TrackingModel() {
    applyDefaults(values_, model());
    values_[rawValue(Field::active)] =
        BridgeInfoPlistUserDefault::getBool(Costants::TRACKING_ENABLED_UPDATE, false);
    // A freshly built block always reports not auto-started. Only "active" comes from the stored
    // setting.
    values_[rawValue(Field::autoStarted)] = false;
    values_[rawValue(Field::granularity)] = wholeMetres(BridgeInfoPlistUserDefault::getDouble(
        Costants::ACCURACY_GRANULARITY_TRACKING, Costants::DEFAULT_ACCURACY));
    values_[rawValue(Field::consentsMap)] = ConsentsMapModel().getJson();
}

TrackingModel::TrackingModel(const std::optional<std::string>& json) {
    applyDefaults(values_, model());
    copyDeclaredKeys(values_, json, model());
}

// --- Motion block --------------------------------------------------------------------------

const QVModelValidator::Model<MotionActivityModel::Field>& MotionActivityModel::model() {
    static const Model<Field> kModel{{Field::requested, AllowedTypes::bool_},
                                     {Field::granted, AllowedTypes::bool_},
                                     {Field::registrations, AllowedTypes::objectList}};
    return kModel;
}

MotionActivityModel::MotionActivityModel() {
    applyDefaults(values_, model());
    values_[rawValue(Field::requested)] =
        BridgeInfoPlistUserDefault::getBool(Costants::REQUESTED_MOTION_PERMISSION, false);
    values_[rawValue(Field::granted)] = platform::MotionActivityManager::isActivityAvailable();
    nlohmann::json registrations = nlohmann::json::array();
    // Each stored entry becomes {activity description, classes}. With no stored table,
    // "registrations" stays an empty array.
    if (auto table = PersistentManager::shared().readRegisteredActivity()) {
        for (const auto& [motionKey, classes] : *table) {
            registrations.push_back({{Costants::ACTIVITY, TriggeringActivity::getRepresentation(
                                                              std::optional<std::string>(motionKey))
                                                              .getDescription()},
                                     {Costants::CLASSES, classes}});
        }
    }
    values_[rawValue(Field::registrations)] = std::move(registrations);
}

MotionActivityModel::MotionActivityModel(const std::optional<std::string>& json) {
    applyDefaults(values_, model());
    copyDeclaredKeys(values_, json, model());
}

// --- Push block ----------------------------------------------------------------------------

const QVModelValidator::Model<PushModel::Field>& PushModel::model() {
    static const Model<Field> kModel{{Field::enabled, AllowedTypes::bool_},
                                     {Field::backgroundEnabled, AllowedTypes::bool_},
                                     {Field::token, AllowedTypes::string}};
    return kModel;
}

PushModel::PushModel() {
    applyDefaults(values_, model());
    values_[rawValue(Field::backgroundEnabled)] =
        PermissionUtility().remoteNotificationBGModeCapability();
    // A stored token sets enabled to true and fills "token". Without one, enabled is false and
    // "token" keeps its model default.
    if (auto token = TokenRemoteNotification().getTokenRemote()) {
        values_[rawValue(Field::enabled)] = true;
        values_[rawValue(Field::token)] = *token;
    } else {
        values_[rawValue(Field::enabled)] = false;
    }
}

PushModel::PushModel(const std::optional<std::string>& json) {
    applyDefaults(values_, model());
    copyDeclaredKeys(values_, json, model());
}

// --- Section -------------------------------------------------------------------------------

const QVModelValidator::Model<ConfigurationModel::Field>& ConfigurationModel::model() {
    static const Model<Field> kModel{{Field::tracking, AllowedTypes::string2AnyObject},
                                     {Field::motionActivity, AllowedTypes::string2AnyObject},
                                     {Field::push, AllowedTypes::string2AnyObject},
                                     {Field::label, AllowedTypes::string},
                                     {Field::backgroundFetch, AllowedTypes::bool_}};
    return kModel;
}

// Each call reads the label, capabilities and the three blocks' live state anew, so two instances
// can differ if the state changed between them.
ConfigurationModel::ConfigurationModel() {
    applyDefaults(values_, model());
    // "label" is overwritten only when a session label exists; otherwise it keeps its model
    // default.
    if (auto label = Label().getLabelSession()) {
        values_[rawValue(Field::label)] = *label;
    }
    values_[rawValue(Field::backgroundFetch)] =
        PermissionUtility().backgroundFetchBGModeCapability();
    values_[rawValue(Field::tracking)] = TrackingModel().getJson();
    values_[rawValue(Field::motionActivity)] = MotionActivityModel().getJson();
    values_[rawValue(Field::push)] = PushModel().getJson();
}

ConfigurationModel::ConfigurationModel(const std::optional<std::string>& json) {
    applyDefaults(values_, model());
    // With no text, the sub-blocks are filled with their own defaults-only JSON. With text
    // present, only the section's declared keys are copied, and no block defaults are nested.
    if (!json) {
        initializationDefaultValues();
        return;
    }
    copyDeclaredKeys(values_, json, model());
}

// Passes std::nullopt so no block reads live device state. Each holds only what its model defaults
// give.
void ConfigurationModel::initializationDefaultValues() {
    values_[rawValue(Field::tracking)] = TrackingModel(std::nullopt).getJson();
    values_[rawValue(Field::motionActivity)] = MotionActivityModel(std::nullopt).getJson();
    values_[rawValue(Field::push)] = PushModel(std::nullopt).getJson();
}

}  // namespace quorvel
