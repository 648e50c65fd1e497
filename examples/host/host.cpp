// A host application built against the installed library only. It points the framework at its
// own backend (the URL given as the first argument) and trusts that backend's certificate
// authority the way any program on Linux does: through SSL_CERT_FILE or SSL_CERT_DIR, set by
// whoever starts it. On the device simulator it walks for half an hour with tracking on, asks
// for a few one-shot positions on the way, and checks that the device enrolled and that its
// receiver heard them. It prints "enrolled as <device id>" and ends with exit status 0 when all
// went well.
//
//   SSL_CERT_FILE=backend-ca.pem example-host https://127.0.0.1:8443
#include <quorvel/quorvel.h>
#include <quorvel/simulator.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace quorvel;
using namespace quorvel::platform;

namespace {

class Receiver : public QVPositionReceiver {
public:
    void onPositionListened(const Location& location) override { heard.push_back(location); }
    void onError(const Error& error) override { errors.push_back(error.description()); }
    std::vector<Location> heard;
    std::vector<std::string> errors;
};

constexpr int kWalkMinutes = 30;

/// A walk north at 1.4 m/s from the centre of Turin, one point a second.
Track walk(TimePoint start) {
    std::vector<TrackPoint> points;
    for (int second = 0; second <= kWalkMinutes * 60; ++second) {
        TrackPoint point;
        point.time = start + std::chrono::seconds(second);
        point.coordinate = {45.0703 + second * 1.4 / 111'320.0, 7.6869};
        point.horizontalAccuracy = 5.0;
        points.push_back(point);
    }
    return *Track::make(std::move(points), "walk");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: example-host BACKEND_URL (trust its authority with SSL_CERT_FILE)\n";
        return 2;
    }
    const std::string backendUrl = argv[1];

    const auto start = Clock::fromUtc(2026, 3, 2, 9, 0, 0);
    Clock::useVirtual(start);
    std::string error;
    const auto made = Files::makeTemporaryDirectory("quorvel-host", "the host", &error);
    if (!made) {
        std::cerr << "example-host: " << error << "\n";
        return 1;
    }
    const std::filesystem::path home = *made;
    std::filesystem::create_directories(home / "Host.app");
    Files::setDocumentsDirectory((home / "Documents").string());
    PlistValue::Dictionary info = {
        {"CFBundleIdentifier", "com.example.host"},
        {"CFBundleExecutable", "Host"},
        {"CFBundleShortVersionString", "1.0"},
        {"CFBundleVersion", "1"},
        {"QVMobileKey", "example-host-key"},
        {"QVDisablePrePopUp", true},
        {"NSLocationAlwaysUsageDescription", "Shows where you are"},
        {"NSLocationWhenInUseUsageDescription", "Shows where you are"},
        {"NSLocationAlwaysAndWhenInUseUsageDescription", "Shows where you are"},
        {"UIBackgroundModes", PlistValue::Array{"location"}},
    };
    Files::writeWhole((home / "Host.app" / "Info.plist").string(),
                      writePropertyListXml(PlistValue(info)));
    Bundle::main().setPath((home / "Host.app").string());

    // The host's own backend, for every service the framework calls.
    BackendSettings backend;
    backend.operationsApiBase = backendUrl;
    backend.authorizationServerBase = backendUrl;
    backend.publicApiBase = backendUrl;
    backend.crashServiceBase = backendUrl;
    CostantsApi::setBackendSettings(backend);

    auto& device = DeviceSimulator::shared();
    device.settings().authorization = AuthorizationStatus::AuthorizedAlways;
    device.loadTrack(walk(start));
    device.start();
    // The simulated phone is online, whatever routes this machine has.
    Reachability::setOverride(true);

    std::optional<std::string> deviceId;
    auto quorvel = Quorvel::sharedInstance([&](const std::string& id) { deviceId = id; });
    // The OS's background-fetch wake goes to the framework; the host then says it is done.
    Application::shared().setBackgroundFetchHandler(
        [quorvel](const BackgroundFetchCompletion& done) {
            quorvel->backgroundFetch();
            done(BackgroundFetchResult::NewData);
        });
    quorvel->setConsentStatusWithIsGranted(true);
    quorvel->enable();
    auto receiver = std::make_shared<Receiver>();
    for (int minute = 1; minute <= 8; minute += 3) {
        MainLoop::main().runUntil(start + std::chrono::minutes(minute));
        quorvel->getPosition(20.0, receiver);
    }
    MainLoop::main().runUntil(start + std::chrono::minutes(kWalkMinutes));
    std::filesystem::remove_all(home);

    std::cout << "positions heard: " << receiver->heard.size()
              << ", errors: " << receiver->errors.size() << "\n";
    if (!deviceId) {
        std::cerr << "the device did not enrol with " << backendUrl << "\n";
        return 1;
    }
    std::cout << "enrolled as " << *deviceId << std::endl;
    if (receiver->heard.size() < 3 || !receiver->errors.empty()) {
        std::cerr << "the receiver did not hear a position for every request\n";
        return 1;
    }
    const double northward = receiver->heard.back().coordinate().latitude -
                             receiver->heard.front().coordinate().latitude;
    if (!(northward > 0.0)) {
        std::cerr << "the positions heard do not follow the walk\n";
        return 1;
    }
    return 0;
}
