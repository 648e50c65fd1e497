#pragma once
// The position uploader: the one process-wide engine (`shared()`) that the visit engine hands its
// released positions to, that Core asks to send at start-up and when tracking starts, and whose
// queue the location-history query merges into its answer.
//
// Arrival: with at least one consent granted the positions go, in order, either into the upload
// queue (insert-or-replace rule) or, for a re-release of the last position the backend holds
// (same "timestamp", later "confirmedAt"), into the waiting patch that carries the backend's
// "id". Without consent only the newest position of a batch is kept, and it is processed first
// when a batch arrives with consent. A queue above 200 positions drops the waiting patch and its
// oldest 25 before taking a new one; the host's console hears of it once until an upload gets
// through, and of how many positions went in all when an upload gets through or the application
// ends. A position the POST in flight carries counts once that POST's answer does not confirm it
// (a batch the backend refuses counts for nothing), once the call is taken back from the
// transport, or when the application ends first.
//
// Sending: one request at a time, when the urgency rules say so: the PATCH of the waiting patch
// first, else a POST of the oldest 25 queued positions. The request in flight is marked by the
// persisted stamp "keyIntDateLastSending" (seconds since 1970, also the call id the answer must
// carry). A stamp 600 s old (or more than 600 s in the future) counts as lost, except while this
// process still waits for that call's answer: a call the transport holds (offline, waiting for a
// token or for the registration) is then taken back from the transport and sent again, so no
// second copy of a batch goes out. A stamp left by an earlier launch counts as lost at the first
// check: the answer it waits for went with that process. After a failed send the engine tries
// again on a timer.
//
// Answers: a POST's positions leave the queue by "timestamp" as the backend's copies confirm them
// (never more than were sent); the backend's copy of the newest becomes the last pushed position.
// A PATCH answered with a success delivered its confirmation whatever the body says: the last
// pushed position takes the later of the time sent and a readable one the body names for it.
// A refused batch (4xx other than 401, 403, 408 and 429) is dropped, a refused patch too, except
// a patch answered 404 (the backend no longer knows the position, as after a new enrolment),
// which is queued again as a new position; other failures keep everything for the retry. Each
// arrival and each answer is one store transaction.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/OverflowStreak.h"
#include "platform/app/Application.h"
#include "platform/clock/Clock.h"
#include "platform/mainloop/MainLoop.h"
#include "positions/PositionModel.h"
#include "positions/PositionPersistence.h"
#include "visits/LocationUploaderQueue.h"

namespace quorvel {

/// Labels of the callers of sendToServer, used in its log lines only.
class SendToServerFrom {
public:
    SendToServerFrom() = delete;
    static inline const std::string Internal = "Internal";
    static inline const std::string InternalNewPositions = "Internal - new Positions Arrived";
    static inline const std::string InternalRetry = "Internal - retry";
    static inline const std::string CoreResponseVerificationAppId =
        "Core - responseVerificationAppId";
    static inline const std::string CoreStartTracking = "Core - Start Tracking";
};

/// The engine's store keys and the name of its background task.
class LocationUploaderKey {
public:
    LocationUploaderKey() = delete;
    static inline const std::string lastPushed = "keyLastPushed";
    static inline const std::string waitingPatch = "keywaitingPatch";
    static inline const std::string positionQueue = "keyPositionQueue";
    static inline const std::string intDateLastSending = "keyIntDateLastSending";
    static inline const std::string keyTimeIdentifier = "keyTimeIdentifierLocationUploader";
    static inline const std::string lastArrivedWithoutConsent = "keyLastArrivedWithoutCosent";
};

class LocationUploaderConst {
public:
    LocationUploaderConst() = delete;
    /// A pending-call stamp this old (seconds, compared with its interval since now) is lost.
    static constexpr double maxWaintingForCallback = -600.0;
    /// Positions in one POST, and the blocks dropped on overflow.
    static constexpr std::size_t maxNumberOfPositionsToSend = 25;
    /// The queue is full above this many positions.
    static constexpr std::size_t maxNumberOfPositionsInQueue = 200;
};

class LocationUploaderEngine {
public:
    static LocationUploaderEngine& shared();

    static inline const std::string& keyPositionQueue = LocationUploaderKey::positionQueue;
    static inline const std::string& keyIntDateLastSending =
        LocationUploaderKey::intDateLastSending;

    /// Positions the visit engine released, in order.
    void newPositionsArrived(const std::vector<std::shared_ptr<PositionModel>>& positions,
                             const std::string& from);
    /// Sends the waiting patch or a batch when one is due and no request is in flight; returns at
    /// once.
    void sendToServer(const std::string& from);
    /// The queued positions, oldest first.
    std::vector<PositionModel> getInternalQueue() const;

    /// The backend's copy of the newest position it accepted, or nothing.
    std::shared_ptr<PositionModelWrapped> lastPushedPosition() { return lastPushed.position(); }
    /// The confirmation still to be PATCHed, or nothing.
    std::shared_ptr<PositionModelWrapped> waitingPatchPosition() {
        return waintingPatch.position();
    }

