/*
 * Runs the consent-screen scenario and reports on it. It reads the simulated user's answer text,
 * shows the framework's consent screen over a host window, and taps the screen's views one by one.
 * A shared JSON result is written by two paths: the tap loop, and the completion closure, which
 * can fire in the middle of a tap. The optional journal gets a snapshot from inside the completion
 * and another once all taps are done. A process-wide counter records every completion call.
 * consentsAtBackend reduces the emulated backend's analytics and the consents carried by
 * positions, and consentScreenReport joins that with the screen section a launch kept, or with
 * what the answer text grants.
 */
#include "ConsentScreenScenario.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "backend-emulator/BackendContract.h"
#include "facade/Quorvel.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/Views.h"

namespace quorvel::replay {

using nlohmann::json;

// Only three shapes are accepted. "accept" sets only accept. "save" leaves every flag false, which
// is a decline. "save:" must be followed by a comma list of switch names. For example,
// "save:analysis,customization" becomes "analysis,customization," and yields both switches on,
// with accept still false.
std::optional<ConsentScreenAnswer> parseConsentScreenAnswer(const std::string& text) {
    ConsentScreenAnswer answer;
    if (text == "accept") {
        answer.accept = true;
        return answer;
    }
    if (text == "save") {
        return answer;
    }
    const std::string prefix = "save:";
    // rfind with position 0 is a starts-with test. The size check rejects a bare "save:" that
    // names no switch.
    if (text.rfind(prefix, 0) != 0 || text.size() == prefix.size()) {
        return std::nullopt;
    }
    // The trailing comma makes the last name end at a comma like every other, so the loop only
    // ever looks for the next comma.
    std::string rest = text.substr(prefix.size()) + ",";
    for (std::size_t at = 0, comma; (comma = rest.find(',', at)) != std::string::npos;
         at = comma + 1) {
        const std::string name = rest.substr(at, comma - at);
        // Each switch may be named once. A repeat ("save:analysis,analysis"), an empty name
        // ("save:analysis," or "save:,x") or any other word rejects the whole answer.
        if (name == "customization" && !answer.customization) {
            answer.customization = true;
        } else if (name == "analysis" && !answer.analysis) {
            answer.analysis = true;
        } else {
            return std::nullopt;
        }
    }
    return answer;
}

namespace {

// A function-local static, so every screen shown in this process adds to one count, and the count
// lives as long as the process.
std::uint64_t& completionsHeard() {
    static std::uint64_t heard = 0;
    return heard;
}

}  // namespace

std::uint64_t consentCompletionsHeard() {
    return completionsHeard();
}

json answerConsentScreen(Quorvel& quorvel, const std::string& answerText,
                         const std::function<void(const json&)>& journal) {
    // An answer that cannot be parsed returns the untouched result (not shown, no taps, null
    // completion) without showing the screen or creating a window.
    auto answer = parseConsentScreenAnswer(answerText);
    // What happened so far, shared with the completion, which may come while a tap is made.
    auto result = std::make_shared<json>(json{{"answer", answerText},
                                              {"shown", false},
                                              {"taps", json::array()},
                                              {"completion", nullptr}});
    if (!answer) {
        return *result;
    }
    auto& ui = platform::UserInterface::shared();
    // The host's own screen, for the framework's screen to go over.
    static std::shared_ptr<platform::Window> window;
    // A window is made only when the host has none that is key. It is kept in the function-static
    // window, so it stays alive after this call returns, and a later call finds it as the key
    // window and leaves it alone.
    if (!ui.keyWindow()) {
        window = std::make_shared<platform::Window>(platform::Screen::mainBounds());
        window->setRootViewController(std::make_shared<platform::ViewController>());
        window->makeKeyAndVisible();
    }
    // The view being tapped when the completion comes: that tap answered the screen.
    auto tapping = std::make_shared<std::string>();
    // The closure holds the result and the tapping name through shared pointers, so it can write
    // to them whenever the framework calls it, even in the middle of a tap.
    quorvel.showPrivacyPolicyAndSetWithCompletion(
        [result, tapping, journal](std::shared_ptr<ConsentsMap> map) {
            // This counts every call, even one whose map is null. A null map leaves "completion"
            // null.
            ++completionsHeard();
            if (map) {
                (*result)["completion"] = {{"customization", map->get(ConsentItem::customization)},
                                           {"analysis", map->get(ConsentItem::analisys)}};
            }
            // Kept before the completion returns: a process killed right after it still has
            // the user's answer.
            if (journal) {
                json now = *result;
                // When the completion fires inside a tap, that tap has not yet been pushed into
                // result. The snapshot adds it as done, so the journal shows which view answered
                // the screen.
                if (!tapping->empty()) {
                    now["taps"].push_back({{"view", *tapping}, {"done", true}});
                }
                journal(now);
            }
        });
    // Shown: the screen is the one the user sees, not merely built.
    const auto top = ui.topViewController();
    (*result)["shown"] = top != nullptr && top->traceName() == "ConsentsViewController";
    // Accept is a single tap on acceptButton. Any save opens the switches page first, toggles each
    // named switch, then taps saveButton. For example, "save:customization" gives moreInfoButton,
    // customizationSwitch, saveButton.
    std::vector<std::string> steps;
    if (answer->accept) {
        steps = {"acceptButton"};
    } else {
        steps.push_back("moreInfoButton");
        if (answer->customization) {
            steps.push_back("customizationSwitch");
        }
        if (answer->analysis) {
            steps.push_back("analisysSwitch");
        }
        steps.push_back("saveButton");
    }
    // The view name is set before the step and cleared after it, so only a completion fired during
    // this step sees its name. Views whose names contain "Switch" are toggled; the others are
    // tapped.
    for (const auto& step : steps) {
        *tapping = step;
        const bool done =
            step.find("Switch") != std::string::npos ? ui.toggle(step) : ui.tapView(step);
        tapping->clear();
        json tap = {{"view", step}, {"done", done}};
        // The refusal reason is recorded only for steps the interface did not carry out.
        if (!done) {
            tap["refused"] = ui.lastRefusal();
        }
        (*result)["taps"].push_back(std::move(tap));
    }
    // The second journal call sees the finished taps list. The first, from inside the completion,
    // may have seen it partly filled.
    if (journal) {
        journal(*result);
    }
    return *result;
}

// Each received item may wrap its record under "record" or be the record itself. A missing view,
// action or entry-point id is written as -1. "closed" only tells whether the record has an
// endedAt.
json consentsAtBackend(const emulator::BackendContract& contract) {
    json analytics = json::array();
    for (const auto& received : contract.consentAnalytics()) {
        const json& record = received.contains("record") ? received.at("record") : received;
        json views = json::array();
        for (const auto& view : record.value("views", json::array())) {
            json actions = json::array();
            for (const auto& action : view.value("actions", json::array())) {
                actions.push_back(action.value("id", json(-1)));
            }
            views.push_back({{"id", view.value("id", json(-1))}, {"actions", actions}});
        }
        analytics.push_back({{"entryPointId", record.value("entryPointId", json(-1))},
                             {"views", views},
                             {"closed", record.contains("endedAt")}});
    }
    // Positions are grouped by the dumped text of their consentsMap. A position without one counts
    // under the text "null". The std::map orders the groups by that text, and the second callback
    // ignores the other kind of item.
    std::map<std::string, std::size_t> carried;
    for (const auto& id : contract.deviceIds()) {
        contract.forEachItem(
            id,
            [&carried](const json& position) {
                carried[position.value("consentsMap", json(nullptr)).dump()]++;
            },
            [](const json&) {});
    }
    json positions = json::array();
    for (const auto& [consents, count] : carried) {
        // The key text is parsed back so the section holds the consents as JSON, not as a string.
        positions.push_back({{"consentsMap", json::parse(consents)}, {"positions", count}});
    }
    return {{"analytics", analytics}, {"positionConsents", positions}};
}

// The first launch whose result holds a consentScreen section wins, as it was kept. Otherwise a
// section is built from the answer text. Accept grants both consents; "save:analysis" grants
// analysis and refuses customization; text that cannot be parsed leaves completion null.
json consentScreenAnswered(const std::vector<json>& launches, const std::string& answerText) {
    for (const auto& launch : launches) {
        if (launch.is_object() && launch.contains("consentScreen")) {
            return launch.at("consentScreen");
        }
    }
    json section = {{"answer", answerText},
                    {"shown", false},
                    {"taps", json::array()},
                    {"completion", nullptr},
                    {"completions", 0}};
    if (auto answer = parseConsentScreenAnswer(answerText)) {
        section["completion"] = {{"customization", answer->accept || answer->customization},
                                 {"analysis", answer->accept || answer->analysis}};
    }
    return section;
}

json consentScreenReport(const std::vector<json>& launches, const std::string& answerText,
                         const std::optional<json>& backend) {
    json section = consentScreenAnswered(launches, answerText);
    // atBackend is null when there is no backend result or it has no "consents" entry.
    section["atBackend"] =
        backend && backend->contains("consents") ? backend->at("consents") : json(nullptr);
    return section;
}

// A non-object section, such as the null used when the scenario did not run, gives an empty
// summary.
std::string consentScreenSummary(const json& section) {
    if (!section.is_object()) {
        return "";
    }
    std::string s = "Consent screen: answered \"" + section.value("answer", "") + "\", ";
    const json& completion = section["completion"];
    if (completion.is_object()) {
        s += std::string("customization ") +
             (completion.value("customization", false) ? "granted" : "refused") + ", analysis " +
             (completion.value("analysis", false) ? "granted" : "refused");
    } else {
        s += "the screen did not answer";
    }
    s += "\n";
    const json& atBackend = section["atBackend"];
    if (atBackend.is_object()) {
        // Positions are summed over every consents combination, including the group that carried
        // no consentsMap.
        std::size_t carrying = 0;
        for (const auto& p : atBackend["positionConsents"]) {
            carrying += p.value("positions", std::size_t{0});
        }
        s += "Consent analytics at the backend: " + std::to_string(atBackend["analytics"].size()) +
             " record(s); positions with consents: " + std::to_string(carrying) + "\n";
    }
    return s;
}

}  // namespace quorvel::replay
