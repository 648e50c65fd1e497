/*
 * Finds the controller the user sees and presents the framework's screens over it.
 * visibleViewController starts at the key window's root and hands it to getVisibleViewController,
 * which recurses through presented controllers before unwrapping a container. topViewController
 * walks the same chain in a loop and unwraps containers along the way.
 * showViewControllerInVisibleController uses only the first walk.
 */
#include "consent_screens/VisibleViewController.h"

#include "diagnostics/Log.h"

namespace quorvel {

using platform::NavigationController;
using platform::TabBarController;
using platform::UserInterface;
using platform::ViewController;

std::shared_ptr<ViewController> getVisibleViewController(
    const std::shared_ptr<ViewController>& controller) {
    if (!controller) {
        return nullptr;
    }
    // Presented controllers are checked before containers, so a modal shown over a navigation or
    // tab bar controller wins, and nested presentations are followed to the last one.
    if (auto presented = controller->presentedViewController()) {
        return getVisibleViewController(presented);
    }
    if (auto* navigation = dynamic_cast<NavigationController*>(controller.get())) {
        return navigation->visibleViewController();
    }
    if (auto* tabs = dynamic_cast<TabBarController*>(controller.get())) {
        return tabs->selectedViewController();
    }
    return controller;
}

std::shared_ptr<ViewController> visibleViewController() {
    auto* window = UserInterface::shared().keyWindow();
    if (!window || !window->rootViewController()) {
        return nullptr;
    }
    return getVisibleViewController(window->rootViewController());
}

std::shared_ptr<ViewController> topViewController() {
    auto* window = UserInterface::shared().keyWindow();
    if (!window) {
        return nullptr;
    }
    auto top = window->rootViewController();
    // After moving into a container's child, the loop asks that child for its own presented
    // controller, so a modal shown from inside a navigation stack continues the walk.
    while (top && top->presentedViewController()) {
        auto presented = top->presentedViewController();
        if (auto* navigation = dynamic_cast<NavigationController*>(presented.get())) {
            // An empty navigation stack keeps the navigation controller itself, so the walk never
            // drops to null here.
            top = navigation->viewControllers().empty() ? presented
                                                        : navigation->viewControllers().back();
        } else if (auto* tabs = dynamic_cast<TabBarController*>(presented.get())) {
            auto selected = tabs->selectedViewController();
            top = selected ? selected : presented;
        } else {
            top = presented;
        }
    }
    return top;
}

bool showViewControllerInVisibleController(const std::shared_ptr<ViewController>& controller) {
    auto visible = visibleViewController();
    if (!visible) {
        Log::logErrors("Top viewController is nil");
        Log::logDebugMode("Top viewController is nil");
        return false;
    }
    // The style is set before the call so the screen covers the whole window.
    controller->setModalPresentationStyle(platform::ModalPresentationStyle::FullScreen);
    visible->present(controller, false, nullptr);
    // Success is read from the presenting link right after the call, not from a completion
    // handler.
    return controller->presentingViewController() != nullptr;
}

}  // namespace quorvel
