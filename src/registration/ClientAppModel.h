#pragma once
// The backend's answer to GET "client-app": the client application a mobile key belongs to,
// {"id": text, "bundleId": text}. An answer without "bundleId" reads as the empty text.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/QVModelValidator.h"

namespace quorvel {

class ClientAppModel : public QVModelValidator {
public:
    enum class Field { id, bundleId };
    friend constexpr const char* rawValue(Field field) {
        return field == Field::id ? "id" : "bundleId";
    }
    static const Model<Field>& model();

    /// The two keys of the answer copied unchanged; "bundleId" is the empty text when absent.
    explicit ClientAppModel(const nlohmann::json& json);

    /// The defaults: "bundleId" the empty text, no "id".
    void initializationValues();

    std::optional<std::string> getId() const { return textAt(values_, "id"); }
    std::optional<std::string> getBundleId() const { return textAt(values_, "bundleId"); }

private:
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace quorvel
