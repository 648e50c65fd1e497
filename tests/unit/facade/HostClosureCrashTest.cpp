// A host's closure that throws while the framework calls it: the crash is the host's, its stored
// text is never sent. This file is built with optimisation whatever the tree's level (see
// tests/CMakeLists.txt), so that each closure's body is inlined into std::function's invoker and
// the invoker's frame is the only one that names the closure, as in a host's release build.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/Costants.h"
#include "crash_reports/ExceptionCommunicator.h"
#include "facade/Quorvel.h"
#include "platform/files/Files.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/Views.h"
#include "storage/Encryption.h"
#include "storage/PersistentManager.h"
#include "unit/facade/FacadeFixture.h"

// Outside the framework's namespace, like a host's code.
namespace {

using quorvel::Costants;
using quorvel::ExceptionCommunicator;
using quorvel::PersistentManager;
using quorvel::Quorvel;
namespace platform = quorvel::platform;

class HostClosureCrashTest : public quorvel::test::FacadeTest {
protected:
    // Runs `launch` in a child process that dies of an uncaught exception, then answers the one
    // text the crash stored (empty when it did not die or did not store exactly one).
    std::string storedTextOfCrash(const std::function<void()>& launch) {
        const auto crash = quorvel::test::runInChild([&] {
            launch();
            platform::MainLoop::main().runUntilIdle();
        });
        EXPECT_TRUE(crash.signal.has_value()) << "the process ends after the handler";
        const auto stored = quorvel::test::runInChildFor<std::vector<std::string>>([] {
            auto list = PersistentManager::shared().readListString(Costants::QV_EXCEPTIONS);
            PersistentManager::shared().removeListString(Costants::QV_EXCEPTIONS);
            return list.value_or(std::vector<std::string>{});
        });
        return stored.size() == 1 ? stored.front() : std::string();
    }

    static std::vector<std::string> stackLines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(HostClosureCrashTest, AHostClosureThatThrowsInsideTheFrameworkIsTheHostsCrash) {
    struct Case {
        const char* name;
        std::function<void()> launch;
    };
    const std::vector<Case> cases = {
        {"the device-id block of a registered device",
         [] {
             quorvel::Encryption().setEncriptedValue("client-id", Costants::MODULE_CLIENT_ID,
                                                     Costants::MODULE_CLIENT_ID_ENCRIPTION);
             quorvel::Encryption().setEncriptedValue("client-secret",
                                                     Costants::MODULE_CLIENT_SECRET,
                                                     Costants::MODULE_CLIENT_SECRET_ENCRIPTION);
             PersistentManager::shared().storeString(Costants::DEVICE_ID, "device-42");
             Quorvel::sharedInstance();  // the framework runs, its handler installed
             platform::MainLoop::main().runUntilIdle();
             platform::MainLoop::main().post([] {
                 Quorvel::sharedInstance([](const std::string& id) {
                     throw std::runtime_error("the host's block refused " + id);
                 });
             });
         }},
        {"the consent screen's completion",
         [] {
             auto quorvel = Quorvel::sharedInstance();
             platform::MainLoop::main().runUntilIdle();
             auto window = std::make_shared<platform::Window>(platform::Screen::mainBounds());
             window->setRootViewController(std::make_shared<platform::ViewController>());
             window->makeKeyAndVisible();
             quorvel->showConsentDialogAndSetWithCompletion(
                 [](bool granted) { throw std::logic_error(granted ? "granted" : "refused"); });
             platform::MainLoop::main().post(
                 [] { platform::UserInterface::shared().tapView("acceptButton"); });
             platform::MainLoop::main().runUntilIdle();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = storedTextOfCrash(c.launch);
        ASSERT_FALSE(text.empty());

        // The build inlined the closure: its invoker names it, and no frame is its own body.
        bool invokerNamesTheClosure = false;
        for (const auto& line : stackLines(text)) {
            const bool ofThisTest = line.find("HostClosureCrashTest") != std::string::npos;
            if (ofThisTest && line.find("_Function_handler") != std::string::npos &&
                line.find("_M_invoke") != std::string::npos) {
                invokerNamesTheClosure = true;
            }
            EXPECT_FALSE(ofThisTest && line.find("(_ZZ") != std::string::npos)
                << "the closure's body has a frame of its own: " << line;
        }
        EXPECT_TRUE(invokerNamesTheClosure) << text;

        EXPECT_FALSE(ExceptionCommunicator::mentionsFramework(text)) << text;
    }
}

}  // namespace
