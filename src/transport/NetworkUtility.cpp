/*
 * Forwards the reachability question to the platform layer, adding nothing.
 */
#include "transport/NetworkUtility.h"

#include "platform/reachability/Reachability.h"

namespace quorvel {

bool NetworkUtility::isNetworkAvailable() const {
    return platform::Reachability::isNetworkAvailable();
}

}  // namespace quorvel
