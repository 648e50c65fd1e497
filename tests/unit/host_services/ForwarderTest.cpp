// The forwarder on the fake transport, in virtual time, fed as the flow feeds it (each position
// delivered through the flow hub): the persisted queue, its cap and what the host hears of an
// overflow, one send at a time, what each answer does to the batch, the bounded retries while the
// endpoint fails or the network is down, and what a relaunch finds (also after a kill with a send
// open).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HostServicesFixture.h"
#include "facade/FlowManager.h"
#include "host_services/CustomEndpointBuilder.h"
#include "host_services/ForwarderLocation.h"
#include "platform/app/Application.h"
#include "support/ConsoleLines.h"
#include "support/TestSupport.h"
#include "transport/CustomEndpoint.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
using platform::FakeReply;
using platform::HttpMethod;

namespace {

class ForwarderTest : public HostServicesTest {
protected:
    /// Forwarding on, to the host endpoint; the endpoint answers `reply` from now on.
    void useEndpoint(FakeReply reply = FakeReply::json(200, json::object())) {
        auto endpoint = CustomEndpointBuilder()
                            .setUrl(kHostUrl)
                            .setHeader("X-Host-Key", "host-key-9")
                            .setEnabled(true)
                            .build();
        ForwarderLocation::sharedInstance().setEndpointObject(endpoint);
        answer(reply);
    }
    void answer(FakeReply reply) { fake->on(HttpMethod::Post, kHostUrl + "*", std::move(reply)); }
    /// Position `m` delivered by the flow, as the visit engine delivers every position it accepts.
    static void deliver(int m) { FlowManager::pushLocation(delivered(m), "New Visit Engine"); }
    /// The positions of the `count` minutes from `m` on waiting at the launch (`m` moves past
    /// them): a queue filled up to where a row looks at it in one write, where queueing them one
    /// by one writes the whole stored queue again for each. Before the forwarder first reads it.
    static void waitingAtLaunch(int& m, int count) {
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) {
            texts.push_back(*delivered(m++)->serializeJson());
        }
        storeForwardQueue(texts);
    }
    static double lat(int m) { return 45.0 + 0.001 * m; }

    /// One request to the host endpoint: when, whether the endpoint took it, what it carried.
    struct Attempt {
        platform::TimePoint at;
        bool taken;
        std::vector<double> carried;
    };
    /// The endpoint answers what `reply` gives at the time of each request, and `attempts`
    /// records every one.
    void recordAttempts(std::vector<Attempt>& attempts, std::function<FakeReply()> reply) {
        fake->on(
            HttpMethod::Post, kHostUrl + "*",
            [&attempts, reply = std::move(reply)](const platform::TransportRequest& r) {
                FakeReply answer = reply();
                Attempt attempt{platform::Clock::now(), answer.status && *answer.status < 300, {}};
                const json body = json::parse(r.body);
                for (const auto& item : body["items"]) {
                    attempt.carried.push_back(item["location"]["latitude"].get<double>());
                }
                attempts.push_back(std::move(attempt));
                return answer;
            });
    }
    /// An endpoint that fails until `back` and takes everything from then on: every attempt at
    /// it, every position heard, and the first position heard once it is back (when, which).
    struct Outage {
        platform::TimePoint back;
        std::vector<Attempt> attempts;
        std::vector<double> heard;
        std::optional<std::pair<platform::TimePoint, double>> firstAfter;
    };
    /// Forwarding on, to an endpoint that answers `failure` for `length` from now on, then takes
    /// everything.
    void startOutage(Outage& outage, platform::Duration length, FakeReply failure) {
        useEndpoint();
        outage.back = platform::Clock::now() + length;
        recordAttempts(outage.attempts, [&outage, failure = std::move(failure)] {
            return platform::Clock::now() < outage.back ? failure : FakeReply::empty(200);
        });
    }
    /// Position `m` heard and delivered by the flow (`m` moves past it).
    static void hear(Outage& outage, int& m) {
        outage.heard.push_back(lat(m));
        if (!outage.firstAfter && platform::Clock::now() >= outage.back) {
            outage.firstAfter.emplace(platform::Clock::now(), lat(m));
        }
        deliver(m++);
    }
    /// The attempt that carried the first position heard after the outage, or the end.
    static std::vector<Attempt>::const_iterator carryingFirstAfter(const Outage& outage) {
        const double first = outage.firstAfter->second;
        return std::find_if(outage.attempts.begin(), outage.attempts.end(), [&](const Attempt& a) {
            return std::count(a.carried.begin(), a.carried.end(), first) > 0;
        });
    }
    /// The latitudes the endpoint took, in order.
    static std::vector<double> taken(const std::vector<Attempt>& attempts) {
        std::vector<double> out;
        for (const auto& a : attempts) {
            if (a.taken) {
                out.insert(out.end(), a.carried.begin(), a.carried.end());
            }
        }
        return out;
    }
};

