#include "platform/ui/UserInterface.h"

#include <algorithm>

#include "platform/runtime/Console.h"

namespace quorvel::platform {

const char* toString(AlertActionStyle style) {
    switch (style) {
        case AlertActionStyle::Default:
            return "default";
        case AlertActionStyle::Cancel:
            return "cancel";
        case AlertActionStyle::Destructive:
            return "destructive";
    }
    return "default";
}

// --- ViewController ------------------------------------------------------------------------------

void ViewController::present(const std::shared_ptr<ViewController>& controller, bool animated,
                             std::function<void()> completion) {
    if (!controller) {
        return;
    }
    if (presented_) {
        Console::log(
            "Attempt to present a view controller on a view controller which is already "
            "presenting; nothing presented");
        return;
    }
    if (controller->presenting_ || controller.get() == this) {
        Console::log(
            "Attempt to present a view controller which is already presented; nothing "
            "presented");
        return;
    }
    presented_ = controller;
    controller->presenting_ = this;
    UserInterface::shared().presented(*this, *controller, animated);
    if (completion) {
        completion();
    }
}

void ViewController::dismiss(bool, std::function<void()> completion) {
    if (presented_) {
        // Whatever the presented controller presents goes with it.
        presented_->presenting_ = nullptr;
        presented_.reset();
    } else if (presenting_) {
        presenting_->dismiss(false, nullptr);
    }
    if (completion) {
        completion();
    }
}

// --- Window --------------------------------------------------------------------------------------

Window::Window(Rect frame) : frame_(frame) {
    UserInterface::shared().add(this);
}

Window::~Window() {
    UserInterface::shared().remove(this);
}

void Window::makeKeyAndVisible() {
    hidden_ = false;
    UserInterface::shared().shown(*this);
}

bool Window::isKeyWindow() const {
    return UserInterface::shared().keyWindow() == this;
}

// --- UserInterface -------------------------------------------------------------------------------

UserInterface& UserInterface::shared() {
    static UserInterface* instance = new UserInterface;
    return *instance;
}

void UserInterface::remove(Window* window) {
    windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
    if (key_ == window) {
        key_ = nullptr;
    }
}

void UserInterface::shown(Window& window) {
    window.shownOrder_ = ++showCounter_;
    key_ = &window;
}

Window* UserInterface::windowOf(const ViewController& controller) const {
    const ViewController* bottom = &controller;
    while (bottom->presenting_) {
        bottom = bottom->presenting_;
    }
    for (auto* window : windows_) {
        if (window->root_.get() == bottom) {
            return window;
        }
    }
    return nullptr;
}

void UserInterface::presented(const ViewController& presenter, const ViewController& controller,
                              bool animated) {
    const auto* alert = dynamic_cast<const AlertController*>(&controller);
    if (!alert) {
        return;
    }
    AlertPresentation record{
        Clock::now(), alert->title(), alert->message(), alert->preferredStyle(),
        {},           animated,       std::nullopt};
    for (const auto& action : alert->actions()) {
        record.actions.emplace_back(action.title(), action.style());
    }
    if (const auto* window = windowOf(presenter)) {
        record.windowLevel = window->level_;
    }
    presentations_.push_back(std::move(record));
}

std::shared_ptr<AlertController> UserInterface::visibleAlert() const {
    std::vector<const Window*> visible;
    for (const auto* window : windows_) {
        if (!window->hidden_) {
            visible.push_back(window);
        }
    }
    std::sort(visible.begin(), visible.end(), [](const Window* a, const Window* b) {
        if (a->level_ != b->level_) {
            return a->level_ > b->level_;
        }
        return a->shownOrder_ > b->shownOrder_;
    });
    for (const auto* window : visible) {
        std::shared_ptr<AlertController> found;
        for (auto c = window->root_; c; c = c->presented_) {
            if (auto alert = std::dynamic_pointer_cast<AlertController>(c)) {
                found = alert;
            }
        }
        if (found) {
            return found;
        }
    }
    return nullptr;
}

bool UserInterface::tap(const std::string& title) {
    auto alert = visibleAlert();
    if (!alert) {
        return false;
    }
    const auto& actions = alert->actions();
    auto it = std::find_if(actions.begin(), actions.end(),
                           [&](const AlertAction& a) { return a.title() == title; });
    if (it == actions.end()) {
        return false;
    }
    // The handler may release the window and with it the alert: keep both copies alive.
    const AlertAction action = *it;
    alert->dismiss(true, nullptr);
    if (action.handler_) {
        action.handler_(action);
    }
    return true;
}

}  // namespace quorvel::platform
