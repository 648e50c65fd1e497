#pragma once
// The owner of the one consent screen (two pages: privacy text, then the switches).
//
// stand-in until the owning subsystem lands: no screen is shown; on a later loop turn the
// completion hears the consents as they are stored, as if the user closed the screen unchanged.
#include <functional>
#include <memory>

#include "consents/ConsentsMap.h"

namespace quorvel {

class ConsentsManager {
public:
    using Completion = std::function<void(std::shared_ptr<ConsentsMap>)>;

    static ConsentsManager& shared();
    /// Opens the screen on its privacy page.
    void showCompleteConsents(Completion completion);
    /// Opens the screen on its switches page.
    void showConsents(Completion completion);

    ConsentsManager(const ConsentsManager&) = delete;
    ConsentsManager& operator=(const ConsentsManager&) = delete;

private:
    ConsentsManager() = default;
    void closeLater(Completion completion);
};

}  // namespace quorvel
