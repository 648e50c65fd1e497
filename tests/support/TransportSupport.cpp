/*
 * Implements the transport-test helpers by writing straight into the framework's stores and
 * settings: the credentials through Encryption and PersistentManager, the backend bases through
 * CostantsApi, and the HTTP session's configuration and the reachability override.
 * holdFrameworkOwnCalls sets two shared flags and stores today's day from the virtual clock, so it
 * only holds while those flags stay set and the clock stays on that day. everyLogLine merges the
 * captured console lines with the lines of the log files in the Documents folder.
 */
#include "support/TransportSupport.h"

#include <filesystem>
#include <fstream>

#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "platform/clock/Clock.h"
#include "platform/http/HttpSession.h"
#include "platform/reachability/Reachability.h"
#include "platform/runtime/Console.h"
#include "registration/QVModelUtility.h"
#include "registration/RegisteringProcedure.h"
#include "storage/Encryption.h"
#include "storage/PersistentManager.h"
#include "support/NetworkGuard.h"
#include "support/TestSupport.h"

namespace quorvel::test {

platform::PlistValue::Dictionary hostInfoWithMobileKey(const std::string& mobileKey,
                                                       const std::string& bundleId,
                                                       const std::string& version) {
    return {{"QVMobileKey", mobileKey},
            {"QVDebugLogDevelopment", true},
            {"QVTrackingEnabledUpdate", true},
            {"CFBundleIdentifier", bundleId},
            {"CFBundleShortVersionString", version}};
}

ReplyCallback recordReply(const std::shared_ptr<ReplyRecord>& record) {
    // The record is shared, so the test can still read it after the callback has been handed to
    // the transport. Each call adds one to calls and overwrites the previous reply and status;
    // order is not set here.
    return [record](std::optional<nlohmann::json> reply, std::int64_t status) {
        ++record->calls;
        record->reply = std::move(reply);
        record->status = status;
    };
}

void storeRegistration(const std::string& clientId, const std::string& clientSecret,
                       const std::string& deviceId) {
    // Each value is stored under its key together with the matching encryption key, as enrolment
    // does.
    Encryption().setEncriptedValue(clientId, Costants::MODULE_CLIENT_ID,
                                   Costants::MODULE_CLIENT_ID_ENCRIPTION);
    Encryption().setEncriptedValue(clientSecret, Costants::MODULE_CLIENT_SECRET,
                                   Costants::MODULE_CLIENT_SECRET_ENCRIPTION);
    PersistentManager::shared().storeString(Costants::DEVICE_ID, deviceId);
}

void holdFrameworkOwnCalls() {
    PersistentManager::shared().storeInt(Costants::QV_DAILY_CHECK,
                                         platform::Clock::localFields(platform::Clock::now()).day);
    RegisteringProcedure::registeringModule = true;
    QVModelUtility::patchInProgress = true;
}

void setBackendHosts(const std::string& operationsApi, const std::string& authorizationServer,
                     const std::string& publicApi) {
    BackendSettings settings;
    settings.operationsApiBase = operationsApi;
    settings.authorizationServerBase = authorizationServer;
    settings.publicApiBase = publicApi;
    CostantsApi::setBackendSettings(settings);
}

void useLocalServer(const std::string& caFile) {
    useLoopbackHttp();
    trustCertificateFile(caFile);
    // Replaces the session's whole configuration, so every field other than the two timeouts takes
    // HttpConfiguration's default.
    platform::HttpConfiguration config;
    config.connectTimeout = std::chrono::seconds(10);
    config.timeout = std::chrono::seconds(20);
    platform::HttpSession::shared().setConfiguration(config);
    platform::Reachability::setOverride(true);
}

std::vector<std::string> everyLogLine(const std::string& documents) {
    std::vector<std::string> lines = platform::Console::captured();
    for (const auto& entry : std::filesystem::directory_iterator(documents)) {
        // rfind from position 0 is a prefix test, so only files named "Quorvel-..." are read. File
        // lines come after the console lines, in whatever order the directory iterator gives,
        // which the standard leaves unspecified.
        if (entry.path().filename().string().rfind("Quorvel-", 0) == 0) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                lines.push_back(line);
            }
        }
    }
    return lines;
}

std::vector<std::string> linesWithAny(const std::vector<std::string>& lines,
                                      const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        for (const auto& secret : secrets) {
            // A line is added once even when it holds several secrets; an empty secret matches
            // every line.
            if (line.find(secret) != std::string::npos) {
                found.push_back(line);
                break;
            }
        }
    }
    return found;
}

}  // namespace quorvel::test
