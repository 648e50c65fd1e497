// The stored text of an uncaught exception and the stored list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/ExceptionCommunicator.h"
#include "facade/Costants.h"
#include "storage/PersistentManager.h"
#include "support/TestSupport.h"

using namespace quorvel;

namespace {

class ExceptionStoreTest : public test::PlatformTest {};

TEST_F(ExceptionStoreTest, TextCarriesTimeNameReasonStackAndAddresses) {
    platform::ExceptionInfo info;
    info.name = "NSRangeException";
    info.callStackSymbols = {"0   QuorvelDemo  0x1 main + 4", "1   libc  0x2 start"};
    info.callStackReturnAddresses = {4294967296u, 17};
    const auto at = platform::Clock::fromUtc(2026, 3, 2, 9, 5, 7);
    EXPECT_EQ(ExceptionCommunicator::exceptionText(info, at),
              "\nOccurred at 2026-03-02 09:05:07 +0000:\n"
              "Terminating app due to uncaught exception 'NSExceptionName(_rawValue: "
              "NSRangeException)'\n"
              "Reason 'nil'\n\n"
              "0   QuorvelDemo  0x1 main + 4\n"
              "1   libc  0x2 start\n"
              "\ncallStackReturnAddresses: [4294967296, 17]");

    info.reason = "index 3 beyond bounds";
    info.callStackSymbols.clear();
    info.callStackReturnAddresses.clear();
    EXPECT_EQ(ExceptionCommunicator::exceptionText(info, at),
              "\nOccurred at 2026-03-02 09:05:07 +0000:\n"
              "Terminating app due to uncaught exception 'NSExceptionName(_rawValue: "
              "NSRangeException)'\nReason 'index 3 beyond bounds'\n\n"
              "\ncallStackReturnAddresses: []");
}

TEST_F(ExceptionStoreTest, FrameworkTextsAreRecognisedInAnyLetterCase) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"at Quorvel.FlowManager", true},
        {"QUORVEL", true},
        {"./demo(_ZN7quorvel4Core5startEv+0x19)", true},
        {"qUoRvEl", true},
        {"Quor vel", false},
        {"", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ExceptionCommunicator::mentionsFramework(text), expected) << text;
    }
}

TEST_F(ExceptionStoreTest, EachExceptionAppendsOneTextAndTheListKeepsTheNewest) {
    platform::ExceptionInfo info;
    const std::size_t cap = ExceptionCommunicator::MAX_STORED_EXCEPTIONS;
    for (std::size_t i = 0; i < cap + 3; ++i) {
        info.name = "E" + std::to_string(i);
        ExceptionCommunicator::storeException(info);
        auto list = PersistentManager::shared().readListString(Costants::QV_EXCEPTIONS);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->size(), std::min(i + 1, cap));
    }
    auto list = *PersistentManager::shared().readListString(Costants::QV_EXCEPTIONS);
    EXPECT_NE(list.front().find("_rawValue: E3)"), std::string::npos);
    EXPECT_NE(list.back().find("_rawValue: E22)"), std::string::npos);
}

}  // namespace