    LocationUploaderEngine(const LocationUploaderEngine&) = delete;
    LocationUploaderEngine& operator=(const LocationUploaderEngine&) = delete;

private:
    LocationUploaderEngine();

    // Arrival.
    void newPositionArrivedInternal(const std::shared_ptr<PositionModel>& position);
    bool checkIfQueueIsFull() const;
    void deleteWaitingPatchAndFirstPositions(std::size_t numberOfPositions);
    void processNewPosition(const std::shared_ptr<PositionModelWrapped>& wrapped);
    void updatePatchIfNecessary(const std::shared_ptr<PositionModelWrapped>& wrapped,
                                const std::shared_ptr<PositionModelWrapped>& lastPushedPos);
    void updateWaitingPatchIfNecessary(const std::shared_ptr<PositionModelWrapped>& wrapped);
    std::shared_ptr<PositionModelWrapped> lastArrivedCalculated();

    // Sending.
    bool checkDateSendingPending();
    bool checkSendPatch(const PositionModelWrapped& patch);
    void startBackgroundTask();
    void stopBackgroundTask();
    void sendPatch(const std::shared_ptr<PositionModelWrapped>& patch);
    void sendQueue();
    /// Tries again once the request in flight may count as lost.
    void scheduleRetry();

    // Answers.
    void callbackQueuePositions(const std::optional<nlohmann::json>& reply, std::int64_t statusCode,
                                const std::vector<std::string>& sent);
    /// A PATCH as it went: the position's "id" in its path, the confirmation in its body and its
    /// stamp.
    struct SentPatch {
        std::string id;
        platform::TimePoint confirmAt;
        std::int64_t stamp = 0;
    };
    void callbackPatchPositions(const std::optional<nlohmann::json>& reply, std::int64_t statusCode,
                                const SentPatch& sent);
    /// After a success answered to the PATCH in flight: the confirmation sent is delivered.
    void patchDelivered(const nlohmann::json& reply, const SentPatch& sent);
    /// Folds the backend's copies of a successful POST into the queue and the last pushed
    /// position; false when no copy matches what was sent.
    bool updateQueueAndLastPushedWithPositionsResponse(
        const std::vector<std::shared_ptr<PositionModel>>& positionResponse,
        const std::vector<std::string>& sent);
    /// After a PATCH answered 404: the waiting confirmation is queued again as a new position
    /// and the last pushed position forgotten; true when it was queued.
    bool uploadPatchAsNewPosition();
    void generatePatchWithPosition(const std::shared_ptr<PositionModel>& position);
    void deletePatchIfIsTheSameThatLastPushed();
    void printStateQueuesWtihMassage(const std::string& message);
    /// Decides what the overflow dropped while the POST in flight carried it: the timestamps in
    /// `reached` got through, the others count as dropped when `lost`.
    void settleCarried(const std::vector<std::string>& reached, bool lost);
    /// The answer's call id, when the reply is an object that carries one.
    static std::optional<std::int64_t> callId(const std::optional<nlohmann::json>& reply);
    /// Steps shared by both answers before their own handling; true when the answer is the call
    /// in flight's and goes on.
    bool acceptAnswer(const std::optional<nlohmann::json>& reply, std::int64_t statusCode,
                      const std::string& name);

    std::optional<platform::BackgroundTaskId> identifierTime;
    PositionModelWrappedPersistence lastPushed{LocationUploaderKey::lastPushed};
    PositionModelWrappedPersistence waintingPatch{LocationUploaderKey::waitingPatch};
    LocationUploaderQueue queue{LocationUploaderKey::positionQueue};
    IntPersistence intDateSendingPending{LocationUploaderKey::intDateLastSending};
    PositionModelWrappedPersistence lastArrivedWithoutConsent{
        LocationUploaderKey::lastArrivedWithoutConsent};
    /// The stamp of the request this process made and still waits an answer for.
    std::optional<std::int64_t> callAwaited;
    /// The stamp of the last request this process made. Every request stores its stamp over the
    /// one before, so a stored stamp other than this one was left by an earlier launch.
    std::optional<std::int64_t> lastCallSent;
    /// The timestamps the POST awaited carries (none while a PATCH is awaited), and those of them
    /// the overflow dropped from the queue meanwhile: they reach the backend only if its answer
    /// confirms them.
    std::vector<std::string> sending;
    std::vector<std::string> carriedAway;
    /// The overflow since the last upload that got through.
    OverflowStreak overflow{
        {.queue = "upload queue",
         .held = "more than " + std::to_string(LocationUploaderConst::maxNumberOfPositionsInQueue) +
                 " positions",
         .record = "heard position",
         .records = "heard positions",
         .destination = "the backend",
         .answer = "an upload",
         .meanwhile = "every " + std::to_string(LocationUploaderConst::maxNumberOfPositionsToSend) +
                      " positions more drop " +
                      std::to_string(LocationUploaderConst::maxNumberOfPositionsToSend) +
                      " again"}};
    std::shared_ptr<platform::Timer> retryTimer;
};

}  // namespace quorvel
