// A small host application written only against <quorvel/quorvel.h>: it configures the platform
// (virtual time, a Documents folder, its Info.plist), drives the facade through a virtual day and
// prints what it did and what the framework answered.
#include <quorvel/quorvel.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

using namespace quorvel;
using namespace quorvel::platform;

namespace {

class DemoListener : public QVTrackingListener {
public:
    void onNewLocationUpdate(const QVLocation& location) override {
        std::cout << "listener: new location " << location.latitude() << ", "
                  << location.longitude() << "\n";
    }
};
QV_REGISTER_CLASS(DemoListener);

class DemoGeofenceListener : public QVGeofenceListener {
public:
    void didEnterQVGeofence(std::shared_ptr<QVGeofence> g) override {
        std::cout << "geofence: entered " << g->id() << "\n";
    }
    void didExitQVGeofence(std::shared_ptr<QVGeofence> g) override {
        std::cout << "geofence: left " << g->id() << "\n";
    }
};
QV_REGISTER_CLASS(DemoGeofenceListener);

class DemoHistoryReceiver : public QVLocationHistoryReceiver {
public:
    void onSuccess(const std::vector<std::shared_ptr<QVLocation>>& locations) override {
        std::cout << "history: " << locations.size() << " locations\n";
    }
    void onError() override { std::cout << "history: the query failed (no backend here)\n"; }
};

class DemoPositionReceiver : public QVPositionReceiver {
public:
    void onPositionListened(const Location& location) override {
        std::cout << "position: " << location.description() << "\n";
    }
    void onError(const Error& error) override {
        std::cout << "position: " << error.description() << "\n";
    }
};

std::string yesNo(bool value) {
    return value ? "yes" : "no";
}

}  // namespace

