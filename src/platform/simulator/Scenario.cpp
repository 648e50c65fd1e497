#include "platform/simulator/Scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>

#include "platform/app/Application.h"
#include "platform/files/Files.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Utf8.h"

namespace quorvel::platform {

std::optional<double> checkedOffset(double seconds, std::string* why) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kLongestOffsetSeconds) {
        if (why != nullptr) {
            *why = "expected seconds from 0 to " +
                   std::to_string(static_cast<long long>(kLongestOffsetSeconds));
        }
        return std::nullopt;
    }
    return seconds;
}

std::optional<double> parseTimeOffset(const std::string& text, std::string* why) {
    const std::string expected =
        "expected seconds, M:SS or H:MM:SS, not \"" + shownExcerpt(text) + "\"";
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == ':') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    if (parts.size() > 3) {
        if (why != nullptr) {
            *why = expected;
        }
        return std::nullopt;
    }
    double total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        bool digits = !part.empty() && part != "." &&
                      part.find_first_not_of("0123456789.") == std::string::npos &&
                      std::count(part.begin(), part.end(), '.') <= 1 && part.size() <= 20;
        // Only the last part may have a fraction; minutes and seconds after a colon stay below 60.
        if (!digits || (i + 1 < parts.size() && part.find('.') != std::string::npos)) {
            if (why != nullptr) {
                *why = expected;
            }
            return std::nullopt;
        }
        double value = std::strtod(part.c_str(), nullptr);
        if (i > 0 && value >= 60.0) {
            if (why != nullptr) {
                *why = "minutes and seconds must be below 60 in \"" + shownExcerpt(text) + "\"";
            }
            return std::nullopt;
        }
        total = total * 60.0 + value;
    }
    return checkedOffset(total, why);
}

