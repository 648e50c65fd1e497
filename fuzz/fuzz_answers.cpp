// Answers of the backend and of the host's own endpoint, scripted through the framework's consumers
// of them on the virtual clock: the upload of positions (POST) and of a confirmation (PATCH), the
// enrolment (client application, device registration, the module document it stores), the module
// sync, the forwarder to the host's endpoint, the pages of the position history and the group
// look-up and registration. Token requests take their answers from the same script.
//
// The input is a list of answers, taken by the requests in the order they are made; a request
// after the last answer gets no reply. Answers are separated by a line "~~~"; each is a first line
// with the status ("-" for no reply), header lines "Name: value", an empty line and the body. In
// a body, "$T1" and "$T2" stand for the times of the two positions of the input and "$C2" for
// the later confirmation time of the second, so that an answer can name the positions it stores:
//
//   201
//   Content-Type: application/json
//
//   {"items": [{"id": "p1", "timestamp": "$T1"}, {"id": "p2", "timestamp": "$T2"}]}
//   ~~~
//   -
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzFolder.h"
#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "consents/ConsentItem.h"
#include "consents/ConsentsStatus.h"
#include "diagnostics/QVDateFormatter.h"
#include "facade/Core.h"
#include "host_services/ForwarderLocation.h"
#include "host_services/GroupsManager.h"
#include "host_services/LocationHistoryRequest.h"
#include "host_services/QVLocationHistoryReceiver.h"
#include "platform/bundle/Bundle.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpTransport.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/reachability/Reachability.h"
#include "platform/runtime/Console.h"
#include "positions/PositionModel.h"
#include "positions/QVLocation.h"
#include "registration/QVModelUtility.h"
#include "registration/RegisteringProcedure.h"
#include "registration_model/ModuleKeys.h"
#include "storage/Encryption.h"
#include "storage/PersistentManager.h"
#include "transport/CustomEndpoint.h"
#include "transport/PToken.h"
#include "transport/QVSort.h"
#include "visits/LocationUploaderEngine.h"

namespace {

using namespace quorvel;
namespace platform = quorvel::platform;

// At most this many answers and this much body per answer are read from one input.
constexpr std::size_t kMaxAnswers = 24;
constexpr std::size_t kMaxBody = 16 * 1024;

struct ScriptedAnswer {
    std::optional<int> status;
    platform::HttpHeaders headers;
    std::string body;
};

// `text` with every `from` replaced by `to`.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

using Substitutions = std::vector<std::pair<std::string, std::string>>;

std::vector<ScriptedAnswer> readScript(std::string_view input, const Substitutions& times) {
    std::vector<ScriptedAnswer> script;
    while (!input.empty() && script.size() < kMaxAnswers) {
        std::string_view record = input;
        const std::size_t end = input.find("\n~~~\n");
        if (end != std::string_view::npos) {
            record = input.substr(0, end);
            input.remove_prefix(end + 5);
        } else {
            input = {};
        }
        ScriptedAnswer answer;
        std::size_t line = record.find('\n');
        const std::string first(record.substr(0, line));
        if (first != "-") {
            int status = 0;
            for (char c : first.substr(0, 4)) {
                if (c >= '0' && c <= '9') {
                    status = status * 10 + (c - '0');
                }
            }
            answer.status = status;
        }
        record.remove_prefix(line == std::string_view::npos ? record.size() : line + 1);
        while (!record.empty()) {
            line = record.find('\n');
            const std::string_view header = record.substr(0, line);
            record.remove_prefix(line == std::string_view::npos ? record.size() : line + 1);
            if (header.empty()) {
                break;
            }
            const std::size_t colon = header.find(':');
            if (colon != std::string_view::npos) {
                std::string_view value = header.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') {
                    value.remove_prefix(1);
                }
                answer.headers[std::string(header.substr(0, colon))] = std::string(value);
            }
        }
        answer.body = std::string(record.substr(0, kMaxBody));
        for (const auto& [name, time] : times) {
            replaceAll(answer.body, name, time);
        }
        script.push_back(std::move(answer));
    }
    return script;
}

