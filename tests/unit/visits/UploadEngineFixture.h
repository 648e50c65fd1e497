#pragma once
// The upload engine of a registered device against the in-process fake transport, with consent
// granted and the token endpoint answering. The fake's positions resource keeps what it stores and
// answers with the stored copies, each with an "id".
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "consents/ConsentsStatus.h"
#include "diagnostics/QVDateFormatter.h"
#include "storage/PersistentManager.h"
#include "support/BackendFixture.h"
#include "visits/LocationUploaderEngine.h"

namespace quorvel::test {

inline const std::string kPositionsUrl = kModules + "/" + kDeviceId + "/positions";

/// Wire time `s` seconds after the tests' start instant.
inline std::string wireTimeAt(std::int64_t s) {
    return QVDateFormatter::stringFromDate(defaultStartTime() + std::chrono::seconds(s));
}

class UploadEngineTest : public FakeBackendTest {
protected:
    void SetUp() override {
        FakeBackendTest::SetUp();
        registerDevice();
        answerTokenRequests();
        ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
    }

    /// Forgets everything the engine stored (for a case run in a child process of its own).
    static void forgetEngineState() {
        auto& store = PersistentManager::shared();
        store.removeListString(LocationUploaderKey::positionQueue);
        store.removeString(LocationUploaderKey::lastPushed);
        store.removeString(LocationUploaderKey::waitingPatch);
        store.removeString(LocationUploaderKey::lastArrivedWithoutConsent);
        store.removeInt(LocationUploaderKey::intDateLastSending);
    }

    static LocationUploaderEngine& engine() { return LocationUploaderEngine::shared(); }

public:
    /// Wire time `s` seconds after the tests' start instant.
    static std::string at(std::int64_t s) { return wireTimeAt(s); }
    static std::shared_ptr<PositionModel> position(std::int64_t timestamp,
                                                   std::optional<std::int64_t> confirmedAt = {}) {
        return std::make_shared<PositionModel>(
            PositionModel::fromJson({{"timestamp", at(timestamp)},
                                     {"confirmedAt", at(confirmedAt.value_or(timestamp))},
                                     {"lat", 45.0 + 0.0001 * static_cast<double>(timestamp)},
                                     {"lng", 9.0}}));
    }

protected:
    static void arrive(const std::vector<std::shared_ptr<PositionModel>>& positions) {
        engine().newPositionsArrived(positions, "New Visit Engine");
    }

    /// The stored copies the fake backend answers with, one "id" each (given ids kept).
    nlohmann::json store(const nlohmann::json& items) {
        nlohmann::json copies = nlohmann::json::array();
        for (auto item : items) {
            if (!item.contains("id")) {
                item["id"] = "pos-" + std::to_string(++nextId);
            }
            stored.push_back(item);
            copies.push_back(item);
        }
        return copies;
    }
    /// The positions resource stores what it receives and answers 201 with the copies.
    void backendStores() {
        fake->on(platform::HttpMethod::Post, kPositionsUrl, [this](const auto& r) {
            auto body = nlohmann::json::parse(r.body);
            return platform::FakeReply::json(201, {{"items", store(body["items"])}});
        });
        fake->on(platform::HttpMethod::Patch, kPositionsUrl + "/*", [](const auto& r) {
            auto body = nlohmann::json::parse(r.body);
            const std::string id = r.url.substr(r.url.rfind('/') + 1);
            return platform::FakeReply::json(200,
                                             {{"id", id}, {"confirmedAt", body["confirmedAt"]}});
        });
    }

    static std::int64_t stamp() {
        return PersistentManager::shared().readInt(LocationUploaderKey::intDateLastSending);
    }
    /// The queued timestamps, as seconds after the start.
    static std::vector<std::int64_t> queued() {
        std::vector<std::int64_t> out;
        for (const auto& p : engine().getInternalQueue()) {
            out.push_back(seconds(*p.getDateFromTimestamp()));
        }
        return out;
    }
    static std::int64_t seconds(platform::TimePoint t) {
        return static_cast<std::int64_t>(platform::toEpochSeconds(t) -
                                         platform::toEpochSeconds(defaultStartTime()));
    }
    std::vector<platform::TransportRequest> posts() const {
        return fake->requestsMatching(platform::HttpMethod::Post, kPositionsUrl);
    }
    std::vector<platform::TransportRequest> patches() const {
        return fake->requestsMatching(platform::HttpMethod::Patch, kPositionsUrl + "/*");
    }
    static void runFor(std::chrono::seconds d) { platform::MainLoop::main().runFor(d); }

    nlohmann::json stored = nlohmann::json::array();
    int nextId = 0;
};

}  // namespace quorvel::test
