#include "screens/AlertPopUp.h"

namespace quorvel {

std::shared_ptr<platform::Window>& windowsPopUp() {
    static auto* window = new std::shared_ptr<platform::Window>;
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