TEST_F(ForwarderTest, OneSendAtATimeAndWhatArrivesMeanwhileFollowsAfterTheAnswer) {
    useEndpoint(FakeReply::json(200, json::object()).after(std::chrono::seconds(5)));
    deliver(0);
    deliver(1);
    deliver(2);
    EXPECT_EQ(forwards(), 1u);
    EXPECT_EQ(storedForwardQueue().size(), 3u) << "the batch stays stored until its answer";
    EXPECT_TRUE(PersistentManager::shared().readBool(Costants::SEMAPHOR_FORWADING_LOCATIONS));
    runFor(std::chrono::seconds(20));
    EXPECT_EQ(forwardedLatitudes(), (std::vector<double>{lat(0), lat(1), lat(2)}));
    EXPECT_EQ(forwards(), 2u);
    EXPECT_TRUE(storedForwardQueue().empty());
    EXPECT_FALSE(PersistentManager::shared().readBool(Costants::SEMAPHOR_FORWADING_LOCATIONS));
    // Only the endpoint's own header fields.
    for (const auto& request : fake->requestsMatching(HttpMethod::Post, kHostUrl + "*")) {
        EXPECT_EQ(request.headers.count("X-Host-Key"), 1u);
        EXPECT_EQ(request.headers.count("Authorization"), 0u);
        EXPECT_EQ(request.headers.count("X-Quorvel-Client-App-ID"), 0u);
    }
}

TEST_F(ForwarderTest, EachAnswerKeepsOrDropsTheBatch) {
    struct Case {
        FakeReply reply;
        bool kept;
    };
    const Case cases[] = {
        {FakeReply::empty(200), false}, {FakeReply::empty(204), false},
        {FakeReply::empty(400), false}, {FakeReply::empty(404), false},
        {FakeReply::empty(499), false}, {FakeReply::empty(401), true},
        {FakeReply::empty(403), true},  {FakeReply::empty(408), true},
        {FakeReply::empty(429), true},  {FakeReply::empty(500), true},
        {FakeReply::empty(503), true},  {FakeReply::noReply(), true},
    };
    useEndpoint();
    int m = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.status ? std::to_string(*c.reply.status) : "no reply");
        fake->clearRequests();
        answer(c.reply);
        deliver(m);
        settle();
        EXPECT_EQ(forwards(), 1u);
        EXPECT_EQ(storedForwardQueue().size(), c.kept ? 1u : 0u);
        // Whatever was kept goes with the next send, ahead of the new position.
        answer(FakeReply::empty(200));
        runFor(std::chrono::minutes(20));
        deliver(m + 1);
        settle();
        const auto sent = forwardedLatitudes();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), lat(m + 1));
        if (c.kept) {
            EXPECT_EQ(std::count(sent.begin(), sent.end(), lat(m)), 2);
        }
        EXPECT_TRUE(storedForwardQueue().empty());
        m += 2;
    }
}

