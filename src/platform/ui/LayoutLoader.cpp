/*
 * Builds a view tree from a bundle's "layout" JSON resource and wires it to its owning view
 * controller. Builder creates the views recursively and then the constraints, recording every
 * named object in one map. loadLayout then resolves outlets and actions by those names and checks
 * that the owner's required outlets and actions are all connected. Errors are raised as Failure or
 * JSON exceptions and come back as a message. root is assigned only after every step succeeds.
 */
#include "platform/ui/LayoutLoader.h"

#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/bundle/Bundle.h"
#include "platform/runtime/JsonLimits.h"
#include "platform/runtime/Utf8.h"
#include "platform/ui/Views.h"

namespace quorvel::platform {

namespace {

using nlohmann::json;

// Thrown only inside this file and caught in loadLayout(), which turns the reason into the
// returned message.
struct Failure {
    std::string reason;
};

std::optional<Color> colorOf(const json& node, const char* key) {
    // A missing key means no colour, so the setter receives nullopt.
    if (!node.contains(key)) {
        return std::nullopt;
    }
    const json& value = node.at(key);
    if (!value.is_string()) {
        throw Failure{std::string("\"") + key + "\" is not a colour text"};
    }
    const std::string text = value.get<std::string>();
    // Only "#" followed by 6 or 8 hex digits passes. "#FF8000" gives bytes 255, 128 and 0 with
    // alpha defaulting to 255, while "#FF800080" sets alpha to 128.
    const bool shape = (text.size() == 7 || text.size() == 9) && text[0] == '#' &&
                       text.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
    if (!shape) {
        throw Failure{"\"" + text + "\" is not a #RRGGBB or #RRGGBBAA colour"};
    }
    auto byte = [&](std::size_t at) {
        return static_cast<unsigned>(std::stoul(text.substr(at, 2), nullptr, 16));
    };
    return Color::fromBytes(byte(1), byte(3), byte(5), text.size() == 9 ? byte(7) : 255);
}

std::string textOf(const json& node, const char* key) {
    // A missing key yields an empty string. For "class" that empty string then fails as an unknown
    // class.
    if (!node.contains(key)) {
        return {};
    }
    if (!node.at(key).is_string()) {
        throw Failure{std::string("\"") + key + "\" is not a text"};
    }
    return node.at(key).get<std::string>();
}

class Builder {
public:
    Builder(const Bundle& bundle) : bundle_(bundle) {}

    std::shared_ptr<View> build(const json& node, int depth = 1) {
        if (!node.is_object()) {
            throw Failure{"a view is not an object"};
        }
        // The root is depth 1, so a tree may hold kMaxLayoutViewDepth levels. The check stops
        // runaway recursion on nested input.
        if (depth > kMaxLayoutViewDepth) {
            throw Failure{"views nest deeper than " + std::to_string(kMaxLayoutViewDepth) +
                          " levels"};
        }
        const std::string cls = textOf(node, "class");
        const std::string id = textOf(node, "id");
        std::shared_ptr<View> view;
        if (cls == "View") {
            view = std::make_shared<View>();
        } else if (cls == "Label") {
            auto label = std::make_shared<Label>();
            label->setText(textOf(node, "text"));
            label->setTextColor(colorOf(node, "textColor"));
            view = label;
        } else if (cls == "TextView") {
            auto text = std::make_shared<TextView>();
            text->setText(textOf(node, "text"));
            text->setTextColor(colorOf(node, "textColor"));
            view = text;
        } else if (cls == "Button") {
            auto button = std::make_shared<Button>();
            button->setTitle(textOf(node, "title"));
            button->setTitleColor(colorOf(node, "titleColor"));
            view = button;
        } else if (cls == "Switch") {
            auto control = std::make_shared<Switch>();
            // value() throws a JSON type error if "on" is present but not a boolean; loadLayout
            // reports it like a Failure. The same applies to "hidden" and "constant".
            control->setOn(node.value("on", false), false);
            control->setThumbTintColor(colorOf(node, "thumbTintColor"));
            view = control;
        } else if (cls == "ImageView") {
            auto image = std::make_shared<ImageView>();
            if (node.contains("image")) {
                image->setImage(Image::named(textOf(node, "image"), bundle_));
            }
            view = image;
        } else {
            throw Failure{"unknown view class \"" + cls + "\""};
        }
        view->setIdentifier(id);
        view->setBackgroundColor(colorOf(node, "backgroundColor"));
        view->setHidden(node.value("hidden", false));
        if (node.contains("frame")) {
            const json& f = node.at("frame");
            if (!f.is_array() || f.size() != 4 || !f[0].is_number() || !f[1].is_number() ||
                !f[2].is_number() || !f[3].is_number()) {
                throw Failure{"the frame of \"" + id + "\" is not [x, y, width, height]"};
            }
            view->setFrame(
                {f[0].get<double>(), f[1].get<double>(), f[2].get<double>(), f[3].get<double>()});
        }
        // Views without an id are not recorded and cannot be named by outlets, actions or
        // constraints. A view's id is recorded before its subviews, so a child that repeats it is
        // the one that fails.
        if (!id.empty() && !objects_.emplace(id, view).second) {
            throw Failure{"two objects are named \"" + id + "\""};
        }
        if (node.contains("subviews")) {
            if (!node.at("subviews").is_array()) {
                throw Failure{"the subviews of \"" + id + "\" are not a list"};
            }
            for (const auto& sub : node.at("subviews")) {
                view->addSubview(build(sub, depth + 1));
            }
        }
        return view;
    }

