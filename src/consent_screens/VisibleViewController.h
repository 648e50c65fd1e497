#pragma once
// Where the framework's screens are presented: over the controller the user sees now.
#include <memory>

#include "platform/ui/UserInterface.h"

namespace quorvel {

/// The controller on display: the key window's root controller resolved by
/// getVisibleViewController; null when there is no key window or it has no root.
std::shared_ptr<platform::ViewController> visibleViewController();

/// Follows the chain of presented controllers from `controller`; at its end, a navigation
/// controller gives its visible controller and a tab bar controller its selected one (one level,
/// no further); any other controller is itself the answer.
std::shared_ptr<platform::ViewController> getVisibleViewController(
    const std::shared_ptr<platform::ViewController>& controller);

/// A second walk from the key window's root: while the current controller presents another,
/// move to the last child of a presented navigation controller, the selected child of a presented
/// tab bar controller, or else the presented controller.
std::shared_ptr<platform::ViewController> topViewController();

/// Presents `controller` full screen, without animation, over the visible controller. False, with
/// "Top viewController is nil" on the error and the host's debug channels, when nothing is
/// visible; false when the visible controller does not take the presentation.
bool showViewControllerInVisibleController(
    const std::shared_ptr<platform::ViewController>& controller);

}  // namespace quorvel
