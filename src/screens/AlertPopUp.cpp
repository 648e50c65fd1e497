/*
 * Keeps one process-wide slot for the popup window and presents each alert in a fresh window
 * stored there.
 */
#include "screens/AlertPopUp.h"

#include "platform/runtime/ProcessState.h"

namespace quorvel {

std::shared_ptr<platform::Window>& windowsPopUp() {
    // The holder is allocated once and never freed, so the reset hook registered here can keep
    // pointing at it.
    static auto* window = [] {
        auto* made = new std::shared_ptr<platform::Window>;
        // The pop-up's window belongs to the launch that showed it.
        platform::atEveryProcessReset([made](platform::ResetDepth) {
            if (*made) {
                // A window still held at reset is moved into a retired holder instead of being
                // destroyed; the slot is emptied either way.
                platform::keepRetired(new std::shared_ptr<platform::Window>(std::move(*made)));
            }
            made->reset();
        });
        return made;
    }();
    return *window;
}

void showPopUp(const std::shared_ptr<platform::AlertController>& alert) {
    auto& window = windowsPopUp();
    window = std::make_shared<platform::Window>(platform::Screen::mainBounds());
    auto root = std::make_shared<platform::ViewController>();
    root->setBackgroundColor(platform::Color::clear());
    window->setRootViewController(root);
    window->setWindowLevel(platform::kWindowLevelAlert + 1.0);
    window->makeKeyAndVisible();
    root->present(alert, true, nullptr);
}

}  // namespace quorvel
