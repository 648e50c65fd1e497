// The whole pipeline under kills and faults: the replay host runs a recorded track with a seeded
// script of scripted kills at random virtual times, launches killed outright at random wall-clock
// points, backend faults of every class (slow answers past the client's time-out among them),
// revoked tokens and clients, an outage longer than a day, faults of the host's own endpoint, and
// kills right after the framework called the host or sent a request.
// After each run the replay's audit must show: every position the host heard at the backend once
// per timestamp with its latest confirmation (a second copy only where the backend stored a post
// whose answer came too late), every position at the host endpoint at least once, nothing lost,
// no call stamp left open, one enrolment unless the device's credentials were revoked, and every
// host callback as the framework documents it.
//
// The number of seeds per family is QUORVEL_RELIABILITY_SEEDS when set, else a few (one in a
// sanitizer build). Each run prints its counts; QUORVEL_RELIABILITY_KEEP=1 keeps the runs' folders
// (scenarios and replay outputs).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"
#include "platform/simulator/Track.h"
#include "support/ReplayOutputs.h"
#include "support/TestSupport.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

#ifdef QUORVEL_SANITIZED
constexpr int kDefaultSeeds = 1;
#else
constexpr int kDefaultSeeds = 3;
#endif

int seedCount() {
    const char* text = std::getenv("QUORVEL_RELIABILITY_SEEDS");
    int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : kDefaultSeeds;
}

std::string readFile(const fs::path& path) {
    return quorvel::test::readFile(path.string());
}

/// "yyyy-MM-ddTHH:mm:ssZ" of a time, as the report writes times.
std::string wireTimeOf(quorvel::platform::TimePoint t) {
    const auto f = quorvel::platform::Clock::utcFields(t);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.year, f.month, f.day,
                  f.hour, f.minute, f.second);
    return text;
}

