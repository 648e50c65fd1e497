#pragma once
// The real-time streaming registry: host receiver classes (QVRealTimeReceiver) that get raw
// locations at a granularity of their own, beside the tracking pipeline and without feeding it.
//
// The registry persists the registered class names with their granularities, runs the streaming
// tracker at the smallest of them, hands every location the tracker lets through and every error
// of the location services to a fresh instance of each registered class, and stops the tracker
// when no class is left. Created on first use, it reloads the persisted registrations and, when
// there are any, starts the tracker again (so streaming resumes after a relaunch).
//
// A registered name that the class registry does not know (or whose class is no
// QVRealTimeReceiver) is logged and skipped at each delivery; it stays registered.
//
// A start of the tracker that it refuses (authorisation, background mode) is heard by the classes
// it was run for: the class that registered, every class when streaming resumes at a launch, none
// when an unregistration only moves the tracker to the smallest remaining granularity.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/ClassRegistrationsUtility.h"
#include "platform/location/Location.h"
#include "platform/runtime/ClassRegistry.h"
#include "tracking/QVRealTimeReceiver.h"
#include "tracking/StreamingTracker.h"

namespace quorvel {

class Streaming {
public:
    /// Class name -> granularity (m).
    using Offlines = std::map<std::string, double>;

    static Streaming& sharedInstance();

    const ClassRegistrationsUtility& classUtility() const { return classUtility_; }
    const Offlines& offlines() const { return offlines_; }
    StreamingTracker& streamingTracker() { return streamingTracker_; }

    /// Registers `cls` (a QVRealTimeReceiver) with `granularity` metres, replacing its earlier
    /// granularity, and runs the tracker at the smallest registered granularity.
    void start(const platform::ClassRef& cls, double granularity);
    /// Unregisters `cls`; stops the tracker when no class is left, else moves it to the smallest
    /// remaining granularity.
    void stop(const platform::ClassRef& cls);
    /// Unregisters every class and stops the tracker.
    void unregisterAllOffline();

    /// Hands `location`, let through by `tracker`, to every registered class.
    void newLocationDetected(const platform::Location& location, StreamingTracker& tracker);
    /// Tells every registered class about an error of the location services, once each; while
    /// the tracker starts for some classes, only those.
    void onErrorReceived(
        QVError error, const std::optional<platform::LocationError>& platformError = std::nullopt);
    /// Hands `location` to the streaming tracker's filter, `description` naming its origin.
    void locationDetectedFromInternalTracker(const platform::Location& location,
                                             const std::string& description);

    Streaming(const Streaming&) = delete;
    Streaming& operator=(const Streaming&) = delete;

private:
    Streaming();
    /// Starts the tracker when registrations were persisted (after the instance is reachable, so
    /// the tracker can report to it).
    void resume();
    /// Starts the tracker at the smallest registered granularity for the classes named in
    /// `asking`: what the start reports reaches them only.
    void startTrackerFor(std::set<std::string> asking);
    void updateOfflineStreamingClasses();
    double minimumGranularity() const;
    std::string offlinesText() const;
    /// Calls `call` with the name and a fresh instance of each registered class, in name order;
    /// a class that cannot be instantiated as a receiver is logged (`delivery` names what was
    /// being delivered) and skipped.
    void forEachReceiver(const std::string& delivery,
                         const std::function<void(const std::string&, QVRealTimeReceiver&)>& call,
                         const std::set<std::string>* only = nullptr);

    StreamingTracker streamingTracker_;
    ClassRegistrationsUtility classUtility_;
    Offlines offlines_;
    /// While the tracker starts for some classes: their names.
    std::optional<std::set<std::string>> startingFor_;
};

}  // namespace quorvel