namespace {

using nlohmann::json;

struct DoubleKnob {
    const char* name;
    double SimulatorSettings::*member;
};
struct BoolKnob {
    const char* name;
    bool SimulatorSettings::*member;
};
struct MotionDoubleKnob {
    const char* name;
    double MotionModelSettings::*member;
};

const DoubleKnob kDoubleKnobs[] = {
    {"eventWakeWindow", &SimulatorSettings::eventWakeWindow},
    {"backgroundFetchOsMinimum", &SimulatorSettings::backgroundFetchOsMinimum},
    {"backgroundFetchOsSpread", &SimulatorSettings::backgroundFetchOsSpread},
    {"backgroundFetchWindow", &SimulatorSettings::backgroundFetchWindow},
    {"cellTimeToFix", &SimulatorSettings::cellTimeToFix},
    {"wifiTimeToFix", &SimulatorSettings::wifiTimeToFix},
    {"gpsTimeToFix", &SimulatorSettings::gpsTimeToFix},
    {"markedImprovementRatio", &SimulatorSettings::markedImprovementRatio},
    {"autoPauseAfterFitness", &SimulatorSettings::autoPauseAfterFitness},
    {"autoPauseAfterOther", &SimulatorSettings::autoPauseAfterOther},
    {"autoPauseRadius", &SimulatorSettings::autoPauseRadius},
    {"locationUnknownAfter", &SimulatorSettings::locationUnknownAfter},
    {"gpsNoiseSigma", &SimulatorSettings::gpsNoiseSigma},
    {"gpsNoiseTau", &SimulatorSettings::gpsNoiseTau},
    {"gpsAccuracyMean", &SimulatorSettings::gpsAccuracyMean},
    {"gpsAccuracySigma", &SimulatorSettings::gpsAccuracySigma},
    {"gpsAccuracyTau", &SimulatorSettings::gpsAccuracyTau},
    {"gpsAccuracyMin", &SimulatorSettings::gpsAccuracyMin},
    {"gpsAccuracyMax", &SimulatorSettings::gpsAccuracyMax},
    {"wifiAccuracy", &SimulatorSettings::wifiAccuracy},
    {"wifiNoiseSigma", &SimulatorSettings::wifiNoiseSigma},
    {"wifiNoiseTau", &SimulatorSettings::wifiNoiseTau},
    {"cellAccuracyMean", &SimulatorSettings::cellAccuracyMean},
    {"cellAccuracySigma", &SimulatorSettings::cellAccuracySigma},
    {"cellAccuracyTau", &SimulatorSettings::cellAccuracyTau},
    {"cellAccuracyMin", &SimulatorSettings::cellAccuracyMin},
    {"cellAccuracyMax", &SimulatorSettings::cellAccuracyMax},
    {"cellNoiseSigma", &SimulatorSettings::cellNoiseSigma},
    {"cellNoiseTau", &SimulatorSettings::cellNoiseTau},
    {"slcMinDistance", &SimulatorSettings::slcMinDistance},
    {"slcMinInterval", &SimulatorSettings::slcMinInterval},
    {"slcInitialDelay", &SimulatorSettings::slcInitialDelay},
    {"slcSpuriousPerHour", &SimulatorSettings::slcSpuriousPerHour},
    {"maximumRegionMonitoringDistance", &SimulatorSettings::maximumRegionMonitoringDistance},
    {"regionMinimumRadius", &SimulatorSettings::regionMinimumRadius},
    {"regionHysteresis", &SimulatorSettings::regionHysteresis},
    {"regionDwell", &SimulatorSettings::regionDwell},
    {"regionLatencyMin", &SimulatorSettings::regionLatencyMin},
    {"regionLatencyMax", &SimulatorSettings::regionLatencyMax},
    {"regionFixLeadMin", &SimulatorSettings::regionFixLeadMin},
    {"regionFixLeadMax", &SimulatorSettings::regionFixLeadMax},
    {"promptDelay", &SimulatorSettings::promptDelay},
    {"motionFirstUpdateDelay", &SimulatorSettings::motionFirstUpdateDelay},
    {"motionQueryLatency", &SimulatorSettings::motionQueryLatency},
};

const BoolKnob kBoolKnobs[] = {
    {"suspensionModel", &SimulatorSettings::suspensionModel},
    {"environmentFromRecordedAccuracy", &SimulatorSettings::environmentFromRecordedAccuracy},
    {"indoorsAtStays", &SimulatorSettings::indoorsAtStays},
    {"deliverCachedFixOnStart", &SimulatorSettings::deliverCachedFixOnStart},
    {"slcRedeliverOnRestart", &SimulatorSettings::slcRedeliverOnRestart},
    {"regionEventsToAllManagers", &SimulatorSettings::regionEventsToAllManagers},
    {"promptMakesAppInactive", &SimulatorSettings::promptMakesAppInactive},
    {"motionFirstUpdateNil", &SimulatorSettings::motionFirstUpdateNil},
    {"motionQueryIncludesInProgress", &SimulatorSettings::motionQueryIncludesInProgress},
};

const MotionDoubleKnob kMotionKnobs[] = {
    {"stationaryBelow", &MotionModelSettings::stationaryBelow},
    {"walkingBelow", &MotionModelSettings::walkingBelow},
    {"runningBelow", &MotionModelSettings::runningBelow},
    {"cyclingBelow", &MotionModelSettings::cyclingBelow},
    {"speedWindow", &MotionModelSettings::speedWindow},
    {"stationaryLatencyMin", &MotionModelSettings::stationaryLatencyMin},
    {"stationaryLatencyMax", &MotionModelSettings::stationaryLatencyMax},
    {"walkingLatencyMin", &MotionModelSettings::walkingLatencyMin},
    {"walkingLatencyMax", &MotionModelSettings::walkingLatencyMax},
    {"runningLatencyMin", &MotionModelSettings::runningLatencyMin},
    {"runningLatencyMax", &MotionModelSettings::runningLatencyMax},
    {"cyclingLatencyMin", &MotionModelSettings::cyclingLatencyMin},
    {"cyclingLatencyMax", &MotionModelSettings::cyclingLatencyMax},
    {"automotiveLatencyMin", &MotionModelSettings::automotiveLatencyMin},
    {"automotiveLatencyMax", &MotionModelSettings::automotiveLatencyMax},
    {"automotiveStopMax", &MotionModelSettings::automotiveStopMax},
};

// Parsing helpers: each answers false with `error` naming the key.
// Largest magnitude of any number or offset: 1e9 (seconds: over 30 years) keeps every setting and
// time far from the limits of the integer clock.
constexpr double kMaxMagnitude = 1e9;

struct Checker {
    std::string* error;
    bool fail(const std::string& key, const std::string& what) {
        if (error != nullptr) {
            *error = "scenario: \"" + shownText(key) + "\": " + what;
        }
        return false;
    }
    bool number(const json& v, const std::string& key, double& out) {
        if (!v.is_number()) {
            return fail(key, "expected a number");
        }
        out = v.get<double>();
        if (!std::isfinite(out) || std::fabs(out) > kMaxMagnitude) {
            return fail(key, "expected a finite number of at most 1e9");
        }
        return true;
    }
    bool boolean(const json& v, const std::string& key, bool& out) {
        if (!v.is_boolean()) {
            return fail(key, "expected true or false");
        }
        out = v.get<bool>();
        return true;
    }
    bool text(const json& v, const std::string& key, std::string& out) {
        if (!v.is_string()) {
            return fail(key, "expected a text");
        }
        out = v.get<std::string>();
        return true;
    }
    bool authorization(const json& v, const std::string& key, AuthorizationStatus& out) {
        std::optional<AuthorizationStatus> s;
        if (v.is_number_integer()) {
            const auto raw = v.get<std::int64_t>();
            if (raw >= 0 && raw <= static_cast<int>(AuthorizationStatus::AuthorizedWhenInUse)) {
                s = static_cast<AuthorizationStatus>(raw);
            }
        } else if (v.is_string()) {
            s = authorizationStatusFromString(v.get<std::string>());
        }
        if (!s) {
            return fail(key, "expected an authorisation status");
        }
        out = *s;
        return true;
    }
    bool motionAuthorization(const json& v, const std::string& key,
                             MotionAuthorizationStatus& out) {
        std::optional<MotionAuthorizationStatus> s;
        if (v.is_string()) {
            s = motionAuthorizationStatusFromString(v.get<std::string>());
        }
        if (!s) {
            return fail(key, "expected notDetermined, restricted, denied or authorized");
        }
        out = *s;
        return true;
    }
    bool appState(const json& v, const std::string& key, ApplicationState& out) {
        std::string s;
        if (!text(v, key, s)) {
            return false;
        }
        if (s == "active") {
            out = ApplicationState::Active;
        } else if (s == "inactive") {
            out = ApplicationState::Inactive;
        } else if (s == "background") {
            out = ApplicationState::Background;
        } else {
            return fail(key, "expected active, inactive or background");
        }
        return true;
    }
    bool environment(const json& v, const std::string& key, Environment& out) {
        std::string s;
        if (!text(v, key, s)) {
            return false;
        }
        std::string why;
        auto env = Environment::parse(s, &why);
        if (!env) {
            return fail(key, why);
        }
        out = *env;
        return true;
    }
    /// Seconds: a number >= 0, or "SS", "M:SS", "H:MM:SS".
    bool offset(const json& v, const std::string& key, double& out) {
        std::string why;
        std::optional<double> seconds;
        if (v.is_number()) {
            seconds = checkedOffset(v.get<double>(), &why);
        } else if (v.is_string()) {
            seconds = parseTimeOffset(v.get<std::string>(), &why);
        } else {
            why = "expected seconds or \"H:MM:SS\"";
        }
        if (!seconds) {
            return fail(key, why);
        }
        out = *seconds;
        return true;
    }
    bool battery(const json& v, const std::string& key, std::optional<float>& level,
                 std::optional<BatteryState>& state) {
        if (!v.is_object()) {
            return fail(key, "expected {\"level\", \"state\"}");
        }
        for (const auto& [k, item] : v.items()) {
            if (k == "level") {
                double l = 0;
                if (!number(item, key + ".level", l) || l < -1.0 || l > 1.0) {
                    return fail(key + ".level", "expected -1 or 0..1");
                }
                level = static_cast<float>(l);
            } else if (k == "state") {
                std::string s;
                if (!text(item, key + ".state", s)) {
                    return false;
                }
                if (s == "unknown") {
                    state = BatteryState::Unknown;
                } else if (s == "unplugged") {
                    state = BatteryState::Unplugged;
                } else if (s == "charging") {
                    state = BatteryState::Charging;
                } else if (s == "full") {
                    state = BatteryState::Full;
                } else {
                    return fail(key + ".state", "expected unknown, unplugged, charging or full");
                }
            } else {
                return fail(key + "." + k, "unknown key");
            }
        }
        return true;
    }
};

std::function<void(DeviceSimulator&)> batteryAction(std::optional<float> level,
                                                    std::optional<BatteryState> state) {
    return [level, state](DeviceSimulator& sim) {
        auto& device = Application::shared().device();
        sim.setBattery(level.value_or(device.batteryLevel), state.value_or(device.batteryState));
    };
}

std::optional<LocationError> failureFrom(const json& v) {
    if (v.is_number_integer()) {
        const auto raw = v.get<std::int64_t>();
        if (raw < 0 || raw > static_cast<int>(LocationErrorCode::RegionMonitoringResponseDelayed)) {
            return std::nullopt;
        }
        return makeLocationError(static_cast<LocationErrorCode>(raw));
    }
    if (!v.is_string()) {
        return std::nullopt;
    }
    std::string s = v.get<std::string>();
    if (s == "locationUnknown") {
        return makeLocationError(LocationErrorCode::LocationUnknown);
    }
    if (s == "denied") {
        return makeLocationError(LocationErrorCode::Denied);
    }
    if (s == "network") {
        return makeLocationError(LocationErrorCode::Network);
    }
    return std::nullopt;
}

bool fixValue(const json& v, double& out) {
    if (v.is_number()) {
        out = v.get<double>();
        return true;
    }
    if (v.is_string() && v.get<std::string>() == "NaN") {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return false;
}

}  // namespace

std::optional<Scenario> Scenario::parse(const std::string& text, std::string* error,
                                        const std::string& baseDirectory) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        if (error != nullptr) {
            *error = "scenario: not JSON: " + shownText(e.what());
        }
        return std::nullopt;
    }
    Checker c{error};
    if (!doc.is_object()) {
        c.fail("(top)", "expected a JSON object");
        return std::nullopt;
    }
    Scenario sc;
    for (const auto& [key, v] : doc.items()) {
        if (key == "seed") {
            if (!v.is_number_unsigned()) {
                c.fail(key, "expected a whole number of 0 or more");
                return std::nullopt;
            }
            std::uint64_t seed = v.get<std::uint64_t>();
            sc.settings_.push_back([seed](SimulatorSettings& s) { s.seed = seed; });
        } else if (key == "track") {
            std::string path;
            if (!c.text(v, key, path)) {
                return std::nullopt;
            }
            if (!baseDirectory.empty() && !path.empty() && path[0] != '/') {
                path = baseDirectory + "/" + path;
            }
            sc.trackPath_ = path;
        } else if (key == "geofences" || key == "hostEndpoint" || key == "backend" ||
                   key == "hardKills" || key == "killWindows" || key == "storeDamage" ||
                   key == "storeLock" || key == "storeFault") {
            // Read by the host application that plays the scenario, not by the device.
        } else if (key == "authorization") {
            AuthorizationStatus s{};
            if (!c.authorization(v, key, s)) {
                return std::nullopt;
            }
            sc.settings_.push_back([s](SimulatorSettings& st) { st.authorization = s; });
        } else if (key == "locationServicesEnabled" || key == "backgroundLocationMode") {
            bool b = false;
            if (!c.boolean(v, key, b)) {
                return std::nullopt;
            }
            if (key == "locationServicesEnabled") {
                sc.settings_.push_back(
                    [b](SimulatorSettings& st) { st.locationServicesEnabled = b; });
            } else {
                sc.settings_.push_back(
                    [b](SimulatorSettings& st) { st.backgroundLocationModeDeclared = b; });
            }
        } else if (key == "appState") {
            ApplicationState s{};
            if (!c.appState(v, key, s)) {
                return std::nullopt;
            }
            sc.initial_.push_back(
                [s](DeviceSimulator&) { Application::shared().setStateSilently(s); });
        } else if (key == "battery") {
            std::optional<float> level;
            std::optional<BatteryState> state;
            if (!c.battery(v, key, level, state)) {
                return std::nullopt;
            }
            sc.initial_.push_back(batteryAction(level, state));
        } else if (key == "environment") {
            Environment env;
            if (!c.environment(v, key, env)) {
                return std::nullopt;
            }
            sc.settings_.push_back([env](SimulatorSettings& st) { st.defaultEnvironment = env; });
        } else if (key == "prompts") {
            if (!v.is_object()) {
                c.fail(key, "expected an object");
                return std::nullopt;
            }
            for (const auto& [k, item] : v.items()) {
                std::string name = key + "." + k;
                if (k == "location") {
                    AuthorizationStatus s{};
                    if (!c.authorization(item, name, s)) {
                        return std::nullopt;
                    }
                    sc.settings_.push_back(
                        [s](SimulatorSettings& st) { st.locationPromptAnswer = s; });
                } else if (k == "motion") {
                    MotionAuthorizationStatus s{};
                    if (!c.motionAuthorization(item, name, s)) {
                        return std::nullopt;
                    }
                    sc.settings_.push_back(
                        [s](SimulatorSettings& st) { st.motionPromptAnswer = s; });
                } else if (k == "delay") {
                    double d = 0;
                    if (!c.offset(item, name, d)) {
                        return std::nullopt;
                    }
                    sc.settings_.push_back([d](SimulatorSettings& st) { st.promptDelay = d; });
                } else {
                    c.fail(name, "unknown key");
                    return std::nullopt;
                }
            }
        } else if (key == "motion") {
            if (!v.is_object()) {
                c.fail(key, "expected an object");
                return std::nullopt;
            }
            for (const auto& [k, item] : v.items()) {
                std::string name = key + "." + k;
                if (k == "available") {
                    bool b = false;
                    if (!c.boolean(item, name, b)) {
                        return std::nullopt;
                    }
                    sc.settings_.push_back([b](SimulatorSettings& st) { st.motionAvailable = b; });
                } else if (k == "authorization") {
                    MotionAuthorizationStatus s{};
                    if (!c.motionAuthorization(item, name, s)) {
                        return std::nullopt;
                    }
                    sc.settings_.push_back(
                        [s](SimulatorSettings& st) { st.motionAuthorization = s; });
                } else {
                    c.fail(name, "unknown key");
                    return std::nullopt;
                }
            }
        } else if (key == "backgroundFetch") {
            // When the OS wakes the app for a background fetch: every "interval", or at the
            // times of "at"; without the key, as the OS chooses.
            if (!v.is_object() || v.size() != 1 || (!v.contains("interval") && !v.contains("at"))) {
                c.fail(key, "expected {\"interval\": seconds} or {\"at\": [times]}");
                return std::nullopt;
            }
            if (v.contains("interval")) {
                double interval = 0;
                if (!c.offset(v["interval"], key + ".interval", interval)) {
                    return std::nullopt;
                }
                if (interval <= 0 || interval > kMaxMagnitude) {
                    c.fail(key + ".interval", "expected more than 0 and at most 1e9 seconds");
                    return std::nullopt;
                }
                sc.settings_.push_back([interval](SimulatorSettings& st) {
                    st.backgroundFetchInterval = interval;
                    st.backgroundFetchTimes.clear();
                });
            } else {
                const json& at = v["at"];
                if (!at.is_array()) {
                    c.fail(key + ".at", "expected a list of times");
                    return std::nullopt;
                }
                std::vector<double> times;
                for (std::size_t i = 0; i < at.size(); ++i) {
                    double t = 0;
                    if (!c.offset(at[i], key + ".at[" + std::to_string(i) + "]", t)) {
                        return std::nullopt;
                    }
                    times.push_back(t);
                }
                sc.settings_.push_back([times](SimulatorSettings& st) {
                    st.backgroundFetchInterval = 0;
                    st.backgroundFetchTimes = times;
                });
            }
        } else if (key == "settings") {
            if (!v.is_object()) {
                c.fail(key, "expected an object");
                return std::nullopt;
            }
            for (const auto& [k, item] : v.items()) {
                std::string name = key + "." + k;
                bool known = false;
                for (const auto& knob : kDoubleKnobs) {
                    if (k == knob.name) {
                        double d = 0;
                        if (!c.number(item, name, d)) {
                            return std::nullopt;
                        }
                        auto member = knob.member;
                        sc.settings_.push_back(
                            [member, d](SimulatorSettings& st) { st.*member = d; });
                        known = true;
                    }
                }
                for (const auto& knob : kBoolKnobs) {
                    if (k == knob.name) {
                        bool b = false;
                        if (!c.boolean(item, name, b)) {
                            return std::nullopt;
                        }
                        auto member = knob.member;
                        sc.settings_.push_back(
                            [member, b](SimulatorSettings& st) { st.*member = b; });
                        known = true;
                    }
                }
                if (k == "regionLimit") {
                    if (!item.is_number_integer() || item.get<long long>() < 0 ||
                        item.get<long long>() > 100000) {
                        c.fail(name, "expected a whole number of 0 or more");
                        return std::nullopt;
                    }
                    int limit = item.get<int>();
                    sc.settings_.push_back(
                        [limit](SimulatorSettings& st) { st.regionLimit = limit; });
                    known = true;
                } else if (k == "motion") {
                    if (!item.is_object()) {
                        c.fail(name, "expected an object");
                        return std::nullopt;
                    }
                    for (const auto& [mk, mv] : item.items()) {
                        bool found = false;
                        for (const auto& knob : kMotionKnobs) {
                            if (mk == knob.name) {
                                double d = 0;
                                if (!c.number(mv, name + "." + mk, d)) {
                                    return std::nullopt;
                                }
                                auto member = knob.member;
                                sc.settings_.push_back(
                                    [member, d](SimulatorSettings& st) { st.motion.*member = d; });
                                found = true;
                            }
                        }
                        if (!found) {
                            c.fail(name + "." + mk, "unknown setting");
                            return std::nullopt;
                        }
                    }
                    known = true;
                }
                if (!known) {
                    c.fail(name, "unknown setting");
                    return std::nullopt;
                }
            }
        } else if (key == "events") {
            if (!v.is_array()) {
                c.fail(key, "expected an array");
                return std::nullopt;
            }
            for (std::size_t i = 0; i < v.size(); ++i) {
                const json& ev = v[i];
                std::string base = "events[" + std::to_string(i) + "]";
                if (!ev.is_object() || !ev.contains("at")) {
                    c.fail(base, "expected an object with \"at\"");
                    return std::nullopt;
                }
                Event event;
                if (!c.offset(ev["at"], base + ".at", event.at)) {
                    return std::nullopt;
                }
                std::optional<double> until;
                if (ev.contains("until")) {
                    double u = 0;
                    if (!c.offset(ev["until"], base + ".until", u)) {
                        return std::nullopt;
                    }
                    if (u < event.at) {
                        c.fail(base + ".until", "ends before \"at\"");
                        return std::nullopt;
                    }
                    until = u;
                }
                int actions = 0;
                for (const auto& [k, item] : ev.items()) {
                    if (k == "at" || k == "until") {
                        continue;
                    }
                    ++actions;
                    std::string name = base + "." + k;
                    event.text = k + " " + item.dump();
                    if (k == "appState") {
                        ApplicationState s{};
                        if (!c.appState(item, name, s)) {
                            return std::nullopt;
                        }
                        event.action = [s](DeviceSimulator& sim) {
                            if (!sim.processRunning()) {
                                if (s != ApplicationState::Background) {
                                    sim.launch();
                                    Application::shared().transitionTo(s);
                                }
                                return;
                            }
                            Application::shared().transitionTo(s);
                        };
                    } else if (k == "authorization") {
                        AuthorizationStatus s{};
                        if (!c.authorization(item, name, s)) {
                            return std::nullopt;
                        }
                        event.action = [s](DeviceSimulator& sim) { sim.setAuthorizationStatus(s); };
                    } else if (k == "locationPromptAnswer") {
                        AuthorizationStatus s{};
                        if (!c.authorization(item, name, s)) {
                            return std::nullopt;
                        }
                        event.action = [s](DeviceSimulator& sim) { sim.answerLocationPrompt(s); };
                    } else if (k == "motionPromptAnswer") {
                        MotionAuthorizationStatus s{};
                        if (!c.motionAuthorization(item, name, s)) {
                            return std::nullopt;
                        }
                        event.action = [s](DeviceSimulator& sim) { sim.answerMotionPrompt(s); };
                    } else if (k == "locationServicesEnabled" || k == "motionAvailable" ||
                               k == "kill" || k == "launch") {
                        bool b = false;
                        if (!c.boolean(item, name, b)) {
                            return std::nullopt;
                        }
                        if (k == "locationServicesEnabled") {
                            event.action = [b](DeviceSimulator& sim) {
                                sim.setLocationServicesEnabled(b);
                            };
                        } else if (k == "motionAvailable") {
                            event.action = [b](DeviceSimulator& sim) { sim.setMotionAvailable(b); };
                        } else if (k == "kill") {
                            sc.kills_ += b ? 1 : 0;
                            event.action = [b](DeviceSimulator& sim) {
                                if (b) {
                                    sim.kill();
                                }
                            };
                        } else {
                            event.action = [b](DeviceSimulator& sim) {
                                if (b) {
                                    sim.launch();
                                }
                            };
                        }
                    } else if (k == "motionAuthorization") {
                        MotionAuthorizationStatus s{};
                        if (!c.motionAuthorization(item, name, s)) {
                            return std::nullopt;
                        }
                        event.action = [s](DeviceSimulator& sim) {
                            sim.setMotionAuthorizationStatus(s);
                        };
                    } else if (k == "battery") {
                        std::optional<float> level;
                        std::optional<BatteryState> state;
                        if (!c.battery(item, name, level, state)) {
                            return std::nullopt;
                        }
                        event.action = batteryAction(level, state);
                    } else if (k == "environment") {
                        Environment env;
                        if (!c.environment(item, name, env)) {
                            return std::nullopt;
                        }
                        if (!until || *until <= event.at) {
                            c.fail(base + ".until",
                                   "an environment range needs an \"until\" after \"at\"");
                            return std::nullopt;
                        }
                        sc.ranges_.push_back(Range{event.at, *until, env});
                        event.action = [](DeviceSimulator&) {};
                    } else if (k == "failure") {
                        auto failure = failureFrom(item);
                        if (!failure) {
                            c.fail(name, "expected locationUnknown, denied, network or a code");
                            return std::nullopt;
                        }
                        event.action = [f = *failure](DeviceSimulator& sim) {
                            sim.injectFailure(f);
                        };
                    } else if (k == "fix") {
                        if (!item.is_object()) {
                            c.fail(name, "expected an object");
                            return std::nullopt;
                        }
                        double lat = 0;
                        double lon = 0;
                        double alt = 0;
                        double hacc = 5;
                        double vacc = -1;
                        double speed = -1;
                        double course = -1;
                        std::set<std::string> seen;
                        for (const auto& [fk, fv] : item.items()) {
                            double* target = fk == "latitude"             ? &lat
                                             : fk == "longitude"          ? &lon
                                             : fk == "altitude"           ? &alt
                                             : fk == "horizontalAccuracy" ? &hacc
                                             : fk == "verticalAccuracy"   ? &vacc
                                             : fk == "speed"              ? &speed
                                             : fk == "course"             ? &course
                                                                          : nullptr;
                            if (target == nullptr || !fixValue(fv, *target)) {
                                c.fail(name + "." + fk, target == nullptr
                                                            ? "unknown key"
                                                            : "expected a number or \"NaN\"");
                                return std::nullopt;
                            }
                            seen.insert(fk);
                        }
                        if (seen.count("latitude") == 0 || seen.count("longitude") == 0) {
                            c.fail(name, "a fix needs latitude and longitude");
                            return std::nullopt;
                        }
                        event.action = [=](DeviceSimulator& sim) {
                            sim.injectFix(Location(Coordinate2D{lat, lon}, alt, hacc, vacc, course,
                                                   speed, Clock::now()));
                        };
                    } else {
                        c.fail(name, "unknown event");
                        return std::nullopt;
                    }
                }
                if (actions != 1) {
                    c.fail(base, "expected exactly one action besides \"at\"");
                    return std::nullopt;
                }
                if (until && !ev.contains("environment")) {
                    c.fail(base + ".until", "only an environment range takes \"until\"");
                    return std::nullopt;
                }
                sc.events_.push_back(std::move(event));
            }
        } else {
            c.fail(key, "unknown key");
            return std::nullopt;
        }
    }
    return sc;
}