/// "H:MM:SS" of a number of seconds.
std::string offset(int seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d:%02d", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

struct ReplayRun {
    int status = -1;
    std::string err;
    json report;
};

class ReliabilityTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = quorvel::test::makeTempDirectory("quorvel-reliability"); }
    void TearDown() override {
        if (std::getenv("QUORVEL_RELIABILITY_KEEP") != nullptr) {
            std::cout << "[reliability] kept " << dir_ << std::endl;
        } else {
            quorvel::test::removeTree(dir_);
        }
    }

    /// Runs the replay host on `track` (up to `to` when given) with `scenario`; the user answers
    /// the consent screen with `consentScreen` when given.
    ReplayRun replay(const std::string& name, const std::string& track, const json& scenario,
                     std::uint64_t seed, const std::string& to = "",
                     const std::string& consentScreen = "") {
        const fs::path base = fs::path(dir_) / name;
        const fs::path scenarioFile = base.string() + ".json";
        std::ofstream(scenarioFile) << scenario.dump(2);
        std::vector<std::string> args = {QUORVEL_REPLAY_EXECUTABLE,
                                         track,
                                         "--scenario",
                                         scenarioFile.string(),
                                         "--seed",
                                         std::to_string(seed),
                                         "--out",
                                         (base / "out").string()};
        if (!to.empty()) {
            args.insert(args.end(), {"--to", to});
        }
        if (!consentScreen.empty()) {
            args.insert(args.end(), {"--consent-screen", consentScreen});
        }
        const fs::path err = base.string() + ".stderr";
        ReplayRun run;
        run.status = quorvel::test::runReplay(args, "", err.string()).status;
        run.err = readFile(err);
        run.report = json::parse(readFile(base / "out" / "report.json"), nullptr, false);
        return run;
    }

    /// The checks every run must pass; prints the run's counts. `revocations`: how many times
    /// the device lost its credentials (revoked at the backend, or with a damaged store).
    void check(const std::string& name, const ReplayRun& run, int revocations = 0) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(run.report.is_object())
            << "no report; exit status " << run.status << ": " << run.err;
        const json& audit = run.report["audit"];
        ASSERT_TRUE(audit.is_object());
        std::uint64_t launches = run.report["launches"].size();
        std::cout << "[reliability] " << name << ": heard " << audit["heard"] << ", at backend "
                  << audit["atBackend"] << ", still queued " << audit["stillQueued"] << ", lost "
                  << audit["lost"] << ", duplicates " << audit["duplicates"]
                  << " (after a lost answer " << audit["duplicatesAfterLostAnswer"]
                  << ", on a new device " << audit["duplicatesOnNewDevice"]
                  << "), stale confirmations " << audit["staleConfirmations"]
                  << ", not heard after an outright kill " << audit["notHeardAfterOutrightKill"]
                  << ", devices " << audit["devicesEnrolled"] << ", launches " << launches
                  << " (outright kills " << run.report["hardKills"]
                  << "), dropped with a damaged store " << audit["droppedWithDamagedStore"];
        if (audit.contains("forwarded")) {
            std::cout << ", forwarded " << audit["forwarded"]["distinct"] << " distinct, lost "
                      << audit["forwarded"]["lost"];
        }
        const json& callbacks = audit["callbacks"];
        std::cout << "; callbacks heard: positions " << callbacks["positions"]["heard"]
                  << ", activity changes " << callbacks["activityChanges"]["heard"]
                  << ", geofence crossings " << callbacks["geofenceCrossings"]["heard"]
                  << ", consent completions " << callbacks["consentCompletions"]["heard"]
                  << ", broken promises " << callbacks["broken"] << std::endl;
        totals().heard += audit["heard"].get<std::uint64_t>();
        totals().lost += audit["lost"].get<std::uint64_t>();
        totals().duplicates += audit["duplicates"].get<std::uint64_t>();

        EXPECT_EQ(run.status, 0) << run.report["problems"].dump() << "\n" << run.err;
        EXPECT_GT(audit["heard"].get<std::uint64_t>(), 0u) << "the run heard nothing";
        EXPECT_EQ(audit["lost"], 0) << audit["lostTimes"].dump();
        EXPECT_EQ(audit["duplicates"].get<std::uint64_t>(),
                  audit["duplicatesAfterLostAnswer"].get<std::uint64_t>() +
                      audit["duplicatesOnNewDevice"].get<std::uint64_t>())
            << "a second copy without a late answer or a new enrolment";
        if (revocations == 0) {
            EXPECT_EQ(audit["duplicatesOnNewDevice"], 0);
        }
        EXPECT_EQ(audit["staleConfirmations"], 0) << audit["staleTimes"].dump();
        EXPECT_EQ(audit["atBackendNotHeard"], 0) << "the backend holds positions nobody heard";
        EXPECT_FALSE(audit["stampsOpenAtEnd"].get<bool>());
        for (const char* kind :
             {"positions", "activityChanges", "geofenceCrossings", "consentCompletions"}) {
            EXPECT_EQ(callbacks[kind]["broken"], 0) << kind << ": " << callbacks[kind].dump();
        }
        if (audit.contains("forwarded")) {
            EXPECT_EQ(audit["forwarded"]["lost"], 0);
        }
        // One enrolment, and one more for each loss of the credentials or each enrolment whose
        // answer the app never took in (its process died while the backend enrolled it).
        const auto devices = audit["devicesEnrolled"].get<int>();
        const auto allowed = 1 + revocations + audit["enrolmentsAnswerLost"].get<int>();
        EXPECT_GE(devices, 1);
        EXPECT_LE(devices, allowed) << "enrolled again without a reason";
        if (revocations > 0) {
            EXPECT_GE(devices, 2) << "the device lost its credentials and did not enrol again";
        }
        EXPECT_TRUE(run.report["facadeAtEnd"].value("deviceRegistered", false));
    }

    struct Totals {
        std::uint64_t heard = 0, lost = 0, duplicates = 0;
        ~Totals() {
            std::cout << "[reliability] total: heard " << heard << ", lost " << lost
                      << ", duplicates " << duplicates << std::endl;
        }
    };
    static Totals& totals() {
        static Totals t;
        return t;
    }

    std::string dir_;
};

const std::string kHike = "hike-mixed-timestamps-4h.gpx";
const std::string kCity = "city-phone-fixes-9h.csv";

