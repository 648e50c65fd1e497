#pragma once
// Texts for log lines that must never carry a credential value: request headers are shown by
// name only, and in a JSON reply or stored token the value of a credential member is left out,
// only its key being written.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel {

/// JSON text of `value` in which every member named "access_token", "refresh_token", "secret" or
/// "client_secret", at any depth, is written as its key alone: {"access_token","expires_in":3600}.
std::string textWithoutCredentials(const nlohmann::json& value);

/// The header names, never their values: ["Authorization", "X-Quorvel-Platform"].
std::string headerNamesForLog(const std::map<std::string, std::string>& headers);

}  // namespace quorvel
