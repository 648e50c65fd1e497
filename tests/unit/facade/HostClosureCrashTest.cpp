// A host's callable (a closure, a functor object, a function pointer, a bound call, a receiver
// that hands on to one) that throws while the framework calls it: the crash is the host's, its
// stored text is never sent. This file is built with optimisation whatever the tree's level (see
// tests/CMakeLists.txt), so that a closure's or a functor's body is inlined into std::function's
// invoker and no frame of its own names it, as in a host's release build.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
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
#include "platform/runtime/Error.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/Views.h"
#include "storage/Encryption.h"
#include "storage/PersistentManager.h"
#include "tracking/QVPositionReceiver.h"
#include "unit/facade/FacadeFixture.h"

// Outside the framework's namespace, like a host's code.
namespace {

using quorvel::Costants;
using quorvel::ExceptionCommunicator;
using quorvel::PersistentManager;
using quorvel::Quorvel;
namespace platform = quorvel::platform;

// The host's callables of each kind, for the device-id block and for a consent completion.
struct RefusingBlock {
    void operator()(const std::string& id) const {
        throw std::runtime_error("the host's functor refused " + id);
    }
};
struct RefusingCompletion {
    void operator()(bool granted) const {
        throw std::logic_error(std::string("the host's functor: ") + (granted ? "yes" : "no"));
    }
};
struct RefusingHandler {
    void operator()(const platform::Error& error) const {
        throw std::runtime_error("the host's handler refused: " + error.localizedDescription);
    }
};
// Bound with a first argument of the host's own.
struct Refusal {
    template <typename Value>
    void operator()(const char* who, const Value&) const {
        throw std::runtime_error(std::string(who) + " refused");
    }
};
void refuseDeviceId(const std::string& id) {
    throw std::runtime_error("the host's function refused " + id);
}
void refuseConsent(bool granted) {
    throw std::logic_error(granted ? "function: granted" : "function: refused");
}

// A one-shot position receiver that hands its answers on to a callable of the host's: its own
// frame may be gone (a call at its end can become a jump), so that the host's frames that remain
// are the callable's, inlined into the library's invoker.
class HandingOnReceiver : public quorvel::QVPositionReceiver {
public:
    explicit HandingOnReceiver(std::function<void(const platform::Error&)> onFailure)
        : onFailure_(std::move(onFailure)) {}
    void onPositionListened(const platform::Location&) override {}
    void onError(const platform::Error& error) override { onFailure_(error); }

private:
    std::function<void(const platform::Error&)> onFailure_;
};

class HostClosureCrashTest : public quorvel::test::FacadeTest {
protected:
    // Runs `launch` in a child process that dies of an uncaught exception, then answers the one
    // text the crash stored (empty when it did not die or did not store exactly one).
    static std::string storedTextOfCrash(const std::function<void()>& launch) {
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

    /// A registered device whose host hands a device-id block to the framework, which calls it.
    static std::function<void()> deviceIdBlock(Quorvel::DeviceIdCallback block) {
        return [block = std::move(block)] {
            quorvel::Encryption().setEncriptedValue("client-id", Costants::MODULE_CLIENT_ID,
                                                    Costants::MODULE_CLIENT_ID_ENCRIPTION);
            quorvel::Encryption().setEncriptedValue("client-secret", Costants::MODULE_CLIENT_SECRET,
                                                    Costants::MODULE_CLIENT_SECRET_ENCRIPTION);
            PersistentManager::shared().storeString(Costants::DEVICE_ID, "device-42");
            Quorvel::sharedInstance();  // the framework runs, its handler installed
            platform::MainLoop::main().runUntilIdle();
            platform::MainLoop::main().post([block] { Quorvel::sharedInstance(block); });
        };
    }
    /// The consent screen, accepted; the framework then calls the host's completion.
    static std::function<void()> consentCompletion(std::function<void(bool)> completion) {
        return [completion = std::move(completion)] {
            auto quorvel = Quorvel::sharedInstance();
            platform::MainLoop::main().runUntilIdle();
            // The grant of an earlier row was saved before its completion ran.
            quorvel->setConsentStatusWithIsGranted(false);
            auto window = std::make_shared<platform::Window>(platform::Screen::mainBounds());
            window->setRootViewController(std::make_shared<platform::ViewController>());
            window->makeKeyAndVisible();
            quorvel->showConsentDialogAndSetWithCompletion(completion);
            platform::MainLoop::main().post(
                [] { platform::UserInterface::shared().tapView("acceptButton"); });
            platform::MainLoop::main().runUntilIdle();
        };
    }
    /// A one-shot position asked for before the location permission was: the framework answers
    /// the host's receiver with an error.
    static std::function<void()> positionReceiver(
        std::function<void(const platform::Error&)> onFailure) {
        return [onFailure = std::move(onFailure)] {
            auto quorvel = Quorvel::sharedInstance();
            platform::MainLoop::main().runUntilIdle();
            platform::MainLoop::main().post([quorvel, onFailure] {
                quorvel->getPosition(50.0, std::make_shared<HandingOnReceiver>(onFailure));
            });
            platform::MainLoop::main().runUntilIdle();
        };
    }
};

TEST_F(HostClosureCrashTest, AHostCallableThatThrowsInsideTheFrameworkIsTheHostsCrash) {
    struct Case {
        const char* name;
        std::function<void()> launch;
        // When the build inlined the callable's body: a text that std::function's invoker names
        // (it has a frame), and one that marks a frame of the body's own (it has none).
        const char* invokerNames;
        const char* ownFrame;
    };
    const std::vector<Case> cases = {
        {"the device-id block: a closure", deviceIdBlock([](const std::string& id) {
             throw std::runtime_error("the host's block refused " + id);
         }),
         "HostClosureCrashTest", "(_ZZ"},
        {"the device-id block: a functor object", deviceIdBlock(RefusingBlock()), "RefusingBlock",
         "RefusingBlockclE"},
        {"the device-id block: a function pointer", deviceIdBlock(&refuseDeviceId), nullptr,
         nullptr},
        {"the device-id block: a bound call",
         deviceIdBlock(std::bind(Refusal(), "block", std::placeholders::_1)), nullptr, nullptr},
        {"the consent screen's completion: a closure", consentCompletion([](bool granted) {
             throw std::logic_error(granted ? "granted" : "refused");
         }),
         "HostClosureCrashTest", "(_ZZ"},
        {"the consent screen's completion: a functor object",
         consentCompletion(RefusingCompletion()), "RefusingCompletion", "RefusingCompletionclE"},
        {"the consent screen's completion: a function pointer", consentCompletion(&refuseConsent),
         nullptr, nullptr},
        {"the consent screen's completion: a bound call",
         consentCompletion(std::bind(Refusal(), "completion", std::placeholders::_1)), nullptr,
         nullptr},
        {"a position receiver handing on to a functor object", positionReceiver(RefusingHandler()),
         "RefusingHandler", "RefusingHandlerclE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = storedTextOfCrash(c.launch);
        ASSERT_FALSE(text.empty());

        if (c.invokerNames != nullptr) {
            // The build inlined the body: its invoker names it, and no frame is its own.
            bool invokerNamesIt = false;
            for (const auto& line : stackLines(text)) {
                const bool namesIt = line.find(c.invokerNames) != std::string::npos;
                if (namesIt && line.find("_Function_handler") != std::string::npos &&
                    line.find("_M_invoke") != std::string::npos) {
                    invokerNamesIt = true;
                }
                EXPECT_FALSE(namesIt && line.find(c.ownFrame) != std::string::npos)
                    << "the body has a frame of its own: " << line;
            }
            EXPECT_TRUE(invokerNamesIt) << text;
        }

        EXPECT_FALSE(ExceptionCommunicator::mentionsFramework(text)) << text;
    }
}

}  // namespace