/// The user leaves the app after five minutes; `more` events follow. For the last 35 minutes of
/// the `span` the backend is healthy and the user has the app open, so that whatever waits for
/// the app to run (retries, the queue) gets its chance before the checks. The host sets geofences
/// along the hike (one expiring) and the city day, so that their crossings are audited too.
json baseScenario(int span, json more = json::array()) {
    json events = json::array({{{"at", "0:05:00"}, {"appState", "background"}}});
    for (auto& e : more) {
        events.push_back(e);
    }
    events.push_back({{"at", offset(span - 35 * 60)}, {"launch", true}});
    events.push_back({{"at", offset(span - 35 * 60 + 1)}, {"appState", "active"}});
    json geofences = json::array(
        {{{"name", "trailhead"}, {"latitude", 45.4527}, {"longitude", 14.0178}, {"radius", 200}},
         {{"name", "bend"}, {"latitude", 45.4594}, {"longitude", 14.0068}, {"radius", 150}},
         {{"name", "ridge"},
          {"latitude", 45.4614},
          {"longitude", 14.0100},
          {"radius", 150},
          {"expiresAt", "1:00:00"}},
         {{"name", "office"}, {"latitude", 47.3773}, {"longitude", 8.5469}, {"radius", 150}}});
    return {{"events", events}, {"geofences", geofences}};
}

/// The backend events of `events`, and every fault cleared before the last 35 minutes.
json backendScript(int span, json events, std::optional<double> clientTimeout = std::nullopt) {
    events.push_back({{"at", offset(span - 40 * 60)}, {"clear", "faults"}});
    json script = {{"events", events}};
    if (clientTimeout) {
        script["clientTimeout"] = *clientTimeout;
    }
    return script;
}

/// Scripted kills at random virtual times, each followed sometimes by the user opening the app,
/// launches killed outright at random wall-clock points (which a fast build may outrun), and one
/// killed outright at a point it surely reaches: the first launch right after its host heard its
/// first to fourth position (it hears more in its quarter of an hour at least), where what the
/// same delivery queued for upload may reach the backend unheard.
TEST_F(ReliabilityTest, KillsAtRandomVirtualAndWallClockPoints) {
    for (int s = 1; s <= seedCount(); ++s) {
        std::mt19937_64 rng(1000 + s);
        json events = json::array();
        // Three hours: the hike's points then run to the end, so the last 35 minutes are there.
        const int span = 3 * 3600;
        for (int k = 0, at = 600; k < 3; ++k) {
            at += std::uniform_int_distribution<int>(300, span / 3)(rng);
            if (at >= span - 2700) {
                break;
            }
            events.push_back({{"at", offset(at)}, {"kill", true}});
            const int open = at + std::uniform_int_distribution<int>(60, 1200)(rng);
            if (rng() % 2 == 0 && open + 60 < span - 2200) {
                at = open;
                events.push_back({{"at", offset(at)}, {"launch", true}});
                events.push_back({{"at", offset(at + 60)}, {"appState", "background"}});
            }
        }
        json scenario = baseScenario(span, events);
        scenario["hardKills"] = json::array(
            {{{"launch", 1}, {"afterMs", std::uniform_int_distribution<int>(100, 1500)(rng)}},
             {{"launch", 3}, {"afterMs", std::uniform_int_distribution<int>(100, 1500)(rng)}}});
        scenario["killWindows"] =
            json::array({{{"launch", 1},
                          {"handOff", "position-listener"},
                          {"count", std::uniform_int_distribution<int>(1, 4)(rng)}}});
        const std::string name = "kills-" + std::to_string(s);
        const ReplayRun run =
            replay(name, quorvel::test::trackPath(kHike), scenario, s, offset(span));
        check(name, run);
        // The first launch was killed outright, at its hand-off or earlier by the clock.
        EXPECT_EQ(run.report["launches"][0]["ended"], "crashed") << name;
    }
}

