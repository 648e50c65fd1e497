/*
 * Checks the platform runtime: classes registered by name and created from that name, the handler
 * that sees an exception escaping a main-loop task before the process aborts, version 4 UUID
 * strings from a seedable generator, and Base64. Classes registered without a module are found as
 * "HostApp." names until the default module name changes. A lookup needs the module part and is
 * case-sensitive. The exception cases run in a child process, because after the handler runs the
 * process ends.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>
#include <string>

#include "platform/files/Files.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Base64.h"
#include "platform/runtime/ClassRegistry.h"
#include "platform/runtime/Exceptions.h"
#include "platform/runtime/Uuid.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using quorvel::test::PlatformTest;
using quorvel::test::runInChild;

namespace {

// An interface that is not registered itself; conformsTo and instantiateAs check a registered
// class against it.
class Greeter {
public:
    virtual ~Greeter() = default;
    virtual std::string greet() const = 0;
};

// Registered, and a Greeter, so it is the case that conforms.
class FriendlyListener : public Object, public Greeter {
public:
    std::string greet() const override { return "hello"; }
};

// Registered but not a Greeter, so it is the case that does not conform.
class SilentListener : public Object {};

// Both are registered without a module, so they are found under the default "HostApp.".
QV_REGISTER_CLASS(FriendlyListener);
QV_REGISTER_CLASS(SilentListener);

class RuntimeTest : public PlatformTest {};

}  // namespace

TEST_F(RuntimeTest, RegisteredClassIsFoundByNameInstantiatedAndTestedForConformance) {
    auto friendly = classFromString("HostApp.FriendlyListener");
    ASSERT_TRUE(friendly.has_value());
    EXPECT_EQ(stringFromClass(*friendly), "HostApp.FriendlyListener");
    EXPECT_TRUE(friendly->conformsTo<Greeter>());
    auto greeter = friendly->instantiateAs<Greeter>();
    ASSERT_NE(greeter, nullptr);
    EXPECT_EQ(greeter->greet(), "hello");
    // Two calls give two distinct instances.
    EXPECT_NE(friendly->instantiate(), friendly->instantiate());  // a fresh instance each time

    auto silent = classFromString("HostApp.SilentListener");
    ASSERT_TRUE(silent.has_value());
    EXPECT_FALSE(silent->conformsTo<Greeter>());
    // A class that does not conform gives null from instantiateAs.
    EXPECT_EQ(silent->instantiateAs<Greeter>(), nullptr);

    EXPECT_EQ(classOf<FriendlyListener>(), friendly);
    // An unknown name, a name without its module, an empty name, and a module in the wrong case
    // all find nothing.
    for (const char* unknown :
         {"HostApp.Missing", "FriendlyListener", "", "hostapp.FriendlyListener"}) {
        EXPECT_EQ(classFromString(unknown), std::nullopt) << unknown;
    }

    // Renaming the host module moves classes registered without one.
    ClassRegistry::setDefaultModuleName("Replay");
    // After the rename, the old module name no longer finds the class.
    EXPECT_TRUE(classFromString("Replay.FriendlyListener").has_value());
    EXPECT_FALSE(classFromString("HostApp.FriendlyListener").has_value());
    // Unregistering takes the full name under the new module.
    ClassRegistry::unregisterClass("Replay.SilentListener");
    EXPECT_FALSE(classFromString("Replay.SilentListener").has_value());
}

TEST_F(RuntimeTest, ExceptionEscapingATaskReachesTheHandlerThenTheProcessEnds) {
    // The handler writes to a file because it runs in the child; the parent reads the file after
    // the child ends.
    const std::string report = documents() + "/handled.txt";
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string expected;  // what the handler writes: name|reason
    };
    const std::vector<Case> cases = {
        {"named", [] { throw NamedException("NSRangeException", "index 3 beyond bounds"); },
         "NSRangeException|index 3 beyond bounds"},
        {"standard", [] { throw std::invalid_argument("bad argument"); },
         "std::invalid_argument|bad argument"},
        {"no reason", [] { throw 42; }, "int|nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Files::removeFile(report);
        // runInChild reports how the child ended, so the expected abort does not take down the
        // test process.
        auto run = runInChild([&] {
            setUncaughtExceptionHandler([&](const ExceptionInfo& info) {
                Files::appendLine(report, info.name + "|" + info.reason.value_or("nil"));
                Files::appendLine(report, info.callStackSymbols.empty() ? "no stack" : "stack");
            });
            bool after = false;
            MainLoop::main().post(c.raise);
            // Posted after the throwing task; it must not run, since the process ends once the
            // handler returns.
            MainLoop::main().post([&] { after = true; });
            MainLoop::main().runUntilIdle();
            // Reached only if runUntilIdle returns, which the abort must prevent.
            ADD_FAILURE() << "the process went on after the handler"
                          << (after ? ", and ran the next task" : "");
        });
        // The handler runs first, and then the process ends with SIGABRT.
        EXPECT_EQ(run.signal, SIGABRT);
        // Exactly one report with a call stack. A thrown int carries no reason, so "nil" is
        // written.
        EXPECT_EQ(Files::readWhole(report), c.expected + "\nstack\n");
    }
}

TEST_F(RuntimeTest, SetUncaughtExceptionHandlerAnswersThePreviousOne) {
    int calls = 0;
    // No handler was set before, so the first call gives back an empty one.
    EXPECT_FALSE(setUncaughtExceptionHandler([&](const ExceptionInfo&) { ++calls; }));
    // Clearing gives back the handler set above, which still works when called directly.
    auto previous = setUncaughtExceptionHandler(nullptr);
    ASSERT_TRUE(previous);
    previous(ExceptionInfo{});
    EXPECT_EQ(calls, 1);
}

TEST_F(RuntimeTest, UuidsAreUpperCaseVersion4) {
    // Upper-case hex digits, 4 as the first digit of the third group, and 8, 9, A or B opening the
    // fourth.
    const std::regex form("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = newUuidString();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // 200 calls give 200 different strings.
    EXPECT_EQ(seen.size(), 200u);
    // The same seed makes the next string repeat.
    seedUuidGenerator(7);
    std::string first = newUuidString();
    seedUuidGenerator(7);
    EXPECT_EQ(newUuidString(), first);
}

TEST_F(RuntimeTest, Base64IsTheStandardAlphabetPaddedOnOneLineAndReadsBackOnlyThatForm) {
    // The test vectors of RFC 4648, and bytes that use "+", "/" and every byte value.
    const struct {
        std::string bytes;
        std::string text;
    } known[] = {
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\0\0", 2), "AAA="},
        {"id:sécret", "aWQ6c8OpY3JldA=="},
    };
    for (const auto& k : known) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(base64Encoded(k.bytes), k.text);
        const auto back = base64Decoded(k.text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(std::string(back->begin(), back->end()), k.bytes);
    }
    EXPECT_EQ(base64Encoded(""), "");
    std::string every;
    for (int b = 0; b < 256; ++b) {
        every += static_cast<char>(b);
    }
    const std::string text = base64Encoded(every);
    // 256 bytes are 85 full groups of three plus one byte, so 86 groups of four characters: 344.
    EXPECT_EQ(text.size(), 344u);
    // Even a long output has no line breaks or spaces.
    EXPECT_EQ(text.find_first_of("\r\n "), std::string::npos);
    const auto back = base64Decoded(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), every);

    // Decoding takes only padded standard text. It refuses the empty text (even though encoding ""
    // gives ""), short or missing padding, whitespace, '*', too much padding, a leading '=', and
    // padding followed by more text.
    for (const char* refused :
         {"", "Zg=", "Zg", "Zm9\nYmFy", "Zm 9", "Zm9*", "Z===", "=m9v", "Zg==Zm9v"}) {
        EXPECT_FALSE(base64Decoded(refused).has_value()) << refused;
    }
}
