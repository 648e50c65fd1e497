#pragma once
// The device block of the consent-screen analytics record: the installation's generated id and
// the host application ({"id", "appName", "appVersion"}, in that order). The id is created once
// per installation under "QvUIID" and is shared with the module document's "sdkGeneratedId".
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel {

class deviceAnalisys {
public:
    /// Reads the host application's bundle, then the installation id (created and stored on the
    /// first read: a new upper-case UUID text).
    deviceAnalisys();

    /// The per-installation generated id (the block's "id").
    const std::string& getSdkGeneratedId() const { return id_; }
    const std::string& getAppName() const { return appName_; }
    const std::string& getAppVersion() const { return appVersion_; }

    /// The block as JSON, its keys in field order.
    nlohmann::ordered_json getJsonDictionary() const;

private:
    std::string id_;
    std::string appName_;
    std::string appVersion_;
};

}  // namespace quorvel