TEST_F(ForwarderTest, AnEndpointBackFromAnOutageGetsTheNextForwardWithin30Seconds) {
    // The endpoint fails for 40 minutes, then takes everything; positions are heard for 50.
    struct Case {
        const char* name;
        int every;  // seconds between two positions; 0: one at the start and one at 45 min
        FakeReply failure;
        // The first position heard after the outage goes within 30 s (a rate limit keeps the
        // endpoint's pace instead).
        bool within30s;
        std::size_t maxAttempts;  // during the outage
    };
    const Case cases[] = {
        // One attempt per position: each is heard more than 30 s after the last failed one.
        {"a position a minute", 60, FakeReply::empty(503), true, 41},
        // Never two attempts within 30 s, never two open at once.
        {"a position every 10 s", 10, FakeReply::empty(503), true, 81},
        {"an endpoint answering after 45 s", 10,
         FakeReply::noReply().after(std::chrono::seconds(45)), true, 33},
        // Nothing heard: the wait doubles (30 s, 60, 120, 240, 480, then 900 s).
        {"nothing heard during the outage", 0, FakeReply::empty(503), true, 8},
        {"a rate limit", 60, FakeReply::empty(429), false, 8},
    };
    int m = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outage outage;
        startOutage(outage, std::chrono::minutes(40), c.failure);
        const auto& attempts = outage.attempts;
        hear(outage, m);
        if (c.every == 0) {
            runFor(std::chrono::minutes(45));
            hear(outage, m);
        } else {
            for (int t = c.every; t <= 50 * 60; t += c.every) {
                runFor(std::chrono::seconds(c.every));
                hear(outage, m);
            }
        }
        runFor(std::chrono::minutes(16));

        std::size_t duringOutage = 0;
        for (std::size_t i = 0; i < attempts.size(); ++i) {
            duringOutage += attempts[i].taken ? 0 : 1;
            if (i > 0 && !attempts[i - 1].taken) {
                // One attempt at a time, and 30 s between a failure and the next attempt.
                EXPECT_GE(attempts[i].at - attempts[i - 1].at,
                          c.failure.delay + std::chrono::seconds(30))
                    << "attempt " << i;
            }
        }
        EXPECT_LE(duringOutage, c.maxAttempts);
        ASSERT_TRUE(outage.firstAfter);
        if (c.within30s) {
            auto carrying = carryingFirstAfter(outage);
            ASSERT_NE(carrying, attempts.end());
            EXPECT_LE(carrying->at - outage.firstAfter->first, std::chrono::seconds(30));
            EXPECT_TRUE(carrying->taken);
        }
        // Nothing lost, in the order heard.
        EXPECT_EQ(taken(attempts), outage.heard);
        EXPECT_TRUE(storedForwardQueue().empty());
        // Recovered: the next position goes out at once.
        const std::size_t before = attempts.size();
        hear(outage, m);
        settle();
        EXPECT_EQ(attempts.size(), before + 1);
        fake->clearHandlers();
        fake->clearRequests();
    }
}

TEST_F(ForwarderTest, PositionsDeliveredEvery2sDuringAnOutageAreTriedAtMostOnceEvery30s) {
    // The endpoint fails for 250 s while the flow delivers a position every 2 s for 8 minutes.
    struct Case {
        const char* name;
        FakeReply failure;
        // A rate limit: the doubled wait after each failure holds whatever is delivered.
        bool rateLimit;
    };
    const Case cases[] = {
        {"a server error", FakeReply::empty(503), false},
        {"no reply", FakeReply::noReply(), false},
        {"a failure answered after 7 s", FakeReply::empty(503).after(std::chrono::seconds(7)),
         false},
        {"a rate limit", FakeReply::empty(429), true},
    };
    int m = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outage outage;
        startOutage(outage, std::chrono::seconds(250), c.failure);
        const auto& attempts = outage.attempts;
        hear(outage, m);
        for (int t = 2; t <= 8 * 60; t += 2) {
            runFor(std::chrono::seconds(2));
            hear(outage, m);
        }
        runFor(std::chrono::minutes(1));

        int failuresInARow = 0;
        for (std::size_t i = 1; i < attempts.size(); ++i) {
            if (attempts[i - 1].taken) {
                failuresInARow = 0;
                continue;
            }
            ++failuresInARow;
            // One attempt at a time: the next starts after the failure's answer, 30 s later (a
            // position was delivered meanwhile), or after the doubled wait of a rate limit.
            const auto wait = std::chrono::seconds(c.rateLimit ? 30 << (failuresInARow - 1) : 30);
            EXPECT_GE(attempts[i].at - attempts[i - 1].at, c.failure.delay + wait)
                << "attempt " << i;
            if (!c.rateLimit) {
                EXPECT_LE(attempts[i].at - attempts[i - 1].at, c.failure.delay + wait)
                    << "attempt " << i;
            }
        }
        const auto failed = std::count_if(attempts.begin(), attempts.end(),
                                          [](const Attempt& a) { return !a.taken; });
        EXPECT_LE(failed, 250 / 30 + 1) << "at most one attempt per 30 s";
        ASSERT_TRUE(outage.firstAfter);
        auto carrying = carryingFirstAfter(outage);
        ASSERT_NE(carrying, attempts.end());
        EXPECT_TRUE(carrying->taken);
        if (c.rateLimit) {
            EXPECT_GT(carrying->at - outage.firstAfter->first, std::chrono::seconds(30))
                << "a rate limit's wait is not cut short by the positions delivered";
        } else {
            EXPECT_LE(carrying->at - outage.firstAfter->first, std::chrono::seconds(30))
                << "the end of the outage is found within 30 s of the next position";
        }
        // Nothing lost, in the order heard.
        EXPECT_EQ(taken(attempts), outage.heard);
        EXPECT_TRUE(storedForwardQueue().empty());
        fake->clearHandlers();
        fake->clearRequests();
    }
}

