/*
 * Reads and writes the session label in the persistent store, asking framework control for a
 * module patch only when a set changes the stored value.
 */
#include "registration/Label.h"

#include "base/Costants.h"
#include "base/FrameworkControl.h"
#include "diagnostics/Log.h"
#include "storage/PersistentManager.h"

namespace quorvel {

void Label::setLabelSession(const std::optional<std::string>& label) {
    Log::logBehaviour("setting new label: " + toString(label));
    auto& store = PersistentManager::shared();
    // An equal value, including nothing against nothing, returns before any write or patch.
    if (store.readString(Costants::LABEL) == label) {
        return;
    }
    // Passing nothing removes the stored label, which is itself a change and so triggers the
    // patch.
    if (label) {
        store.storeString(Costants::LABEL, *label);
    } else {
        store.removeString(Costants::LABEL);
    }
    Log::logBehaviour("sending label to server...");
    frameworkControl().patchDifferenceModule();
}

std::optional<std::string> Label::getLabelSession() const {
    return PersistentManager::shared().readString(Costants::LABEL);
}

void Label::resetLabel() {
    PersistentManager::shared().removeString(Costants::LABEL);
}

}  // namespace quorvel
