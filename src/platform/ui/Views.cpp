/*
 * Headless view behaviour: finding images by name, searching and recording subviews, extracting
 * links from text, dispatching control actions and moving a view when its constraint changes.
 * Views own their subviews through shared pointers, and find walks that tree. Layout and animation
 * only append lines to the shared UserInterface trace. A Control keeps its actions in order and
 * hands each one to its target by selector name. A LayoutConstraint holds its view weakly and
 * rewrites that view's x position whenever the constant is set.
 */
#include "platform/ui/Views.h"

#include <algorithm>
#include <sstream>
#include <string_view>

#include "platform/bundle/Bundle.h"

namespace quorvel::platform {

std::optional<Image> Image::named(const std::string& name, const Bundle& bundle) {
    if (name.empty()) {
        return std::nullopt;
    }
    // png is tried first, so when both files exist the png wins.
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
        // The search is pre-order: a match deep inside the first subview is returned before a
        // match in the second subview.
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

std::vector<std::string> TextView::links() const {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text_.size()) {
        const auto http = text_.find("http://", at);
        const auto https = text_.find("https://", at);
        const auto start = std::min(http, https);
        if (start == std::string::npos) {
            break;
        }
        auto end = start;
        // The address runs to the first blank or control byte, or to the end of the text.
        while (end < text_.size() && static_cast<unsigned char>(text_[end]) > 0x20) {
            ++end;
        }
        // The next search resumes after the whole run, before trimming, so the loop always
        // advances by at least the scheme's length.
        at = end;
        while (end > start &&
               std::string_view(".,;:!?)]}'\"").find(text_[end - 1]) != std::string_view::npos) {
            --end;
        }
        const std::string link = text_.substr(start, end - start);
        // A scheme with nothing after it is not a link.
        if (link != "http://" && link != "https://") {
            out.push_back(link);
        }
    }
    return out;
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
        // Actions with a null target are skipped. Because the loop uses the copy, actions added
        // during this send are not sent until the next one.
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

void LayoutConstraint::setConstant(double constant) {
    constant_ = constant;
    // If the view has been released, only the constant is stored.
    if (auto view = leadingOf_.lock()) {
        const Rect frame = view->frame();
        // Only x changes: the constant becomes the leading offset, and y and the size stay as they
        // were.
        view->setFrame({constant, frame.y, frame.width, frame.height});
    }
}

void LayoutConstraint::placeLeadingOf(const std::shared_ptr<View>& view) {
    leadingOf_ = view;
    // Reapplies the stored constant so the new view moves at once.
    setConstant(constant_);
}

}  // namespace quorvel::platform