int main() {
    // The host's setting-up, before the framework is first used.
    Clock::useVirtual(Clock::fromUtc(2026, 3, 2, 9, 0, 0));
    // makeTemporaryDirectory fills `error` and returns nothing when it fails, so the demo exits
    // with status 1 before the framework is touched.
    std::string error;
    const auto made = Files::makeTemporaryDirectory("quorvel-demo", "the demo", &error);
    if (!made) {
        std::cerr << "quorvel-demo: " << error << "\n";
        return 1;
    }
    const std::filesystem::path home = *made;
    // This builds a minimal app bundle on disk: the Info.plist is written inside DemoHost.app, and
    // Bundle::main is pointed at that folder, so getMobileKey below reads QVMobileKey from this
    // dictionary.
    std::filesystem::create_directories(home / "DemoHost.app");
    Files::setDocumentsDirectory((home / "Documents").string());
    PlistValue::Dictionary info = {
        {"CFBundleIdentifier", "com.example.demohost"},
        {"CFBundleExecutable", "DemoHost"},
        {"CFBundleShortVersionString", "1.0"},
        {"QVMobileKey", "demo-mobile-key"},
        {"NSLocationAlwaysUsageDescription", "Tracks your trips"},
        {"NSLocationWhenInUseUsageDescription", "Shows where you are"},
    };
    Files::writeWhole((home / "DemoHost.app" / "Info.plist").string(),
                      writePropertyListXml(PlistValue(info)));
    Bundle::main().setPath((home / "DemoHost.app").string());
    // The console stays muted unless QUORVEL_DEMO_CONSOLE is set to any value, including an empty
    // one.
    Console::setMuted(std::getenv("QUORVEL_DEMO_CONSOLE") == nullptr);

    // The lambda prints a device id whenever the facade reports one, so that line may appear later
    // in the output than the "device id now" line.
    auto quorvel = Quorvel::sharedInstance(
        [](const std::string& deviceId) { std::cout << "device id: " << deviceId << "\n"; });
    std::cout << "framework version: " << Quorvel::FrameworkVersionName() << "\n";
    std::cout << "mobile key in Info.plist: " << quorvel->getMobileKey().value_or("none") << "\n";
    // Before any device id has been reported, the optional is empty and the fallback text is
    // printed.
    std::cout << "device id now: " << quorvel->getDeviceId().value_or("not registered yet") << "\n";

    quorvel->enable();
    std::cout << "tracking switch on: " << yesNo(quorvel->isTrackingActive()) << "\n";
    std::cout << "granularity: " << quorvel->getCurrentTrackingGranularity() << " m\n";

    quorvel->setTrackingListenerWithListener(*classOf<DemoListener>());
    quorvel->setTrackingListenerWithListener(*classOf<DemoListener>());  // kept once
    // An empty optional becomes an empty vector, so nothing is listed instead of the value being
    // dereferenced.
    for (const auto& cls : quorvel->getTrackingListeners().value_or(std::vector<ClassRef>{})) {
        std::cout << "tracking listener: " << cls.name() << "\n";
    }

    const std::string id = "rider-\xF0\x9F\x87\xAE\xF0\x9F\x87\xB9";  // a flag counts as one
    std::cout << "custom id accepted: " << yesNo(quorvel->setCustomId(id)) << "\n";
    std::cout << "65-character custom id accepted: "
              << yesNo(quorvel->setCustomId(std::string(65, 'x'))) << "\n";
    std::cout << "label accepted: " << yesNo(quorvel->setLabelSession("morning commute")) << "\n";

    auto geofence = quorvel->setQVGeofenceWithArea(QVCircularArea(45.4642, 9.19, 200.0, "Duomo"),
                                                   *classOf<DemoGeofenceListener>());
    std::cout << "geofence " << geofence->id() << " set, " << quorvel->getQVGeofences().size()
              << " in the list\n";

    // The endpoint's URL is set and the endpoint is handed over before enableCustomEndpoint, and
    // isCustomEndpointEnabled then reports the switch.
    auto endpoint = std::make_shared<CustomEndpoint>();
    endpoint->setUrl("https://hooks.example.org/positions");
    quorvel->setCustomEndpointWithEndpoint(endpoint);
    quorvel->enableCustomEndpoint();
    std::cout << "custom endpoint enabled: " << yesNo(quorvel->isCustomEndpointEnabled()) << "\n";

    // The completion receives the consents map and prints "yes" if any consent in it holds true;
    // the next call sets the status directly and does not wait for the screen.
    quorvel->showPrivacyPolicyAndSetWithCompletion([](std::shared_ptr<ConsentsMap> map) {
        std::cout << "consent screen closed, something granted: " << yesNo(map->containsValue(true))
                  << "\n";
    });
    quorvel->setConsentStatusWithIsGranted(true);
    quorvel->getPosition(20.0, std::make_shared<DemoPositionReceiver>());
    // The window is the 24 virtual hours ending at the virtual start time, 09:00 UTC on the start
    // day, newest first.
    quorvel->getLocationHistory(Clock::now() - std::chrono::hours(24), Clock::now(),
                                QVSort::byTimeDescending, std::make_shared<DemoHistoryReceiver>());

    // A virtual day: the user leaves the app at noon and comes back in the evening.
    auto& loop = MainLoop::main();
    // The delays count from the virtual start at 09:00: 3 h moves the app to the background at
    // 12:00, and 10 h brings it back at 19:00. runFor then advances 24 virtual hours, to 09:00 the
    // next day.
    loop.postAfter(std::chrono::hours(3),
                   [] { Application::shared().transitionTo(ApplicationState::Background); });
    loop.postAfter(std::chrono::hours(10),
                   [] { Application::shared().transitionTo(ApplicationState::Active); });
    loop.runFor(std::chrono::hours(24));
    // This counts every name posted to the default center during the run, not only the two state
    // transitions.
    std::cout << "lifecycle notifications posted: "
              << NotificationCenter::defaultCenter().postedNames().size() << "\n";
    std::cout << "consents granted: " << yesNo(quorvel->getConsentStatus()) << "\n";
    // The result may be empty, which prints "none yet"; when present, only the latitude is
    // printed.
    auto last = quorvel->getLastKnownLocation();
    std::cout << "last known location: "
              << (last ? std::to_string(last->latitude()) : std::string("none yet")) << "\n";

    quorvel->disable();
    std::cout << "tracking switch on after disable: " << yesNo(quorvel->isTrackingActive()) << "\n";
    // The temporary folder, with its Documents and bundle, is removed only on this normal path;
    // the early return above leaves nothing behind because nothing was made.
    std::filesystem::remove_all(home);
    return 0;
}