/// Token and call faults of every class on every route, answers slower than the client waits,
/// revoked tokens, with kills in between.
TEST_F(ReliabilityTest, BackendFaultsOfEveryClassAndRevokedTokens) {
    const char* routes[] = {"token",         "registration", "module",   "positions",
                            "confirmations", "activities",   "clientApp"};
    const char* faults[] = {"status", "noReply", "delay", "answerLate", "malformedJson", "html"};
    const int statuses[] = {500, 502, 503, 401, 403, 408, 429, 400, 404};
    // Every fault on every route, spread over the seeds in a shuffled order.
    std::vector<std::pair<const char*, const char*>> all;
    for (const char* route : routes) {
        for (const char* fault : faults) {
            all.emplace_back(route, fault);
        }
    }
    std::shuffle(all.begin(), all.end(), std::mt19937_64(2000));
    for (int s = 1; s <= seedCount(); ++s) {
        std::mt19937_64 rng(2000 + s);
        const int span = 3 * 3600;
        json events = json::array();
        for (std::size_t k = static_cast<std::size_t>(s - 1); k < all.size();
             k += static_cast<std::size_t>(seedCount())) {
            json e = {{"at", offset(std::uniform_int_distribution<int>(0, span - 2700)(rng))},
                      {"route", all[k].first},
                      {"fault", all[k].second},
                      {"times", 1 + static_cast<int>(rng() % 3)}};
            if (e["fault"] == "status") {
                e["status"] = statuses[rng() % std::size(statuses)];
            }
            if (e["fault"] == "delay" || e["fault"] == "answerLate") {
                e["ms"] = 1300;  // past the client's time-out
            }
            events.push_back(e);
        }
        for (int k = 0; k < 2; ++k) {
            events.push_back(
                {{"at", offset(std::uniform_int_distribution<int>(600, span - 2700)(rng))},
                 {"revoke", "tokens"}});
        }
        json scenario = baseScenario(
            span, json::array(
                      {{{"at", offset(std::uniform_int_distribution<int>(1800, span - 2700)(rng))},
                        {"kill", true}}}));
        scenario["backend"] = backendScript(span, events, 1);
        const std::string name = "faults-" + std::to_string(s);
        check(name, replay(name, quorvel::test::trackPath(kHike), scenario, s, offset(span)));
    }
}

/// The device's client credentials are revoked: it enrols again, and nothing heard is lost. A
/// confirmation that waited when the credentials went reaches the new device as a new position
/// (seed 1 revokes them while one waits).
TEST_F(ReliabilityTest, RevokedClientEnrolsAgainAndLosesNothing) {
    for (int s = 1; s <= seedCount(); ++s) {
        std::mt19937_64 rng(3000 + s);
        const int span = 3 * 3600;
        json scenario = baseScenario(span);
        scenario["backend"] = backendScript(
            span, json::array({{{"at", offset(std::uniform_int_distribution<int>(1800, 5400)(rng))},
                                {"revoke", "clients"}}}));
        const std::string name = "revoked-client-" + std::to_string(s);
        check(name, replay(name, quorvel::test::trackPath(kHike), scenario, s, offset(span)), 1);
    }
}

/// Every call fails for more than a day while the device rests, then the backend comes back:
/// what was heard meanwhile arrives.
TEST_F(ReliabilityTest, AnOutageLongerThanADayThenClears) {
    // The city day, then the device rests where it ended for a day and a half.
    std::string track = readFile(quorvel::test::trackPath(kCity));
    const std::string longer = dir_ + "/city-and-rest.csv";
    // The file runs from the latest point back: the new last point goes first.
    const auto header = track.find('\n') + 1;
    std::ofstream(longer) << track.substr(0, header)
                          << "1;2012-12-20T09:30:35Z;47.3766094;8.5484732;0;20\n"
                          << track.substr(header);
    // From the city day's first point to the new last one.
    const int span = 45 * 3600 + 37 * 60 + 5;
    for (int s = 1; s <= std::max(1, seedCount() - 1); ++s) {
        std::mt19937_64 rng(4000 + s);
        const int from = std::uniform_int_distribution<int>(3600, 6 * 3600)(rng);
        json scenario = baseScenario(span);
        scenario["backend"] =
            backendScript(span, json::array({{{"at", offset(from)},
                                              {"until", offset(from + 26 * 3600)},
                                              {"route", "any"},
                                              {"fault", s % 2 == 0 ? "noReply" : "status"},
                                              {"status", 503}}}));
        const std::string name = "outage-" + std::to_string(s);
        check(name, replay(name, longer, scenario, s));
    }
}