TEST_F(ForwarderTest, WithForwardingOffOrNoEndpointADeliveredPositionBringsNoAttemptForward) {
    // The endpoint fails twice (its next attempt then waits 60 s); forwarding is switched off, or
    // the endpoint removed, and positions are delivered every 2 s for 5 minutes meanwhile.
    auto& forwarder = ForwarderLocation::sharedInstance();
    struct Case {
        const char* name;
        std::function<void()> off;
    };
    const Case cases[] = {
        {"forwarding switched off", [&] { forwarder.setEnabled(false); }},
        {"the endpoint removed", [&] { forwarder.setEndpointObject(nullptr); }},
    };
    int m = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useEndpoint(FakeReply::empty(503));
        fake->clearRequests();
        deliver(m++);
        runFor(std::chrono::seconds(30));
        ASSERT_EQ(forwards(), 2u);
        ASSERT_EQ(storedForwardQueue().size(), 1u);
        c.off();
        for (int t = 0; t < 5 * 60; t += 2) {
            deliver(m++);
            runFor(std::chrono::seconds(2));
        }
        // Only logged: nothing queued, nothing sent, no flag set.
        EXPECT_EQ(forwards(), 2u);
        EXPECT_EQ(storedForwardQueue().size(), 1u);
        EXPECT_FALSE(PersistentManager::shared().readBool(Costants::SEMAPHOR_FORWADING_LOCATIONS));

        // Back on: the next delivered position goes at once with what was kept.
        useEndpoint();
        deliver(m);
        settle();
        EXPECT_EQ(forwards(), 3u);
        EXPECT_EQ(forwardedLatitudes().back(), lat(m));
        EXPECT_TRUE(storedForwardQueue().empty());
        ++m;
    }
}

TEST_F(ForwarderTest, RefusedCredentialsKeepTheBatchForAnHourOfRefusalsInARow) {
    // A position a minute; the endpoint answers by the minute, and takes everything outside the
    // spans given.
    struct Span {
        int from, to;  // [from, to) minutes
        int status;
    };
    struct Case {
        const char* name;
        std::vector<Span> answers;
        // Heard in the first hour of refusals and dropped after it, or all delivered.
        bool dropped;
    };
    const Case cases[] = {
        {"401 for 90 minutes", {{0, 90, 401}}, true},
        {"403 for 90 minutes", {{0, 90, 403}}, true},
        {"401 for 50 minutes", {{0, 50, 401}}, false},
        // Any other answer in between starts the hour again.
        {"403, a batch taken, 403", {{0, 40, 403}, {41, 90, 403}}, false},
        {"401, a server error, 401", {{0, 40, 401}, {40, 41, 503}, {41, 90, 401}}, false},
    };
    int m = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        useEndpoint();
        const platform::TimePoint start = platform::Clock::now();
        std::vector<Attempt> attempts;
        recordAttempts(attempts, [&] {
            const auto minuteNow =
                std::chrono::duration_cast<std::chrono::minutes>(platform::Clock::now() - start)
                    .count();
            for (const auto& span : c.answers) {
                if (minuteNow >= span.from && minuteNow < span.to) {
                    return FakeReply::empty(span.status);
                }
            }
            return FakeReply::empty(200);
        });
        std::vector<double> heard;
        for (int minute = 0; minute < 100; ++minute) {
            heard.push_back(lat(m));
            deliver(m++);
            runFor(std::chrono::minutes(1));
        }
        EXPECT_TRUE(storedForwardQueue().empty());
        const auto delivered = taken(attempts);
        // Kept while the hour lasted (the refusal at minute 60 too); the first refusal after it
        // drops everything queued, and each one later what it carries, until the endpoint takes
        // what is heard from minute 90 on.
        EXPECT_EQ(delivered,
                  c.dropped ? std::vector<double>(heard.begin() + 90, heard.end()) : heard);
        fake->clearHandlers();
        fake->clearRequests();
    }
}

