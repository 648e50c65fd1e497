#pragma once
// Helpers for tests of the backend transport: the state enrolment leaves behind, where the
// backend lives, and every log line written, to look for credentials in.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/bundle/Bundle.h"
#include "transport/BackendConnectionManager.h"

namespace quorvel::test {

/// A host Info.plist for transport tests: the mobile key, the bundle's identity, tracking on and
/// the development log switch (every channel reaches the console and its file).
platform::PlistValue::Dictionary hostInfoWithMobileKey(const std::string& mobileKey,
                                                       const std::string& bundleId,
                                                       const std::string& version);

/// What one reply callback received.
struct ReplyRecord {
    int calls = 0;
    std::optional<nlohmann::json> reply;
    std::int64_t status = 0;
    int order = 0;  // when it was answered among a fixture's recorders (1 = first)
};

/// A reply callback that records each call into `record`.
ReplyCallback recordReply(const std::shared_ptr<ReplyRecord>& record);

/// Stores the client credentials (scrambled, as enrolment does) and the device id.
void storeRegistration(const std::string& clientId, const std::string& clientSecret,
                       const std::string& deviceId);

/// Keeps the framework's own backend calls out of a test of the transport: today's daily
/// operations count as done (a token fetch runs them when due), and a registration run and a
/// module sync count as in flight, so that the tracking controller, which Core builds on the first
/// token fetch, starts neither.
void holdFrameworkOwnCalls();

/// Points the operations API, the authorisation server and the public API at these bases.
void setBackendHosts(const std::string& operationsApi, const std::string& authorizationServer,
                     const std::string& publicApi);

/// Sends the HTTP client's requests over the real client (loopback only) to a local server whose
/// certificate authority is `caFile` (the backend emulator, trusted through SSL_CERT_FILE), with
/// the network reported up.
void useLocalServer(const std::string& caFile);

/// Every captured console line and every line of the log files in `documents`.
std::vector<std::string> everyLogLine(const std::string& documents);

/// The lines of `lines` that contain any of `secrets`.
std::vector<std::string> linesWithAny(const std::vector<std::string>& lines,
                                      const std::vector<std::string>& secrets);

}  // namespace quorvel::test
