// stand-in until the owning subsystem lands
#include "diagnostics/ExceptionCommunicator.h"

#include "diagnostics/Log.h"
#include "facade/Costants.h"
#include "storage/PersistentManager.h"

namespace quorvel {

void ExceptionCommunicator::communicateExceptions() {
    auto list = PersistentManager::shared().readListString(Costants::QV_EXCEPTIONS);
    if (!list) {
        Log::logBehaviour("No exceptions found - 2");
        return;
    }
    if (list->empty()) {
        Log::logBehaviour("No exceptions found - 1");
        return;
    }
    Log::logBehaviour(std::to_string(list->size()) +
                      " stored exceptions, kept until crash reports can be uploaded");
}

}  // namespace quorvel