std::optional<Scenario> Scenario::load(const std::string& path, std::string* error) {
    std::string why;
    auto text = Files::readInputFile(path, kScenarioFileSizeLimit, "a scenario", &why);
    if (!text) {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    }
    auto slash = path.rfind('/');
    std::string base = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    auto sc = parse(*text, &why, base);
    if (!sc && error != nullptr) {
        *error = shownText(path) + ": " + why;
    }
    return sc;
}

bool Scenario::apply(DeviceSimulator& sim, std::string* error) const {
    std::optional<Track> track;
    if (trackPath_) {
        track = readTrackFile(*trackPath_, error);
        if (!track) {
            return false;
        }
    }
    applySettings(sim);
    if (track) {
        sim.loadTrack(*track);
    }
    TimePoint start = Clock::now();
    addEnvironmentRanges(sim, start);
    applyInitialState(sim);
    scheduleEvents(sim, start);
    return true;
}

void Scenario::applySettings(DeviceSimulator& sim) const {
    for (const auto& change : settings_) {
        change(sim.settings());
    }
}

void Scenario::applyInitialState(DeviceSimulator& sim) const {
    for (const auto& init : initial_) {
        init(sim);
    }
}

void Scenario::addEnvironmentRanges(DeviceSimulator& sim, TimePoint start) const {
    for (const auto& r : ranges_) {
        sim.addEnvironmentRange(start + seconds(r.from), start + seconds(r.to), r.environment);
    }
}

void Scenario::scheduleEvents(DeviceSimulator& sim, TimePoint start,
                              const std::set<std::size_t>& skip,
                              std::function<void(std::size_t)> ran) const {
    for (std::size_t i = 0; i < events_.size(); ++i) {
        if (skip.count(i) != 0) {
            continue;
        }
        auto action = events_[i].action;
        std::string text = events_[i].text;
        TimePoint at = start + seconds(events_[i].at);
        MainLoop::main().postAfter(
            std::max(Duration::zero(), at - Clock::now()),
            [&sim, action, text, ran, i] {
                if (ran) {
                    ran(i);
                }
                sim.logEvent("scenario: " + text);
                action(sim);
            },
            TaskDomain::System);
    }
}

}  // namespace quorvel::platform
