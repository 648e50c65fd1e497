// A host application built against the installed library only: it lays a short walk on the
// device simulator, asks the framework for one-shot positions along it and checks that its
// receiver hears them. Exit status 0 when it did.
#include <quorvel/quorvel.h>
#include <quorvel/simulator.h>

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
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

/// A ten-minute walk north at 1.4 m/s from the centre of Turin, one point a second.
Track walk(TimePoint start) {
    std::vector<TrackPoint> points;
    for (int second = 0; second <= 600; ++second) {
        TrackPoint point;
        point.time = start + std::chrono::seconds(second);
        point.coordinate = {45.0703 + second * 1.4 / 111'320.0, 7.6869};
        point.horizontalAccuracy = 5.0;
        points.push_back(point);
    }
    return *Track::make(std::move(points), "walk");
}

}  // namespace

int main() {
    const auto start = Clock::fromUtc(2026, 3, 2, 9, 0, 0);
    Clock::useVirtual(start);
    const auto home =
        std::filesystem::temp_directory_path() / ("quorvel-host-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "Host.app");
    Files::setDocumentsDirectory((home / "Documents").string());
    PlistValue::Dictionary info = {
        {"CFBundleIdentifier", "com.example.host"},
        {"CFBundleExecutable", "Host"},
        {"NSLocationWhenInUseUsageDescription", "Shows where you are"},
    };
    Files::writeWhole((home / "Host.app" / "Info.plist").string(),
                      writePropertyListXml(PlistValue(info)));
    Bundle::main().setPath((home / "Host.app").string());
    Console::setMuted(true);

    auto& device = DeviceSimulator::shared();
    device.settings().authorization = AuthorizationStatus::AuthorizedWhenInUse;
    device.loadTrack(walk(start));
    device.start();

    auto quorvel = Quorvel::sharedInstance();
    // The OS's background-fetch wake goes to the framework; the host then says it is done.
    Application::shared().setBackgroundFetchHandler(
        [quorvel](const BackgroundFetchCompletion& done) {
            quorvel->backgroundFetch();
            done(BackgroundFetchResult::NewData);
        });
    auto receiver = std::make_shared<Receiver>();
    for (int minute = 1; minute <= 8; minute += 3) {
        MainLoop::main().runUntil(start + std::chrono::minutes(minute));
        quorvel->getPosition(20.0, receiver);
    }
    MainLoop::main().runUntil(start + std::chrono::minutes(10));
    std::filesystem::remove_all(home);

    if (!std::filesystem::is_directory(Bundle::framework().path())) {
        std::cerr << "the framework's resources are not at " << Bundle::framework().path() << "\n";
        return 1;
    }
    std::cout << "positions heard: " << receiver->heard.size()
              << ", errors: " << receiver->errors.size() << "\n";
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