TEST_F(ForwarderTest, RefusalsPastTheHourTellTheHostOncePerRunThatTheyDropItsPositions) {
    // A position a minute; the endpoint refuses for 90 minutes, takes the next 10, then refuses
    // again for 70.
    const std::string anyLine = "[Quorvel]: The host's endpoint has answered ";
    useEndpoint();
    const platform::TimePoint start = platform::Clock::now();
    std::vector<Attempt> attempts;
    recordAttempts(attempts, [&] {
        const auto minuteNow =
            std::chrono::duration_cast<std::chrono::minutes>(platform::Clock::now() - start)
                .count();
        return FakeReply::empty(minuteNow < 90 ? 401 : minuteNow < 100 ? 200 : 403);
    });
    int m = 0;
    auto hearUntil = [&](int minute) {
        while (m < minute) {
            deliver(m++);
            runFor(std::chrono::minutes(1));
        }
    };
    // Kept for the hour (the refusal at minute 60 too): nothing to tell.
    hearUntil(61);
    EXPECT_EQ(consoleLinesStartingWith(anyLine), 0u);
    EXPECT_EQ(storedForwardQueue().size(), 61u);
    // The first refusal past the hour drops all 62 waiting, and the host hears of it once.
    hearUntil(90);
    EXPECT_EQ(consoleLinesEqualTo(anyLine +
                                  "401 for more than an hour: the 62 forwards it refused were "
                                  "dropped and will not reach it; until it answers anything but "
                                  "401 or 403, every batch it refuses is dropped"),
              1u);
    EXPECT_EQ(consoleLinesStartingWith(anyLine), 1u);
    // Taken again: the run of refusals is over, and the next one keeps for an hour again.
    hearUntil(160);
    EXPECT_EQ(consoleLinesStartingWith(anyLine), 1u);
    EXPECT_FALSE(storedForwardQueue().empty());
    hearUntil(170);
    EXPECT_EQ(consoleLinesStartingWith(anyLine + "403 for more than an hour: "), 1u);
    EXPECT_EQ(consoleLinesStartingWith(anyLine), 2u);
    EXPECT_TRUE(storedForwardQueue().empty());
}

TEST_F(ForwarderTest, AnUnansweredSendHoldsTheNextFor900SecondsAndItsLateAnswerIsIgnored) {
    auto configuration = platform::HttpSession::shared().configuration();
    configuration.timeout = std::chrono::hours(3);
    platform::HttpSession::shared().setConfiguration(configuration);
    useEndpoint(FakeReply::empty(200).after(std::chrono::seconds(2000)));
    deliver(0);
    runFor(std::chrono::seconds(900));
    deliver(1);
    settle();
    EXPECT_EQ(forwards(), 1u);
    runFor(std::chrono::seconds(1));
    deliver(2);  // overdue: a new send carries everything queued
    settle();
    EXPECT_EQ(forwards(), 2u);
    // The first send's answer arrives at 2000 s, while the second is open: it is ignored, so the
    // second still holds the flag and everything it carries stays queued.
    runFor(std::chrono::seconds(1100));
    EXPECT_TRUE(PersistentManager::shared().readBool(Costants::SEMAPHOR_FORWADING_LOCATIONS));
    EXPECT_EQ(storedForwardQueue().size(), 3u);
    runFor(std::chrono::hours(1));
    EXPECT_EQ(forwardedLatitudes(), (std::vector<double>{lat(0), lat(0), lat(1), lat(2)}));
    EXPECT_TRUE(storedForwardQueue().empty());
}

TEST_F(ForwarderTest, AStoredQueueGoesOutWithEveryPositionThatHasAPlaceAndATime) {
    // What a relaunch finds stored: the confirmation is not part of a forward, so whatever it
    // holds keeps the position; one without a place would go out as made up, and is left out.
    auto stored = [](int m, const char* confirmedAt) {
        auto record = positionAt(wire(minute(m)), lat(m));
        if (confirmedAt == nullptr) {
            record.values().erase("confirmedAt");
        } else {
            record.values()["confirmedAt"] = confirmedAt;
        }
        return *record.serializeJson();
    };
    auto placeless = positionAt(wire(minute(3)), lat(3));
    placeless.values().erase("lat");
    PersistentManager::shared().storeListString(
        Costants::QUEUE_LOCS_TO_BE_FORWARDED,
        {stored(0, "2026-03-02T09:05:00Z"), stored(1, nullptr), stored(2, ""), stored(4, "later"),
         *placeless.serializeJson()});
    useEndpoint();
    deliver(10);
    settle();
    EXPECT_EQ(forwardedLatitudes(), (std::vector<double>{lat(0), lat(1), lat(2), lat(4), lat(10)}));
    EXPECT_TRUE(storedForwardQueue().empty());
}

