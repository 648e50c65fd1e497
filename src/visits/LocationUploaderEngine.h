#pragma once
// The position uploader: the one process-wide engine (`shared()`) that the visit engine hands
// its accepted positions to and that Core asks to send at start-up and when tracking starts.
//
// Accepted positions are queued only while at least one consent is granted (others are dropped,
// logged) in a persisted queue ("keyPositionQueue": the positions' JSON texts, oldest first; a
// queue above 200 drops its oldest 25 before taking a new one). Each arrival asks for a send.
// A send POSTs the oldest 25 queued positions when the device has its device id and no upload is
// in flight; the persisted stamp "keyIntDateLastSending" (seconds since 1970 of the send, 0 when
// none is in flight, also the call id) marks the upload in flight and stops blocking once it is
// 600 s old, also across a relaunch. A success (status below 300) of the call in flight removes
// the positions sent and sends the next batch; any other answer keeps them and leaves the stamp
// to expire, so the next attempt comes 600 s later. An answer carrying another call's id is
// ignored.
//
// stand-in until the owning subsystem lands: no urgency rules (every queued position is due), no
// confirmation patches and no reconciliation with the backend's copies; a refused batch (4xx) is
// kept like any other failure.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/app/Application.h"
#include "positions/PositionModel.h"
#include "positions/PositionPersistence.h"

namespace quorvel {

/// Labels of the callers of sendToServer, used in its log lines only.
class SendToServerFrom {
public:
    SendToServerFrom() = delete;
    static inline const std::string Internal = "Internal";
    static inline const std::string InternalNewPositions = "Internal - new Positions Arrived";
    static inline const std::string CoreResponseVerificationAppId =
        "Core - responseVerificationAppId";
    static inline const std::string CoreStartTracking = "Core - Start Tracking";
};

class LocationUploaderEngine {
public:
    static LocationUploaderEngine& shared();

    static inline const std::string keyPositionQueue = "keyPositionQueue";
    static inline const std::string keyIntDateLastSending = "keyIntDateLastSending";
    static inline const std::string keyTimeIdentifier = "keyTimeIdentifierLocationUploader";
    /// Positions in one POST at most, and the block dropped when the queue is full.
    static constexpr std::size_t maxNumberOfPositionsToSend = 25;
    /// The queue is full above this many positions.
    static constexpr std::size_t maxNumberOfPositionsInQueue = 200;
    /// Seconds after which an upload still in flight no longer blocks the next.
    static constexpr std::int64_t maxWaitingForCallback = 600;

    /// Positions the visit engine accepted, in order: queued when at least one consent is
    /// granted, then a send is asked for.
    void newPositionsArrived(const std::vector<std::shared_ptr<PositionModel>>& positions,
                             const std::string& from);
    /// Sends the oldest queued positions when the device has its id and no upload is in flight;
    /// returns at once.
    void sendToServer(const std::string& from);
    /// The queued positions, oldest first.
    std::vector<PositionModel> getInternalQueue() const { return queue; }

    LocationUploaderEngine(const LocationUploaderEngine&) = delete;
    LocationUploaderEngine& operator=(const LocationUploaderEngine&) = delete;

private:
    LocationUploaderEngine();
    /// True when no upload is in flight, or the one in flight is 600 s old or older (it is then
    /// forgotten).
    bool checkDateSendingPending();
    void sendQueue();
    void callbackQueuePositions(const std::optional<nlohmann::json>& reply, std::int64_t status,
                                const std::vector<std::string>& sent);
    void storeQueue();
    void startBackgroundTask();
    void stopBackgroundTask();

    std::vector<PositionModel> queue;
    IntPersistence intDateSendingPending{keyIntDateLastSending};
    std::optional<platform::BackgroundTaskId> identifierTime;
};

}  // namespace quorvel
