#pragma once
// The urgency rules of the position upload: whether a batch of queued positions (a POST) or the
// waiting confirmation patch of the last pushed position (a PATCH) is worth a backend call now.
// A batch is due when the queued positions cover, since the last pushed one, at least an hour,
// a kilometre and ten positions together, or half a day, 300 km or 25 positions alone, or when a
// queued position holds a stay longer than 300 s. A patch is due when the stay grew by at least
// 300 s and by at least three quarters of its new length, or by six hours, or did not grow.
// Nothing uploaded so far makes everything due.
#include <memory>
#include <vector>

#include "positions/PositionModel.h"
#include "positions/PositionPersistence.h"

namespace quorvel {

struct PositionUploadEvaluatorConst {
    static constexpr double MinTravelledDistance = 1000.0;              // metres
    static constexpr double MinElapsedTimeSeconds = 3600.0;             // seconds
    static constexpr long MinEnqueuedPosition = 10;                     // positions
    static constexpr double MaxTravelledDistance = 300000.0;            // metres
    static constexpr double MaxElapsedTimeSeconds = 43200.0;            // seconds
    static constexpr long MaxEnqueuedPosition = 25;                     // positions
    static constexpr double MaxAdditionalConfirmTimeSeconds = 21600.0;  // seconds
    static constexpr double MinAdditionalConfirmTimeSeconds = 300.0;    // seconds
    static constexpr double MinConfirmTimeRatio = 0.75;                 // ratio
};

struct PositionUploadEvaluator {
    /// Whether a backend call is due: no last pushed position, a due batch, or a due patch.
    static bool isUploadNeeded(const std::vector<std::shared_ptr<PositionModel>>& queue,
                               const std::shared_ptr<PositionModelWrapped>& patch,
                               const std::shared_ptr<PositionModelWrapped>& lastPushed);

private:
    static bool isPushUrgent(const std::vector<std::shared_ptr<PositionModel>>& queue,
                             const PositionModelWrapped& lastPushed);
    static bool isPatchUrgent(const std::shared_ptr<PositionModelWrapped>& patch,
                              const PositionModelWrapped& lastPushed);
    /// Metres from the last pushed position through the queued ones, by the platform's distance.
    static double computeTravelledSpaceSinceLastPushed(
        const PositionModelWrapped& lastPushed,
        const std::vector<std::shared_ptr<PositionModel>>& queue);
};

}  // namespace quorvel
