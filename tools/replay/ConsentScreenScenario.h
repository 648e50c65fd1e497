#pragma once
// The replay's consent-screen scenario: instead of granting consent directly, the host shows the
// framework's consent screen at the first launch and the simulated user answers it (accept, or
// open the switches page, turn switches on and save); the report then shows what the screen
// answered and the consents and analytics that reached the backend.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
/// or null when the screen never answered}. `journal` hears it as it stands when the completion
/// comes (before the completion returns) and once the taps are made.
nlohmann::json answerConsentScreen(Quorvel& quorvel, const std::string& answerText,
                                   const std::function<void(const nlohmann::json&)>& journal = {});

/// How many times the completions of the screens this process showed were called.
std::uint64_t consentCompletionsHeard();

/// What reached the backend: the analytics records ({"entryPointId", "views": [{"id",
/// "actions"}]}) and the consents the positions carried ({"customizationAndAdTargeting",
/// "analysis"} with how many positions carried each combination).
nlohmann::json consentsAtBackend(const emulator::BackendContract& contract);

/// What the screen answered in a replay that used it: the section of the launch that showed it
/// (the first whose result holds one: a launch killed outright before the screen showed leaves
/// it to the next, and one killed after keeps it in its journal), or, when no launch kept one
/// (killed outright between its start and the screen), `answerText` as the host gave it: not
/// shown, no taps, the consents the answer grants.
nlohmann::json consentScreenAnswered(const std::vector<nlohmann::json>& launches,
                                     const std::string& answerText);

/// The report's "consentScreen" section: consentScreenAnswered() and what reached the backend.
nlohmann::json consentScreenReport(const std::vector<nlohmann::json>& launches,
                                   const std::string& answerText,
                                   const std::optional<nlohmann::json>& backend);

/// The summary's lines of that section ("" for null).
std::string consentScreenSummary(const nlohmann::json& section);

}  // namespace quorvel::replay
