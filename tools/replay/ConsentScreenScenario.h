#pragma once
// The replay's consent-screen scenario: instead of granting consent directly, the host shows the
// framework's consent screen at the first launch and the simulated user answers it (accept, or
// open the switches page, turn switches on and save); the report then shows what the screen
// answered and the consents and analytics that reached the backend.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel {
class Quorvel;
namespace emulator {
class BackendContract;
}
}  // namespace quorvel

namespace quorvel::replay {

/// How the user answers the screen.
struct ConsentScreenAnswer {
    bool accept = false;
    bool customization = false;
    bool analysis = false;
};

/// "accept", or "save" followed by the switches to turn on: "save" (nothing: the user declines),
/// "save:customization", "save:analysis", "save:customization,analysis". Nothing otherwise.
std::optional<ConsentScreenAnswer> parseConsentScreenAnswer(const std::string& text);

/// Shows the screen through the facade over the host's window and answers it as `answerText`
/// says. What happened: {"answer", "shown", "taps", "completion": {"customization", "analysis"}
/// or null when the screen never answered}.
nlohmann::json answerConsentScreen(Quorvel& quorvel, const std::string& answerText);

/// How many times the completions of the screens this process showed were called.
std::uint64_t consentCompletionsHeard();

/// What reached the backend: the analytics records ({"entryPointId", "views": [{"id",
/// "actions"}]}) and the consents the positions carried ({"customizationAndAdTargeting",
/// "analysis"} with how many positions carried each combination).
nlohmann::json consentsAtBackend(const emulator::BackendContract& contract);

/// The report's "consentScreen" section: the first launch's answer and what reached the backend;
/// null when the replay did not use the screen.
nlohmann::json consentScreenReport(const nlohmann::json& firstLaunch,
                                   const std::optional<nlohmann::json>& backend);

/// The summary's lines of that section ("" for null).
std::string consentScreenSummary(const nlohmann::json& section);

}  // namespace quorvel::replay
