// stand-in until the owning subsystem lands: the module sync has no module document and no
// backend connection yet, so a request for a patch is only logged.
#include "diagnostics/Log.h"
#include "registration/QVModelUtility.h"

namespace quorvel {

void QVModelUtility::patchModuleDifferences() {
    if (patchInProgress) {
        return;
    }
    Log::logModule("module sync - difference requested, no module document to send yet");
}

}  // namespace quorvel
