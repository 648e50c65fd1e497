#pragma once
// Popups of location tracking are shown in a window of their own, above every window of the host,
// so that they appear whatever the host's screens are doing.
#include <memory>

#include "platform/ui/UserInterface.h"

namespace quorvel {

/// The dedicated window of the popup on screen; absent when none is. A popup's button handler
/// sets it absent, which releases the window and takes the popup off screen.
std::shared_ptr<platform::Window>& windowsPopUp();

/// Presents `alert` in a new dedicated window (a window held before is released): a clear root
/// controller, a level one above the alert level, made key and visible.
void showPopUp(const std::shared_ptr<platform::AlertController>& alert);

}  // namespace quorvel
