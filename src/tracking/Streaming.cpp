/*
 * Keeps the registry of real-time streaming classes: a table from class name to granularity,
 * stored as JSON under one persistent key and rewritten at every change. One streaming tracker
 * runs at the smallest granularity in the table. Registering or unregistering a class rewrites the
 * table and restarts or stops that tracker, and each location is handed to a receiver obtained
 * from every registered class name. While a start is under way, startingFor_ names the classes
 * that may hear its errors, so a refusal reaches only the class that asked.
 */
#include "tracking/Streaming.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "base/Costants.h"
#include "diagnostics/Log.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/ProcessState.h"
#include "storage/PersistentManager.h"
#include "tracking/TrackingText.h"

namespace quorvel {

std::optional<QVError> qvErrorFromCode(long code) {
    // Only codes 0 to 3 map to an error; 4 or -1 give no value.
    if (code < 0 || code > 3) {
        return std::nullopt;
    }
    return static_cast<QVError>(code);
}

// The instance is published before the tracker starts: a start reports refusals (authorisation,
// background mode) to the registry, which must not re-enter its own construction.
Streaming& Streaming::sharedInstance() {
    static platform::ProcessSlot<Streaming> slot;
    if (slot.peek() == nullptr) {
        slot.publish(new Streaming);
        slot.peek()->resume();
    }
    return *slot.peek();
}

Streaming::Streaming() {
    const auto stored = PersistentManager::shared().readDictionary(Costants::STREAMING_REAL_TIME);
    // Loading is all or nothing: with entries {"A": 50, "B": "x"}, the non-number stops the loop
    // and nothing is loaded, so offlines_ is left as it was. A stored value that is not an object
    // is ignored too.
    if (stored && stored->is_object()) {
        Offlines table;
        bool readable = true;
        for (const auto& [name, granularity] : stored->items()) {
            if (!granularity.is_number()) {
                readable = false;
                break;
            }
            table[name] = granularity.get<double>();
        }
        if (readable) {
            offlines_ = std::move(table);
        }
    }
    Log::logStreaming("streaming - init, offlines: " + offlinesText());
}

void Streaming::resume() {
    // A table left empty by the constructor starts no tracker, which also keeps minimumGranularity
    // away from an empty map.
    if (!offlines_.empty()) {
        streamingTracker_.start(minimumGranularity());
    }
}

double Streaming::minimumGranularity() const {
    // Needs a non-empty table, because begin() is dereferenced; each caller either checks or has
    // just inserted. For {A: 50, B: 20} the result is 20.
    double minimum = offlines_.begin()->second;
    for (const auto& [name, granularity] : offlines_) {
        minimum = std::min(minimum, granularity);
    }
    return minimum;
}

std::string Streaming::offlinesText() const {
    if (offlines_.empty()) {
        return "[:]";
    }
    std::string out = "[";
    for (const auto& [name, granularity] : offlines_) {
        out += (out.size() > 1 ? ", \"" : "\"") + name + "\": " + text(granularity);
    }
    return out + "]";
}

void Streaming::updateOfflineStreamingClasses() {
    PersistentManager::shared().storeDictionary(Costants::STREAMING_REAL_TIME,
                                                nlohmann::json(offlines_));
    Log::logStreaming("streaming - classes update: " + offlinesText());
}

// --- Registrations ----------------------------------------------------------------------------

void Streaming::start(const platform::ClassRef& cls, double granularity) {
    const std::string name = classUtility_.getStringClassName(cls);
    Log::logStreaming("registering class: " + name);
    // The table is stored as JSON, where such a value becomes null and would make the whole
    // stored table unreadable at the next launch.
    if (!std::isfinite(granularity)) {
        Log::logErrors("streaming - granularity " + text(granularity) + " of class " + name +
                       " is not a finite number, not registering");
        return;
    }
    // A class registered again keeps a single entry, with the new granularity replacing the old
    // one.
    offlines_[name] = granularity;
    updateOfflineStreamingClasses();
    // Only this class is named, so an error reported while the tracker starts reaches it and none
    // of the classes registered earlier.
    startTrackerFor({name});
}

void Streaming::stop(const platform::ClassRef& cls) {
    const std::string name = classUtility_.getStringClassName(cls);
    Log::logBehaviour("streaming - unregistering " + name);
    offlines_.erase(name);
    updateOfflineStreamingClasses();
    if (offlines_.empty()) {
        StreamingTracker::working = false;
        streamingTracker_.stop();
        return;
    }
    // Only moves the granularity for the classes left, which heard their own starts: a refusal is
    // not told to them again.
    startTrackerFor({});
    Log::logStreaming("streaming - still tracking: " + offlinesText());
}

void Streaming::startTrackerFor(std::set<std::string> asking) {
    // Restored however the start ends (a receiver may register another class as it hears).
    struct Restore {
        Streaming& registry;
        std::optional<std::set<std::string>> outer;
        ~Restore() { registry.startingFor_ = std::move(outer); }
    } restore{*this, std::exchange(startingFor_, std::move(asking))};
    streamingTracker_.start(minimumGranularity());
}

void Streaming::unregisterAllOffline() {
    offlines_.clear();
    updateOfflineStreamingClasses();
    streamingTracker_.stop();
}

// --- Deliveries ---------------------------------------------------------------------------------

void Streaming::forEachReceiver(
    const std::string& delivery,
    const std::function<void(const std::string&, QVRealTimeReceiver&)>& call,
    const std::set<std::string>* only) {
    // A receiver may register or unregister classes while it is called.
    const Offlines registered = offlines_;
    // Because the loop walks a snapshot, a class registered during the loop is not called this
    // time, and one removed during it is still called.
    for (const auto& [name, granularity] : registered) {
        if (only != nullptr && only->count(name) == 0) {
            continue;
        }
        const auto cls = classUtility_.getClassByName(name);
        const auto receiver = cls ? cls->instantiateAs<QVRealTimeReceiver>() : nullptr;
        // A class whose name no longer resolves is logged and skipped but stays in the table, so
        // each delivery logs it again.
        if (!receiver) {
            Log::logDebugMode(
                "streaming - Error during the initialization of the registered class " + name +
                ": class not found");
            Log::logErrors("streaming - Error during the initialization " + delivery +
                           " of the registered class " + name + ": class not found");
            continue;
        }
        call(name, *receiver);
    }
}

void Streaming::newLocationDetected(const platform::Location& location, StreamingTracker& tracker) {
    // Both the calling tracker and the registry's own tracker are stopped, since the shown code
    // does not require them to be the same object.
    if (offlines_.empty()) {
        Log::logStreaming("streaming - registered: " + offlinesText() + ", stopping");
        tracker.stop();
        streamingTracker_.stop();
        return;
    }
    Log::logStreaming("streaming - propagating location " + location.description());
    forEachReceiver("location", [&](const std::string& name, QVRealTimeReceiver& receiver) {
        Log::logStreaming("running class " + name);
        platform::handOver(platform::HandOff::Receiver,
                           [&] { receiver.onPositionListened(location); });
    });
}

void Streaming::onErrorReceived(QVError error,
                                const std::optional<platform::LocationError>& platformError) {
    // Without a platform error the logs show "nil"; receivers get the numeric code of the QVError
    // and the optional error as it came.
    const std::string errorText = platformError ? platformError->description() : "nil";
    const auto code = static_cast<long>(error);
    Log::logBehaviour("streaming - onError received: " + errorText);
    Log::logStreaming("Streaming: received error: " + errorText +
                      ", guerror: " + std::to_string(code));
    // Copied: a receiver may start the tracker for another class while it hears.
    const auto startingFor = startingFor_;
    forEachReceiver(
        "error",
        [&](const std::string&, QVRealTimeReceiver& receiver) {
            platform::handOver(platform::HandOff::Receiver,
                               [&] { receiver.onError(code, platformError); });
        },
        startingFor ? &*startingFor : nullptr);
}

void Streaming::locationDetectedFromInternalTracker(const platform::Location& location,
                                                    const std::string& description) {
    // Fixes from the framework's own trackers enter here and go to the streaming tracker with
    // their description, not straight to the receivers.
    streamingTracker_.newLocationReceived(location, description);
}

}  // namespace quorvel
