/*
 * Registers the four test receiver classes by name and keeps one shared record of what the
 * receivers heard. Each callback on a RecordingReceiver appends a Heard entry under the receiver's
 * name(), and locationsOf and errorsOf read that record back, filtered and in arrival order.
 * StreamingTest reads the stored real-time registrations and the monitored regions with a given
 * prefix.
 */
#include "StreamingTestSupport.h"

#include "base/Costants.h"
#include "storage/PersistentManager.h"

namespace quorvel::test {

QV_REGISTER_CLASS(NearReceiver);
QV_REGISTER_CLASS(FarReceiver);
QV_REGISTER_CLASS(NotAReceiver);
QV_REGISTER_CLASS(GoneReceiver);

// The class ref is copied once, before its name is taken out of the registry, so the returned ref
// still carries the name.
platform::ClassRef goneReceiver() {
    static const platform::ClassRef cls = *platform::classOf<GoneReceiver>();
    platform::ClassRegistry::unregisterClass(cls.name());
    return cls;
}

std::vector<Heard>& heard() {
    // The reference is bound on the first call and every later call returns the same vector.
    static auto& all = recordOfEachTest<std::vector<Heard>>();
    return all;
}

std::vector<platform::Location> locationsOf(const std::string& receiver) {
    std::vector<platform::Location> out;
    for (const auto& h : heard()) {
        if (h.receiver == receiver && h.location) {
            out.push_back(*h.location);
        }
    }
    return out;
}

std::vector<long> errorsOf(const std::string& receiver) {
    std::vector<long> out;
    for (const auto& h : heard()) {
        if (h.receiver == receiver && h.error) {
            out.push_back(*h.error);
        }
    }
    return out;
}

void RecordingReceiver::onPositionListened(const platform::Location& location) {
    // Only the location is set, so this entry shows up in locationsOf and never in errorsOf.
    heard().push_back({name(), location, std::nullopt, std::nullopt});
}

void RecordingReceiver::onError(long error, const std::optional<platform::Error>& platformError) {
    heard().push_back({name(), std::nullopt, error, platformError});
}

std::optional<nlohmann::json> StreamingTest::stored() {
    return PersistentManager::shared().readDictionary(Costants::STREAMING_REAL_TIME);
}

std::vector<platform::CircularRegion> StreamingTest::regions(const std::string& prefix) const {
    std::vector<platform::CircularRegion> out;
    for (const auto& region : sim.monitoredRegions()) {
        // rfind from position 0 only tests whether the identifier starts with the prefix:
        // "QVStreaming-" matches "QVStreaming-bearing: 0.0 (...)" but not "xQVStreaming-...".
        if (region.identifier().rfind(prefix, 0) == 0) {
            out.push_back(region);
        }
    }
    return out;
}

}  // namespace quorvel::test
