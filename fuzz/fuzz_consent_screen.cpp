// The consent screen built from outside input: its layout file, the host's texts and colours (the
// Info.plist entries the screen reads, and the host's "InfoPlist" strings table that translates
// them), then driven as a user would: more information, both switches, back, save, accept (the
// terms link opens an address outside, which the driver records, so it is left out).
//
// The input has three parts separated by a line "%%": the layout (JSON), the Info.plist entries
// as lines "key=value" (a value of digits is a number, "true"/"false" a Boolean, anything else a
// text) and the strings table. A missing part is empty.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzFolder.h"
#include "consent_screens/ConsentsViewController.h"
#include "platform/bundle/Bundle.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/Views.h"

namespace {

using namespace quorvel;
namespace platform = quorvel::platform;

std::filesystem::path host;

std::string_view nextPart(std::string_view& input) {
    const std::size_t end = input.find("\n%%\n");
    std::string_view part = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 4);
    return part;
}

platform::PlistValue::Dictionary infoEntries(std::string_view lines) {
    platform::PlistValue::Dictionary info = {{"CFBundleIdentifier", "com.example.host"}};
    while (!lines.empty()) {
        const std::size_t end = lines.find('\n');
        const std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || info.size() > 64) {
            continue;
        }
        const std::string key(line.substr(0, equals));
        const std::string value(line.substr(equals + 1));
        if (value == "true" || value == "false") {
            info[key] = platform::PlistValue(value == "true");
        } else if (!value.empty() && value.size() < 10 &&
                   value.find_first_not_of("0123456789") == std::string::npos) {
            info[key] = platform::PlistValue(static_cast<std::int64_t>(std::stol(value)));
        } else {
            info[key] = platform::PlistValue(value);
        }
    }
    return info;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    platform::Clock::useVirtual(platform::Clock::fromUtc(2026, 3, 2, 9, 0, 0));
    platform::Clock::setTimeZone("UTC");
    platform::Console::setMuted(true);
    const auto root =
        quorvel::fuzz::madeFolder("consent_screen", {"Documents", "Host.app/en.lproj"});
    host = root / "Host.app";
    platform::Files::setDocumentsDirectory((root / "Documents").string());
    platform::Bundle::main().setPath(host.string());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string layout(nextPart(input));
    const auto info = infoEntries(nextPart(input));
    const std::string strings(nextPart(input));
    platform::Files::writeWhole((host / (ConsentsViewController::LAYOUT_NAME + ".layout")).string(),
                                layout);
    platform::Files::writeWhole((host / "Info.plist").string(),
                                platform::writePropertyListXml(platform::PlistValue(info)));
    platform::Files::writeWhole((host / "en.lproj" / "InfoPlist.strings").string(), strings);

    {
        auto window = std::make_shared<platform::Window>(platform::Screen::mainBounds());
        window->setRootViewController(std::make_shared<platform::ViewController>());
        window->makeKeyAndVisible();
        auto screen = std::make_shared<ConsentsViewController>(ConsentsViewController::LAYOUT_NAME,
                                                               &platform::Bundle::main());
        screen->inject([](std::shared_ptr<ConsentsMap>) {}, std::nullopt);
        window->rootViewController()->present(screen, false, nullptr);
        auto& loop = platform::MainLoop::main();
        loop.runFor(std::chrono::seconds(1));
        auto& ui = platform::UserInterface::shared();
        for (const char* step : {"moreInfoButton", "customizationSwitch", "analisysSwitch",
                                 "backbutton", "moreInfoButton", "saveButton", "acceptButton"}) {
            if (!ui.tapView(step)) {
                ui.toggle(step);
            }
            loop.runFor(std::chrono::seconds(1));
        }
        if (screen->presentingViewController() != nullptr) {
            screen->dismiss(false, nullptr);
        }
        loop.runFor(std::chrono::seconds(1));
    }
    platform::MainLoop::main().discardAll();
    platform::UserInterface::shared().clearTrace();
    platform::UserInterface::shared().clearPresentations();
    return 0;
}