TEST_F(ForwarderTest, TheQueueKeepsThe300Newest) {
    useEndpoint();
    fake->clearHandlers();
    int m = 0;
    waitingAtLaunch(m, 299);
    deliver(299);  // the send opens with the 300 waiting
    ASSERT_EQ(forwards(), 1u);
    ASSERT_EQ(storedForwardQueue().size(), 300u);
    EXPECT_EQ(PositionModel::fromJsonString(storedForwardQueue().front()).getLat(), lat(0));
    deliver(300);
    ASSERT_EQ(storedForwardQueue().size(), 300u);
    EXPECT_EQ(PositionModel::fromJsonString(storedForwardQueue().front()).getLat(), lat(1));
    // The open send carried position 0, dropped meanwhile: its answer removes only what it sent,
    // and position 300 goes with the next.
    answer(FakeReply::empty(200));
    runFor(std::chrono::seconds(901));
    deliver(301);
    runFor(std::chrono::seconds(5));
    EXPECT_TRUE(storedForwardQueue().empty());
    EXPECT_EQ(forwardedLatitudes().size(), 1u + 301u);
    // It reached the endpoint with that send: none was dropped.
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The forwarding queue"), 0u);
}

TEST_F(ForwarderTest, AForwardDroppedWhileTheOpenSendCarriesItCountsOnlyOnceThatSendFails) {
    struct Case {
        const char* name;
        // The open send's answer.
        FakeReply reply;
        // Whether the overflow counts the forward it carried as dropped.
        bool dropped;
        // Whether the application ends before the answer comes.
        bool endsFirst = false;
    };
    // An answer after 2000 s: the send is given up on at 900 s, and a new one starts.
    const FakeReply late = FakeReply::empty(200).after(std::chrono::seconds(2000));
    const Case cases[] = {
        {"taken", FakeReply::empty(200), false},
        {"refused by the endpoint", FakeReply::empty(400), false},
        {"a failing endpoint", FakeReply::empty(503), true},
        {"a lost connection", FakeReply::noReply(), true},
        {"given up on", late, true},
        {"the application ends first", FakeReply::empty(200), true, true},
    };
    int m = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool givenUp = c.reply.delay > std::chrono::seconds(900);
        // A launch of its own for each case, with only the queue it stores waiting.
        EXPECT_TRUE(runInChild([&] {
                        auto configuration = platform::HttpSession::shared().configuration();
                        configuration.timeout = std::chrono::hours(3);
                        platform::HttpSession::shared().setConfiguration(configuration);
                        useEndpoint(c.reply);
                        if (!givenUp) {
                            fake->clearHandlers();  // answered once all are queued
                        }
                        // The open send carries the 300 waiting; one more drops the oldest of
                        // them from the queue.
                        waitingAtLaunch(m, 299);
                        deliver(m++);
                        ASSERT_EQ(forwards(), 1u);
                        deliver(m++);
                        ASSERT_EQ(storedForwardQueue().size(), 300u);
                        ASSERT_EQ(forwards(), 1u);
                        EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The forwarding queue"), 0u)
                            << "the open send may still deliver it";
                        if (givenUp) {
                            runFor(std::chrono::seconds(901));
                            ForwarderLocation::sharedInstance().resumeForwarding();
                            ASSERT_EQ(forwards(), 2u);
                        } else if (!c.endsFirst) {
                            answer(c.reply);
                            settle();
                        }
                        platform::Application::shared().terminate();
                        EXPECT_EQ(consoleLinesEqualTo("[Quorvel]: The forwarding queue overflowed "
                                                      "until the application ended: 1 forward "
                                                      "was dropped in all and will not reach the "
                                                      "host's endpoint"),
                                  c.dropped ? 1u : 0u);
                        EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The forwarding queue"),
                                  c.dropped ? 2u : 0u);
                    }).passed());
    }
}

TEST_F(ForwarderTest, AnOverflowTellsTheHostOncePerStreakHowManyForwardsItDropped) {
    const std::string line =
        "[Quorvel]: The forwarding queue is full (300 forwards wait): the oldest 1 forward was "
        "dropped and will not reach the host's endpoint; until a batch gets through, every "
        "forward more drops the oldest again";
    const std::string anyOverflow = "[Quorvel]: The forwarding queue is full";
    useEndpoint();
    platform::Reachability::setOverride(false);  // nothing gets through
    int m = 0;
    auto hear = [&](int count) {
        for (int i = 0; i < count; ++i) {
            deliver(m++);
        }
    };
    waitingAtLaunch(m, 299);
    hear(1);
    EXPECT_EQ(consoleLinesStartingWith(anyOverflow), 0u) << "300 waiting is not an overflow yet";
    hear(1);
    ASSERT_EQ(storedForwardQueue().size(), 300u);
    EXPECT_EQ(consoleLinesEqualTo(line), 1u);
    // The same streak: every position more drops the oldest again, and the host is not told again.
    hear(20);
    EXPECT_EQ(consoleLinesStartingWith(anyOverflow), 1u);
    // A failing endpoint does not end the streak: its batch is kept.
    answer(FakeReply::empty(503));
    platform::Reachability::setOverride(true);
    ForwarderLocation::sharedInstance().resumeForwarding();
    settle();
    ASSERT_EQ(forwards(), 1u);
    hear(1);
    EXPECT_EQ(consoleLinesStartingWith(anyOverflow), 1u);

    // A forward gets through: the streak ends, and the next overflow is a new one.
    answer(FakeReply::empty(200));
    runFor(std::chrono::minutes(2));
    ASSERT_TRUE(storedForwardQueue().empty());
    platform::Reachability::setOverride(false);
    hear(301);
    EXPECT_EQ(consoleLinesEqualTo(line), 2u);
    EXPECT_EQ(consoleLinesStartingWith(anyOverflow), 2u);
}