/// Every route of the backend fails from the first enrolment for 10 minutes, an hour and six
/// hours (answering 503, or not at all); the user, who granted the location permission when the
/// host asked at its first start, leaves the app after five minutes and never opens it again. The
/// OS's background-fetch wakes carry the enrolment: the device enrols at the first wake after the
/// outage, tracks, and every position heard from then on reaches the backend once.
TEST_F(ReliabilityTest, AnOutageAtTheFirstEnrolmentOutlastsTheForeground) {
    struct Case {
        const char* name;
        int outage;  // seconds from the start
        const char* fault;
    };
    for (const Case& c : {Case{"10-minutes", 600, "status"}, Case{"1-hour", 3600, "noReply"},
                          Case{"6-hours", 6 * 3600, "status"}}) {
        json scenario = {{"authorization", "authorizedAlways"},
                         {"events", json::array({{{"at", "0:05:00"}, {"appState", "background"}}})},
                         {"backend",
                          {{"events", json::array({{{"at", 0},
                                                    {"until", offset(c.outage)},
                                                    {"route", "any"},
                                                    {"fault", c.fault},
                                                    {"status", 503}}})}}}};
        const std::string name = std::string("first-enrolment-outage-") + c.name;
        const ReplayRun run = replay(name, quorvel::test::trackPath(kCity), scenario, 1);
        check(name, run);
        SCOPED_TRACE(name);
        const json& report = run.report;
        EXPECT_EQ(report["audit"]["duplicates"], 0);
        EXPECT_EQ(report["audit"]["stillQueued"], 0);
        EXPECT_GT(report["energy"]["framework"]["wakesByCause"].value("backgroundFetch", 0), 0);
        // The first background fetch after the outage is the wake the enrolment ran on.
        const std::string start = report["track"]["from"].get<std::string>();
        const auto from = quorvel::platform::parseIsoTime(start);
        ASSERT_TRUE(from.has_value());
        const std::string outageEnd = wireTimeOf(*from + std::chrono::seconds(c.outage));
        std::string firstWakeAfter;
        for (const auto& fetch : report["backgroundFetches"]) {
            if (fetch["at"].get<std::string>() >= outageEnd) {
                firstWakeAfter = fetch["at"].get<std::string>();
                break;
            }
        }
        ASSERT_FALSE(firstWakeAfter.empty()) << report["backgroundFetches"].dump();
        ASSERT_EQ(report["enrolments"].size(), 1u) << report["enrolments"].dump();
        const json& enrolment = report["enrolments"][0];
        EXPECT_EQ(enrolment["carriedBy"]["cause"], "backgroundFetch") << enrolment.dump();
        EXPECT_EQ(enrolment["carriedBy"]["wokenAt"], firstWakeAfter) << enrolment.dump();
        EXPECT_EQ(enrolment["at"], firstWakeAfter) << "the backend answers at once";
        // Tracking started: positions after the enrolment, all of them at the backend.
        EXPECT_GT(report["audit"]["atBackend"].get<std::uint64_t>(), 0u);
        EXPECT_GT(report["trackedFixes"]["total"].get<std::uint64_t>(), 0u);
    }
}

/// The store is damaged while the app is not running: the next launch starts a fresh one and
/// enrols again; what the damaged store held is counted apart, everything heard after is
/// delivered.
TEST_F(ReliabilityTest, StoreDamageBetweenLaunches) {
    for (int s = 1; s <= seedCount(); ++s) {
        std::mt19937_64 rng(6000 + s);
        const int span = 3 * 3600;
        const int kill = std::uniform_int_distribution<int>(2400, 5400)(rng);
        json scenario = baseScenario(
            span, json::array({{{"at", offset(kill)}, {"kill", true}},
                               {{"at", offset(kill + 600)}, {"launch", true}},
                               {{"at", offset(kill + 660)}, {"appState", "background"}}}));
        scenario["hostEndpoint"] = true;
        scenario["storeDamage"] =
            json::array({{{"launch", 2}, {"damage", s % 2 == 0 ? "empty" : "garble"}}});
        const std::string name = "store-damage-" + std::to_string(s);
        // The user gives consent on the consent screen, whose completion is audited too.
        check(name,
              replay(name, quorvel::test::trackPath(kHike), scenario, s, offset(span), "accept"),
              1);
    }
}