// Answers each request with the next scripted answer, on a later turn of the loop.
class ScriptTransport : public platform::HttpTransport {
public:
    void load(std::vector<ScriptedAnswer> script) { script_.assign(script.begin(), script.end()); }
    void send(platform::TransportRequest request,
              std::function<void(platform::TransportReply)> done) override {
        if (trace_) {
            std::fprintf(stderr, "request %s %s, answers left %zu\n",
                         platform::httpMethodName(request.method), request.url.c_str(),
                         script_.size());
        }
        platform::TransportReply reply;
        if (script_.empty()) {
            reply.error = "the network connection was lost";
        } else {
            ScriptedAnswer answer = std::move(script_.front());
            script_.pop_front();
            reply.status = answer.status;
            if (answer.status) {
                reply.statusLine = "HTTP/1.1 " + std::to_string(*answer.status);
                reply.headers = std::move(answer.headers);
                reply.body = std::move(answer.body);
            } else {
                reply.error = "the request timed out";
            }
        }
        ++inFlight_;
        platform::MainLoop::main().postAfter(
            std::chrono::milliseconds(200),
            [this, reply = std::move(reply), done = std::move(done)] {
                --inFlight_;
                done(reply);
            });
    }
    std::size_t inFlightCount() const override { return inFlight_; }

private:
    // QUORVEL_FUZZ_TRACE=1 lists the requests in the order they take their answers (for seeds).
    const bool trace_ = std::getenv("QUORVEL_FUZZ_TRACE") != nullptr;
    std::deque<ScriptedAnswer> script_;
    std::size_t inFlight_ = 0;
};

class HistoryReceiver : public QVLocationHistoryReceiver {
public:
    void onSuccess(const std::vector<std::shared_ptr<QVLocation>>&) override {}
    void onError() override {}
};

class GroupReceiver : public QVGroupReceiver {
public:
    void onSuccessRequestGroups(const std::vector<GroupModel>&) override {}
    void onSuccessRegistration() override {}
    void onError() override {}
};

std::shared_ptr<ScriptTransport> transport;

std::shared_ptr<PositionModel> positionAt(platform::TimePoint at, platform::TimePoint confirmed,
                                          double lat) {
    return std::make_shared<PositionModel>(
        PositionModel::fromJson({{"timestamp", QVDateFormatter::stringFromDate(at)},
                                 {"confirmedAt", QVDateFormatter::stringFromDate(confirmed)},
                                 {"lat", lat},
                                 {"lng", 9.19},
                                 {"accuracy", 12.0}}));
}

// The state enrolment leaves behind, with a token that holds for an hour.
void registered() {
    Encryption().setEncriptedValue("client-4f1c", Costants::MODULE_CLIENT_ID,
                                   Costants::MODULE_CLIENT_ID_ENCRIPTION);
    Encryption().setEncriptedValue("secret-Ht7Yu9Lq3", Costants::MODULE_CLIENT_SECRET,
                                   Costants::MODULE_CLIENT_SECRET_ENCRIPTION);
    PersistentManager::shared().storeString(Costants::DEVICE_ID, "device-2291");
    TokenClient().storeToken(
        {{"access_token", "at-fuzz"}, {"token_type", "Bearer"}, {"expires_in", 3600}});
}