TEST_F(ForwarderTest, OffSwitchMissingOrUnusableEndpointKeepPositionsWithoutHoldingTheNextSend) {
    auto& forwarder = ForwarderLocation::sharedInstance();
    deliver(0);  // no endpoint: neither queued nor sent
    useEndpoint();
    forwarder.setEnabled(false);
    deliver(1);
    settle();
    EXPECT_FALSE(PersistentManager::shared().readBool(Costants::SEMAPHOR_FORWADING_LOCATIONS));
    EXPECT_TRUE(storedForwardQueue().empty());
    EXPECT_EQ(forwards(), 0u);

    // Switched off while a send fails: the batch stays and goes once forwarding is back on.
    forwarder.setEnabled(true);
    answer(FakeReply::empty(500).after(std::chrono::seconds(1)));
    deliver(2);
    forwarder.setEnabled(false);
    runFor(std::chrono::hours(1));
    EXPECT_EQ(forwards(), 1u);
    EXPECT_EQ(storedForwardQueue().size(), 1u);
    answer(FakeReply::empty(200));
    forwarder.setEnabled(true);
    ForwarderLocation::sharedInstance().resumeForwarding();
    settle();
    EXPECT_EQ(forwards(), 2u);
    EXPECT_TRUE(storedForwardQueue().empty());

    // The host clears the URL on the shared object: nothing is sent and nothing is lost.
    forwarder.endpointObject()->setUrl("not a url");
    runFor(std::chrono::hours(1));
    forwarder.endpointObject()->setUrl(kHostUrl);
    deliver(3);
    settle();
    EXPECT_EQ(forwards(), 3u);
    EXPECT_EQ(forwardedLatitudes().back(), lat(3));
}

TEST_F(ForwarderTest, AForwardMadeOfflineGoesOutWhenTheNetworkReturns) {
    useEndpoint();
    platform::Reachability::setOverride(false);
    deliver(0);
    deliver(1);
    runFor(std::chrono::hours(2));
    EXPECT_EQ(fake->requests().size(), 0u) << "no request, and no backend token asked for";
    EXPECT_EQ(storedForwardQueue().size(), 2u);
    platform::Reachability::setOverride(true);
    runFor(std::chrono::seconds(31));
    EXPECT_EQ(forwardedLatitudes(), (std::vector<double>{lat(0), lat(1)}));
    EXPECT_TRUE(storedForwardQueue().empty());
}

TEST_F(ForwarderTest, ALaunchSendsWhatAnEarlierProcessLeftQueuedOrInFlight) {
    // First launch: one position answered, one sent but never answered, one queued behind it.
    ASSERT_EQ(runInChildFor<std::size_t>([this] {
                  useEndpoint();
                  deliver(0);
                  settle();
                  answer(FakeReply::empty(200).after(std::chrono::seconds(10)));
                  deliver(1);
                  deliver(2);
                  settle();
                  return static_cast<std::size_t>(forwards());
              }),
              2u)
        << "forwards the first launch sent";
    EXPECT_EQ(storedForwardQueue().size(), 2u);
    EXPECT_TRUE(PersistentManager::shared().readBool(Costants::SEMAPHOR_FORWADING_LOCATIONS));

    // Relaunch: the flag of a process that is gone holds nothing back.
    answer(FakeReply::empty(200));
    ForwarderLocation::sharedInstance().resumeForwarding();
    settle();
    EXPECT_EQ(forwardedLatitudes(), (std::vector<double>{lat(1), lat(2)}));
    EXPECT_TRUE(storedForwardQueue().empty());
    EXPECT_FALSE(PersistentManager::shared().readBool(Costants::SEMAPHOR_FORWADING_LOCATIONS));
}

