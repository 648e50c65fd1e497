#pragma once
// The "hostApp" section of the module document: the host application as its main bundle describes
// it, {"bundleId", "versionName", "buildVersion"}, all texts. "id" and "clientAppId" are declared
// keys that the section built on the device never holds. Every user builds a fresh section, so
// it always reflects the bundle as it is now; it is also the one source of the host's version for
// the request headers and the crash reports.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/QVModelValidator.h"

namespace quorvel {

class HostAppModel : public QVModelValidator {
public:
    enum class Field { id, bundleId, versionName, buildVersion, clientAppId };
    friend constexpr const char* rawValue(Field field) {
        switch (field) {
            case Field::id:
                return "id";
            case Field::bundleId:
                return "bundleId";
            case Field::versionName:
                return "versionName";
            case Field::buildVersion:
                return "buildVersion";
            case Field::clientAppId:
                return "clientAppId";
        }
        return "";
    }
    static const Model<Field>& model();

    /// The section of the running host: "bundleId" from the main bundle's identifier,
    /// "versionName" and "buildVersion" from "CFBundleShortVersionString" and "CFBundleVersion";
    /// each is the empty text when the bundle does not hold it as text ("bundleId" is absent
    /// when the bundle has no identifier).
    HostAppModel();
    /// The section read from JSON text; no text gives the three texts empty.
    explicit HostAppModel(const std::optional<std::string>& json);

    std::optional<std::string> getClientAppId() const { return textAt(values_, "clientAppId"); }
    std::optional<std::string> getBundleId() const { return textAt(values_, "bundleId"); }
    std::optional<std::string> getVersionName() const { return textAt(values_, "versionName"); }
    std::optional<std::string> getBuildVersion() const { return textAt(values_, "buildVersion"); }
    const nlohmann::json& getJson() const { return values_; }

private:
    void initializationValues();
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace quorvel
