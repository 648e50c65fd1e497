#include "platform/ui/Views.h"

#include <sstream>

#include "platform/bundle/Bundle.h"

namespace quorvel::platform {

std::optional<Image> Image::named(const std::string& name, const Bundle& bundle) {
    if (name.empty()) {
        return std::nullopt;
    }
    for (const char* ext : {"png", "jpg"}) {
        if (auto path = bundle.pathForResource(name, ext)) {
            return Image{name, *path};
        }
    }
    return std::nullopt;
}

void View::addSubview(const std::shared_ptr<View>& view) {
    if (view) {
        subviews_.push_back(view);
    }
}

std::shared_ptr<View> View::find(const std::string& identifier) {
    for (const auto& sub : subviews_) {
        if (sub->identifier_ == identifier) {
            return sub;
        }
        if (auto found = sub->find(identifier)) {
            return found;
        }
    }
    return nullptr;
}

void View::layoutIfNeeded() {
    UserInterface::shared().record("layout");
}

void View::animate(double duration, const std::function<void()>& animations) {
    std::ostringstream line;
    line << "animate " << duration;
    UserInterface::shared().record(line.str());
    if (animations) {
        animations();
    }
}

void TextView::scrollRangeToVisible(std::size_t location, std::size_t) {
    scrollOffset_ = location;
}

void Control::addTarget(ViewController* target, std::string selector, ControlEvent event) {
    actions_.push_back({target, std::move(selector), event});
}

void Control::sendActions(ControlEvent event) {
    // An action may take the screen away: work on a copy.
    const auto actions = actions_;
    for (const auto& action : actions) {
        if (action.event == event && action.target) {
            action.target->performAction(action.selector, *this);
        }
    }
}

std::vector<std::string> Control::actions(ControlEvent event) const {
    std::vector<std::string> out;
    for (const auto& action : actions_) {
        if (action.event == event) {
            out.push_back(action.selector);
        }
    }
    return out;
}

void Switch::setOn(bool on, bool) {
    on_ = on;
}

}  // namespace quorvel::platform
