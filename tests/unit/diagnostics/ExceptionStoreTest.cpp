// The stored text of an uncaught exception and the stored list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Costants.h"
#include "crash_reports/ExceptionCommunicator.h"
#include "storage/PersistentManager.h"
#include "support/TestSupport.h"

using namespace quorvel;

namespace {

// Empty fixture: the platform base gives each test its own store, which is why the exception list
// starts empty.
class ExceptionStoreTest : public test::PlatformTest {};

// The text starts with a newline, then "Occurred at" with the UTC time to the second and a +0000
// offset. The name follows in the _rawValue wrapper, then "Reason 'nil'" when no reason is set, a
// blank line, one line per stack symbol, and the return addresses in decimal inside brackets.
TEST_F(ExceptionStoreTest, TextCarriesTimeNameReasonStackAndAddresses) {
    platform::ExceptionInfo info;
    info.name = "NSRangeException";
    info.callStackSymbols = {"0   QuorvelDemo  0x1 main + 4", "1   libc  0x2 start"};
    // 4294967296 is 2^32, one past the 32-bit range; it must print unchanged, so addresses are
    // kept at full width.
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

    // With a reason and empty stacks, no symbol lines appear between the blank lines and the
    // address list prints as "[]".
    info.reason = "index 3 beyond bounds";
    info.callStackSymbols.clear();
    info.callStackReturnAddresses.clear();
    EXPECT_EQ(ExceptionCommunicator::exceptionText(info, at),
              "\nOccurred at 2026-03-02 09:05:07 +0000:\n"
              "Terminating app due to uncaught exception 'NSExceptionName(_rawValue: "
              "NSRangeException)'\nReason 'index 3 beyond bounds'\n\n"
              "\ncallStackReturnAddresses: []");
}

// mentionsFramework decides on the innermost frame that is not runtime or dispatch code. The throw
// hook, the C++ library, the main-loop dispatch and the std::function invoker are all skipped. A
// framework frame there gives true; a host frame, an unnamed frame or the test support gives
// false. A stack of nothing but runtime frames, or no stack at all, also gives false.
TEST_F(ExceptionStoreTest, TheInnermostFrameOutsideTheRuntimeDecidesWhoseCrashItIs) {
    const std::string exe = "/app/HostApp";
    const std::string throwHook = exe + "(__cxa_throw+0x4c) [0x5001]";
    const std::string libstd =
        "/lib/x86_64-linux-gnu/libstdc++.so.6(_ZSt20__throw_out_of_rangePKc+0x3f) [0x7001]";
    const std::string dispatch =
        exe + "(_ZN7quorvel8platform8MainLoop4Impl8runEntryEv+0x90) [0x5002]";
    const std::string invoker =
        exe +
        "(_ZNSt17_Function_handlerIFvvEZN7quorvel8platform8MainLoop4postEvEUlvE_E9_M_invokeERKSt9_"
        "Any_data+0x9) [0x5003]";
    const std::string framework = exe + "(_ZN7quorvel11FlowManager12pushLocationEv+0x19) [0x5004]";
    const std::string frameworkLambda =
        exe +
        "(_ZNSt17_Function_handlerIFvvEZN7quorvel4Core5startEvEUlvE_E9_M_invokeERKSt9_Any_data+0x9)"
        " [0x5005]";
    const std::string frameworkCold =
        exe + "(_ZNK7quorvel13PositionModel6getLatEv.cold+0x3) [0x5006]";
    const std::string hostListener =
        exe +
        "(_ZN12_GLOBAL__N_117ThrowingListener19onNewLocationUpdateERKN7quorvel10QVLocationE+0x2a) "
        "[0x5007]";
    const std::string unnamed = exe + "(+0x1234) [0x5008]";
    const std::string testSupport =
        exe + "(_ZN7quorvel4test10runInChildERKSt8functionIFvvEE+0x55) [0x5009]";
    const std::string json =
        exe + "(_ZN8nlohmann16json_abi_v3_11_210basic_jsonIJEE2atERKS2_+0x20) [0x500a]";
    // The host's entry point; it sits outermost in several cases and never decides on its own.
    const std::string main = exe + "(main+0x10) [0x500b]";
    // Closures inside std::function's invoker, their bodies inlined into it by an optimising
    // build: the invoker's template arguments name the function each closure was written in.
    const std::string hostClosure =
        exe +
        "(_ZNSt17_Function_handlerIFvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEEZN12_"
        "GLOBAL__N_18HostTest8TestBodyEvEUlS7_E_E9_M_invokeERKSt9_Any_dataS7_+0x2c) [0x500c]";
    const std::string hostClosureCold =
        exe +
        "(_ZNSt17_Function_handlerIFvbEZN12_GLOBAL__N_18HostTest8TestBodyEvEUlbE0_E9_M_"
        "invokeERKSt9_Any_dataOb.cold+0x5) [0x500d]";
    const std::string hostClosureOfMain =
        exe + "(_ZNSt17_Function_handlerIFvvEZ4mainEUlvE_E9_M_invokeERKSt9_Any_data+0x7) [0x500e]";
    const std::string frameworkClosure =
        exe +
        "(_ZNSt17_Function_handlerIFvbEZNK7quorvel21ConsentsScreenManager4showEvEUlbE_E9_M_"
        "invokeERKSt9_Any_dataOb+0x11) [0x500f]";
    const std::string facade =
        exe +
        "(_ZN7quorvel7QuorvelC2ESt8functionIFvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE"
        "EEE+0x41) [0x5010]";
    const std::string hostTest = exe + "(_ZN12_GLOBAL__N_18HostTest8TestBodyEv+0x30) [0x5011]";
    // A functor object's body inlined into its invoker: no frame names code of the host's. The
    // frame where the framework called into the host's code marks it.
    const std::string hostFunctor =
        exe +
        "(_ZNSt17_Function_handlerIFvbEN12_GLOBAL__N_114RefusingFunctorEE9_M_invokeERKSt9_Any_"
        "dataOb+0x2c) [0x5012]";
    // The frame where the framework hands control to host code. A host functor inlined just inside
    // it counts as the host's, even though no frame names the host.
    const std::string hostCall = exe + "(" + platform::kHostCodeFrameSymbol + "+0x1c) [0x5013]";
    // A compiler-made copy of that frame carries a ".constprop.0" suffix and must be recognised
    // the same way.
    const std::string hostCallCopy =
        exe + "(" + platform::kHostCodeFrameSymbol + ".constprop.0+0x1c) [0x5014]";
    // The step just inside that frame, the framework's closure that calls the host inlined into
    // it: its name carries the closure.
    const std::string hostCallStep = exe + "(" + platform::kHostCodeThunkSymbolStart +
                                     "IRZN7quorvel7QuorvelC4ESt8functionIFvRKNSt7__cxx1112basic_"
                                     "stringIcSt11char_traitsIcESaIcEEE"
                                     "EEEUlvE_EEvOT_ENKUlPvE_clESI_+0x12) [0x5015]";

    struct Case {
        const char* name;
        std::vector<std::string> frames;  // innermost first
        bool framework;
    };
    // The last case with the framework in front shows the rule is "innermost": framework code
    // called back from inside host code is still the framework's crash.
    const std::vector<Case> cases = {
        {"thrown by the framework", {throwHook, libstd, json, framework, dispatch, main}, true},
        {"a framework lambda run by the main loop", {throwHook, frameworkLambda, dispatch}, true},
        {"the split-off part of a framework function", {throwHook, frameworkCold, main}, true},
        {"a host listener called by the framework",
         {throwHook, hostListener, framework, dispatch, main},
         false},
        {"a host task: only dispatch frames of ours",
         {throwHook, unnamed, invoker, dispatch, main},
         false},
        {"the test support is not the framework", {throwHook, testSupport, framework}, false},
        {"a host closure inside the wrapper, called by the framework",
         {throwHook, hostClosure, facade, invoker, dispatch, main},
         false},
        {"the split-off part of a host closure inside the wrapper",
         {throwHook, libstd, hostClosureCold, framework, dispatch},
         false},
        {"a closure of the host's main inside the wrapper",
         {throwHook, hostClosureOfMain, framework, main},
         false},
        {"a framework closure inside the wrapper, called by the host",
         {throwHook, frameworkClosure, hostTest, main},
         true},
        {"a host functor called where the framework passes control to the host",
         {throwHook, hostFunctor, hostCall, framework, dispatch, main},
         false},
        {"the same with the step that calls it",
         {throwHook, hostFunctor, hostCallStep, hostCall},
         false},
        {"the same through a copy of that frame",
         {throwHook, hostFunctor, hostCallCopy, framework},
         false},
        {"the framework, called back by the host's code inside that frame",
         {throwHook, framework, hostFunctor, hostCall, framework, main},
         true},
        {"only runtime frames", {throwHook, libstd, dispatch}, false},
        {"no frames at all", {}, false},
    };
    platform::ExceptionInfo info;
    info.name = "std::out_of_range";
    // A reason that carries framework-looking text decides nothing.
    info.reason = "\n" + framework + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        info.callStackSymbols = c.frames;
        // One address per frame keeps the address list the same length as the stack; the values
        // play no part in the decision.
        info.callStackReturnAddresses.assign(c.frames.size(), 4096);
        // The check reads the formatted text, not the info. That is why the reason, built from a
        // framework frame, is placed there to prove it is not taken for a stack line.
        const auto text = ExceptionCommunicator::exceptionText(info, platform::Clock::now());
        EXPECT_EQ(ExceptionCommunicator::mentionsFramework(text), c.framework);
    }
    // Mentioning the framework's name is not enough.
    EXPECT_FALSE(ExceptionCommunicator::mentionsFramework("at Quorvel.FlowManager QUORVEL"));
}

// Each storeException call appends one text. Once the list reaches MAX_STORED_EXCEPTIONS it drops
// the oldest. Storing E0 through E(cap+2) leaves E3 first and E22 last, so these expectations hold
// for a cap of 20.
TEST_F(ExceptionStoreTest, EachExceptionAppendsOneTextAndTheListKeepsTheNewest) {
    platform::ExceptionInfo info;
    const std::size_t cap = ExceptionCommunicator::MAX_STORED_EXCEPTIONS;
    for (std::size_t i = 0; i < cap + 3; ++i) {
        info.name = "E" + std::to_string(i);
        ExceptionCommunicator::storeException(info);
        auto list = PersistentManager::shared().readListString(Costants::QV_EXCEPTIONS);
        ASSERT_TRUE(list);
        // The size grows by one per store until the cap, then stays there: min(i+1, cap).
        EXPECT_EQ(list->size(), std::min(i + 1, cap));
    }
    auto list = *PersistentManager::shared().readListString(Costants::QV_EXCEPTIONS);
    EXPECT_NE(list.front().find("_rawValue: E3)"), std::string::npos);
    EXPECT_NE(list.back().find("_rawValue: E22)"), std::string::npos);
}

}  // namespace