/// Forwarding on, its endpoint failing in every way, kills in between.
TEST_F(ReliabilityTest, HostEndpointFaultsLoseNoForwardedPosition) {
    const char* faults[] = {"status", "noReply", "delay", "answerLate", "html"};
    for (int s = 1; s <= seedCount(); ++s) {
        std::mt19937_64 rng(5000 + s);
        const int span = 3 * 3600;
        json events = json::array();
        for (int k = 0; k < 10; ++k) {
            json e = {{"at", offset(std::uniform_int_distribution<int>(0, span - 600)(rng))},
                      {"route", "hostEndpoint"},
                      {"fault", faults[rng() % std::size(faults)]},
                      {"status", rng() % 2 == 0 ? 500 : 401},
                      {"times", 1 + static_cast<int>(rng() % 3)}};
            if (e["fault"] == "delay" || e["fault"] == "answerLate") {
                e["ms"] = 1300;
            }
            events.push_back(e);
        }
        const int outage = std::uniform_int_distribution<int>(1800, span - 3600)(rng);
        events.push_back({{"at", offset(outage)},
                          {"until", offset(outage + 1800)},
                          {"route", "hostEndpoint"},
                          {"fault", "status"},
                          {"status", 503}});
        json scenario = baseScenario(
            span, json::array(
                      {{{"at", offset(std::uniform_int_distribution<int>(1800, span - 2700)(rng))},
                        {"kill", true}}}));
        scenario["hostEndpoint"] = true;
        scenario["backend"] = backendScript(span, events, 1);
        scenario["hardKills"] = json::array(
            {{{"launch", 2}, {"afterMs", std::uniform_int_distribution<int>(100, 1200)(rng)}}});
        const std::string name = "endpoint-" + std::to_string(s);
        check(name, replay(name, quorvel::test::trackPath(kHike), scenario, s, offset(span)));
    }
}

/// A kill right after control left the framework: a launch kills itself (SIGKILL) right after its
/// Nth hand-off of a kind. With forwarding on, the user leaving the app after five minutes and
/// killing it at 0:45 (opened again at 0:55), each case places one such kill; the relaunch must
/// find what the host or the backend was told: one device, tracking on, no activity change or
/// release heard twice, every position the host heard at the backend and at its endpoint.
struct KillWindow {
    const char* handOff;
    int launch;
    int count;
};

void PrintTo(const KillWindow& w, std::ostream* out) {
    *out << w.handOff << " " << w.count << " of launch " << w.launch;
}

class KillWindowTest : public ReliabilityTest, public ::testing::WithParamInterface<KillWindow> {};

TEST_P(KillWindowTest, TheRelaunchFindsWhatTheHostAndTheBackendWereTold) {
    const KillWindow& w = GetParam();
    const int span = 2 * 3600;
    json scenario =
        baseScenario(span, json::array({{{"at", "0:45:00"}, {"kill", true}},
                                        {{"at", "0:55:00"}, {"launch", true}},
                                        {{"at", "0:56:00"}, {"appState", "background"}}}));
    scenario["hostEndpoint"] = true;
    scenario["killWindows"] =
        json::array({{{"launch", w.launch}, {"handOff", w.handOff}, {"count", w.count}}});
    const std::string name =
        std::string(w.handOff) + "-" + std::to_string(w.launch) + "-" + std::to_string(w.count);
    const ReplayRun run = replay(name, quorvel::test::trackPath(kHike), scenario, 1, offset(span));
    check(name, run);
    SCOPED_TRACE(name);
    EXPECT_EQ(run.report["hardKills"], 1) << "the launch killed itself at its hand-off";
    // A killed request may be the enrolment, whose answer then never arrives (check() allows for
    // it); a kill after any other hand-off leaves the one device.
    if (std::string(w.handOff) != "request") {
        EXPECT_EQ(run.report["audit"]["devicesEnrolled"], 1);
    }
    EXPECT_TRUE(run.report["facadeAtEnd"].value("trackingActive", false));
}

// Each kind of hand-off the replay's host meets; the positions are ones whose forward an earlier
// process lost when the forward queue was saved after the listeners heard.
INSTANTIATE_TEST_SUITE_P(
    HandOffs, KillWindowTest,
    ::testing::Values(KillWindow{"block", 1, 1}, KillWindow{"position-listener", 2, 2},
                      KillWindow{"position-listener", 2, 9}, KillWindow{"activity-class", 1, 2},
                      KillWindow{"geofence-listener", 1, 1}, KillWindow{"request", 1, 3},
                      KillWindow{"request", 2, 12}),
    [](const ::testing::TestParamInfo<KillWindow>& info) {
        std::string name = std::string(info.param.handOff) + "_" +
                           std::to_string(info.param.launch) + "_" +
                           std::to_string(info.param.count);
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