TEST_F(ForwarderTest, ASendLeftOpenByAKilledLaunchHoldsNoForwardOfTheNext) {
    // The launch is killed with its send at the endpoint and the answer still to come (it comes
    // 30 s late); the next launch, a minute later and well inside the 900 s a send of its own
    // would hold, forwards at its first trigger: the launch itself, or a delivered position.
    struct Case {
        const char* trigger;
        bool byPosition;
    };
    for (const Case c : {Case{"the launch", false}, Case{"a delivered position", true}}) {
        SCOPED_TRACE(std::string("first trigger: ") + c.trigger);
        const ChildRun killed = runInChild([&] {
            useEndpoint(FakeReply::empty(200).after(std::chrono::seconds(30)));
            deliver(0);
            deliver(1);  // waits behind the open send
            settle();
            ASSERT_EQ(forwards(), 1u);
            runFor(std::chrono::seconds(5));
            ::kill(::getpid(), SIGKILL);
        });
        ASSERT_EQ(killed.signal, SIGKILL) << killed.failures;
        ASSERT_TRUE(PersistentManager::shared().readBool(Costants::SEMAPHOR_FORWADING_LOCATIONS));
        const auto left =
            PersistentManager::shared().readDate(Costants::ELAPSING_SEMAPHOR_FORWADING_LOCATIONS);
        ASSERT_TRUE(left) << "the killed launch left its send open";
        ASSERT_EQ(storedForwardQueue().size(), 2u);

        const auto next = runInChildFor<json>([&] {
            platform::Clock::advanceTo(*left + std::chrono::seconds(60));
            useEndpoint();  // the host sets its endpoint at every launch
            if (c.byPosition) {
                deliver(2);
            } else {
                ForwarderLocation::sharedInstance().resumeForwarding();
            }
            settle();
            return json{{"forwards", forwards()},
                        {"sent", forwardedLatitudes()},
                        {"queued", storedForwardQueue().size()},
                        {"open", PersistentManager::shared().readBool(
                                     Costants::SEMAPHOR_FORWADING_LOCATIONS)}};
        });
        const std::vector<double> expected = c.byPosition
                                                 ? std::vector<double>{lat(0), lat(1), lat(2)}
                                                 : std::vector<double>{lat(0), lat(1)};
        EXPECT_EQ(next["forwards"], 1u) << next.dump();
        EXPECT_EQ(next["sent"].get<std::vector<double>>(), expected) << next.dump();
        EXPECT_EQ(next["queued"], 0u);
        EXPECT_EQ(next["open"], false);
    }
}

TEST_F(ForwarderTest, ASuspendedApplicationSendsNothingAndRetriesAtItsNextWake) {
    auto& app = platform::Application::shared();
    struct Case {
        const char* name;
        std::function<void()> wake;
        bool answeredInTheWake;  // else the answer waits for the wake after
    };
    auto fetch = [&app](bool completeAtOnce) {
        app.setBackgroundFetchHandler(
            [completeAtOnce](const platform::BackgroundFetchCompletion& done) {
                if (completeAtOnce) {
                    done(platform::BackgroundFetchResult::NoData);
                }
            });
        app.performBackgroundFetch(std::chrono::seconds(30));
    };
    const Case cases[] = {
        {"a location event", [&] { app.wakeFor(std::chrono::seconds(10)); }, true},
        {"a background fetch that runs its window", [&] { fetch(false); }, true},
        // The host tells the OS at once that it is done: the send opens no background task.
        {"a background fetch completed at once", [&] { fetch(true); }, false},
    };
    app.setSuspensionModelEnabled(true);
    int m = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.setStateSilently(platform::ApplicationState::Active);
        // A failing endpoint while the app runs: the batch waits for the retry.
        useEndpoint(FakeReply::empty(503));
        deliver(m);
        settle();
        const std::size_t sent = forwards();
        ASSERT_EQ(storedForwardQueue().size(), 1u);
        answer(FakeReply::empty(200));
        app.setStateSilently(platform::ApplicationState::Background);
        ASSERT_TRUE(app.isSuspended());
        // The retry comes due and passes while the app is suspended: nothing goes out.
        runFor(std::chrono::hours(2));
        EXPECT_EQ(forwards(), sent);
        EXPECT_EQ(storedForwardQueue().size(), 1u);

        c.wake();
        runFor(std::chrono::hours(1));
        EXPECT_EQ(forwards(), sent + 1) << "the retry runs at the wake";
        EXPECT_EQ(forwardedLatitudes().back(), lat(m));
        EXPECT_EQ(storedForwardQueue().empty(), c.answeredInTheWake);
        app.wakeFor(std::chrono::seconds(10));
        runFor(std::chrono::minutes(1));
        EXPECT_EQ(forwards(), sent + 1);
        EXPECT_TRUE(storedForwardQueue().empty());
        ++m;
    }
}

}  // namespace
