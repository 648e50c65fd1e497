// A small host program: boots the platform in virtual time and prints what it did.
#include <quorvel/quorvel.h>

#include <iostream>

#include "platform/app/Application.h"
#include "platform/mainloop/MainLoop.h"

using namespace quorvel::platform;

namespace {
// A host callback class, registered so that the framework can find it by name.
class DemoListener : public Object {};
QV_REGISTER_CLASS(DemoListener);
}  // namespace

int main() {
    Clock::useVirtual(Clock::fromUtc(2026, 3, 2, 9, 0, 0));
    auto& loop = MainLoop::main();
    auto& center = NotificationCenter::defaultCenter();
    for (const char* name : {kWillResignActiveNotification, kDidEnterBackgroundNotification,
                             kWillEnterForegroundNotification, kDidBecomeActiveNotification}) {
        center.addObserver(name, [](const Notification& n) { std::cout << "notification: " << n.name << "\n"; });
    }
    int ticks = 0;
    auto timer = loop.scheduleTimer(std::chrono::hours(1), true, [&](Timer&) { ++ticks; });
    loop.post([] { Application::shared().transitionTo(ApplicationState::Background); });
    loop.postAfter(std::chrono::hours(12), [] { Application::shared().transitionTo(ApplicationState::Active); });
    loop.runFor(std::chrono::hours(24));
    timer->invalidate();
    std::cout << "virtual day replayed: " << ticks << " hourly timer firings\n";
    auto listener = classFromString("HostApp.DemoListener");
    std::cout << "host class registered: " << (listener ? stringFromClass(*listener) : "none")
              << "\n";
    return 0;
}
