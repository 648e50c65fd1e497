#pragma once
// The analytics record of one showing of the consent screen: the pages the user saw and for how
// long, and the controls the user touched. The presenter starts it, the screen's controller grows
// it, and accept or save closes it and posts it to the backend's consent-analytics resource.
// Every time is the current time in the wire format (UTC, whole seconds, a literal Z). Absent
// optional fields are left out of the JSON, never written as null.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "consents/DeviceAnalisys.h"

namespace quorvel {

/// One control the user used.
struct actionAnalisys {
    std::int64_t id;
    std::string timestamp;

    /// The action `id` (an `ActionItem` value), now.
    explicit actionAnalisys(std::int64_t id);
    nlohmann::json getJsonDictionary() const;
};

/// One page the user entered.
struct viewAnalisys {
    std::int64_t id;
    std::string startedAt;
    std::optional<std::string> endedAt;
    std::optional<std::vector<actionAnalisys>> actions;

    /// The page `id` (a `ConsentViewItem` value), entered now; no actions yet.
    explicit viewAnalisys(std::int64_t id, std::optional<std::string> endedAt = std::nullopt);
    void addAction(actionAnalisys action);
    nlohmann::json getJsonDictionary() const;
};

class ConsentAnalysisManager {
public:
    /// The version of the record's format.
    static constexpr std::int64_t versionAnalisysManager = 1;

    std::int64_t flowVersion = versionAnalisysManager;
    std::int64_t entryPointId;
    std::string startedAt;
    std::optional<std::string> endedAt;
    deviceAnalisys device;
    std::vector<viewAnalisys> views;

    /// A record started now on page `entryPointId`, with that page as its first, open view.
    explicit ConsentAnalysisManager(std::int64_t entryPointId);

    /// Closes the current last view (its end is now), then appends `view`.
    void addView(viewAnalisys view);
    /// Appends `action` to the last view's actions; dropped when there is no view.
    void addAction(actionAnalisys action);
    /// Closes the record (the last view, then the record itself) and posts it. `completion` hears
    /// whether the record was handed to the backend connection; it does not wait for the reply,
    /// whose status only reaches the behaviour log.
    void sendToServer(const std::function<void(bool)>& completion);

    /// The record as its JSON object.
    nlohmann::json getJsonDictionary() const;

private:
    void setEndToLastView();
    void setEndedAtGlobal();
};

}  // namespace quorvel