void settle() {
    platform::MainLoop::main().runFor(std::chrono::seconds(30));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The framework keeps its state from one input to the next (its singletons, the store, the
    // upload queue), so nearly every input would look like a leak to the per-input check and be
    // run again under it, at a third of the speed: that check is off unless the command line
    // asks for it (a later flag wins); the leak check at the end of the run stays.
    static std::vector<char*> args;
    static char noLeakCheckPerInput[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + 1, noLeakCheckPerInput);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();

    platform::Clock::useVirtual(platform::Clock::fromUtc(2026, 3, 2, 9, 0, 0));
    platform::Clock::setTimeZone("UTC");
    // QUORVEL_FUZZ_TRACE=1 also shows the framework's console, every channel.
    const bool trace = std::getenv("QUORVEL_FUZZ_TRACE") != nullptr;
    platform::Console::setMuted(!trace);
    const auto root = quorvel::fuzz::madeFolder("answers", {"Documents", "Host.app"});
    platform::Files::setDocumentsDirectory((root / "Documents").string());
    platform::PlistValue::Dictionary info = {{"QVMobileKey", "mk-Zq8Rw2xKp4"},
                                             {"QVTrackingEnabledUpdate", true},
                                             {"CFBundleIdentifier", "com.example.host"},
                                             {"CFBundleShortVersionString", "4.5.6"},
                                             {"QVDebugLogDevelopment", trace}};
    platform::Files::writeWhole((root / "Host.app" / "Info.plist").string(),
                                platform::writePropertyListXml(platform::PlistValue(info)));
    platform::Bundle::main().setPath((root / "Host.app").string());
    BackendSettings settings;
    settings.operationsApiBase = "https://api.test";
    settings.authorizationServerBase = "https://auth.test";
    settings.publicApiBase = "https://public.test";
    CostantsApi::setBackendSettings(settings);
    transport = std::make_shared<ScriptTransport>();
    platform::HttpSession::shared().setTransport(transport);
    platform::Reachability::setOverride(true);
    // The framework's own start-up calls find no answers and end.
    PersistentManager::shared().storeInt(Costants::QV_DAILY_CHECK,
                                         platform::Clock::localFields(platform::Clock::now()).day);
    Core::sharedInstance();
    platform::MainLoop::main().runFor(std::chrono::minutes(1));
    platform::MainLoop::main().discardAll();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& loop = platform::MainLoop::main();
    auto& store = PersistentManager::shared();
    const auto now = platform::Clock::now();
    const auto t1 = now - std::chrono::minutes(20);
    const auto t2 = now - std::chrono::minutes(10);
    transport->load(readScript({reinterpret_cast<const char*>(data), size},
                               {{"$T1", QVDateFormatter::stringFromDate(t1)},
                                {"$T2", QVDateFormatter::stringFromDate(t2)},
                                {"$C2", QVDateFormatter::stringFromDate(now)}}));
    registered();
    RegisteringProcedure::resetProcessState();
    QVModelUtility::patchInProgress = false;
    store.removeInt(LocationUploaderKey::intDateLastSending);
    ConsentsStatus::shared().setValue(true, ConsentItem::analisys);

    // Positions, then the same stay confirmed later: a POST of the batch, then a PATCH.
    auto first = positionAt(t1, t1, 45.46);
    auto second = positionAt(t2, t2, 45.47);
    auto& uploader = LocationUploaderEngine::shared();
    uploader.newPositionsArrived({first, second}, "New Visit Engine");
    settle();
    uploader.newPositionsArrived({positionAt(t2, now, 45.47)}, "New Visit Engine");
    uploader.sendToServer("fuzz");
    settle();

    QVModelUtility().patchModuleDifferences();
    settle();

    auto endpoint = std::make_shared<CustomEndpoint>();
    endpoint->setUrl("https://host.test/positions");
    auto& forwarder = ForwarderLocation::sharedInstance();
    forwarder.setEndpointObject(endpoint);
    forwarder.setEnabled(true);
    forwarder.forwardLocation(second);
    settle();

    std::make_shared<LocationHistoryRequest>(now - std::chrono::hours(24), now,
                                             QVSort::byTimeAscending,
                                             std::make_shared<HistoryReceiver>())
        ->start();
    settle();
    std::make_shared<GroupsRequests>()->getGroupsWithName("fleet",
                                                          std::make_shared<GroupReceiver>());
    settle();
    std::make_shared<GroupsRequests>()->registerToGroupWithId("g-1",
                                                              std::make_shared<GroupReceiver>());
    settle();

    // Enrolment of a device that has none: client application, registration, module document.
    ModuleKeys().unRegisterModule();
    RegisteringProcedure::resetProcessState();
    std::make_shared<RegisteringProcedure>(Core::sharedInstance())->start();
    settle();

    loop.discardAll();
    return 0;
}