    void constraint(const json& node) {
        // Constraints share the object map with views, so an id used by a view cannot be reused
        // here.
        auto c = std::make_shared<LayoutConstraint>();
        const std::string id = textOf(node, "id");
        c->setIdentifier(id);
        c->setConstant(node.value("constant", 0.0));
        if (id.empty() || !objects_.emplace(id, c).second) {
            throw Failure{"a constraint has no name or a name already used"};
        }
        if (node.contains("leadingOf")) {
            // Constraints are built only after the whole view tree, so "leadingOf" may name any
            // view. Naming an unknown id or a constraint fails.
            auto view = std::dynamic_pointer_cast<View>(object(textOf(node, "leadingOf")));
            if (!view) {
                throw Failure{"the constraint \"" + id + "\" places no view of the layout"};
            }
            c->placeLeadingOf(view);
        }
    }

    std::shared_ptr<Object> object(const std::string& id) const {
        auto found = objects_.find(id);
        // Answers null for an unknown name, which callers report as a layout failure.
        return found == objects_.end() ? nullptr : found->second;
    }

private:
    const Bundle& bundle_;
    std::map<std::string, std::shared_ptr<Object>> objects_;
};

}  // namespace

std::optional<std::string> loadLayout(const std::string& name, const Bundle& bundle,
                                      ViewController& owner, std::shared_ptr<View>& root) {
    // Missing and unreadable resources give the same message.
    const auto bytes = bundle.contentsOfResource(name, "layout");
    if (!bytes) {
        return "the bundle has no layout \"" + name + "\" that can be read";
    }
    std::string error;
    const auto parsed = parseJsonText(*bytes, false, &error);
    if (!parsed) {
        return "the layout \"" + name + "\" is not a layout object: " + error;
    }
    const json& file = *parsed;
    // The view key is required; constraints, outlets and actions are optional.
    if (!file.is_object() || !file.contains("view")) {
        return "the layout \"" + name + "\" is not a layout object";
    }
    try {
        Builder builder(bundle);
        auto built = builder.build(file.at("view"));
        if (file.contains("constraints")) {
            for (const auto& c : file.at("constraints")) {
                builder.constraint(c);
            }
        }
        std::set<std::string> connected;
        if (file.contains("outlets")) {
            for (const auto& [outlet, id] : file.at("outlets").items()) {
                // A non-string id is treated like an unknown name.
                auto target = id.is_string() ? builder.object(id.get<std::string>()) : nullptr;
                if (!target) {
                    throw Failure{"the outlet \"" + outlet + "\" names no object of the layout"};
                }
                // setOutlet() answering false means the owner either lacks the outlet or cannot
                // take that kind of object.
                if (!owner.setOutlet(outlet, target)) {
                    throw Failure{"the owner has no outlet \"" + outlet + "\" of that kind"};
                }
                connected.insert(outlet);
            }
        }
        std::set<std::string> selectors;
        if (file.contains("actions")) {
            for (const auto& action : file.at("actions")) {
                const std::string sender = textOf(action, "sender");
                const std::string event = textOf(action, "event");
                const std::string selector = textOf(action, "selector");
                // The cast fails for unknown senders and for objects that are not controls, such
                // as a plain View or a constraint.
                auto control = std::dynamic_pointer_cast<Control>(builder.object(sender));
                if (!control) {
                    throw Failure{"the action \"" + selector + "\" has no control as sender"};
                }
                // Only these two event names are accepted, each mapped to its ControlEvent.
                if (event != "touchUpInside" && event != "valueChanged") {
                    throw Failure{"unknown event \"" + event + "\""};
                }
                if (!owner.respondsToSelector(selector)) {
                    throw Failure{"the owner has no action \"" + selector + "\""};
                }
                control->addTarget(&owner, selector,
                                   event == "touchUpInside" ? ControlEvent::TouchUpInside
                                                            : ControlEvent::ValueChanged);
                selectors.insert(selector);
            }
        }
        // The required checks run after all connections, so a file that names an outlet or action
        // twice still counts it once.
        for (const auto& outlet : owner.requiredOutlets()) {
            if (!connected.count(outlet)) {
                throw Failure{"the outlet \"" + outlet + "\" is not connected"};
            }
        }
        for (const auto& selector : owner.requiredActions()) {
            if (!selectors.count(selector)) {
                throw Failure{"the action \"" + selector + "\" is not connected"};
            }
        }
        // Until this point, root keeps its old value. A failure at any step returns a message and
        // leaves root unchanged.
        root = std::move(built);
    } catch (const Failure& failure) {
        return "layout \"" + name + "\": " + failure.reason;
    } catch (const nlohmann::json::exception& e) {
        // Errors from at() and get() on JSON of the wrong shape end up here, and their text goes
        // through shownText() before it is returned.
        return "layout \"" + name + "\": " + shownText(e.what());
    }
    return std::nullopt;
}

}  // namespace quorvel::platform
