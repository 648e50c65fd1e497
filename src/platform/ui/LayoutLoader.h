#pragma once
// Layout files: a screen's views described in a resource of a bundle ("<name>.layout", JSON), built
// into a view tree and connected to the controller that owns it.
//
//   {"view": {"class": "View", "id": "root", "subviews": [
//        {"class": "Label", "id": "title", "text": "", "textColor": "#000000"},
//        {"class": "Button", "id": "ok", "title": "OK", "backgroundColor": "#000000FF"}]},
//    "constraints": [{"id": "leading", "constant": 0}],
//    "outlets": {"titleLabel": "title", "okButton": "ok", "constraintLeading": "leading"},
//    "actions": [{"sender": "ok", "event": "touchUpInside", "selector": "tapOk:"}]}
//
// Classes: View, Label, TextView, Button, Switch, ImageView. Properties: "frame" [x, y, w, h],
// "backgroundColor", "hidden", "text", "textColor", "title", "titleColor", "on", "thumbTintColor",
// "image" (the name of an image of the same bundle). Colours are "#RRGGBB" or "#RRGGBBAA".
// A frame places the view in its superview; a view without one fills the screen at 0, 0. A
// constraint with "leadingOf" names a view whose leading offset in its superview is the
// constraint's constant: {"id": "leading", "constant": 375, "leadingOf": "page"}.
// Events: "touchUpInside", "valueChanged".
#include <memory>
#include <optional>
#include <string>

namespace quorvel::platform {

class Bundle;
class View;
class ViewController;

/// Deepest nesting of views a layout may describe (the root is level 1); deeper layouts are
/// refused.
inline constexpr int kMaxLayoutViewDepth = 64;

/// Loads the layout `name` of `bundle` for `owner`: builds the view tree into `root`, sets every
/// outlet the file names and adds every action with `owner` as target. Answers the reason when
/// the file is missing or malformed, when it connects an outlet or action the owner does not
/// have, or when it leaves out one that the owner requires; nothing when all went well. The file
/// is read as outside JSON (its nesting bounded), and its views nest at most kMaxLayoutViewDepth.
std::optional<std::string> loadLayout(const std::string& name, const Bundle& bundle,
                                      ViewController& owner, std::shared_ptr<View>& root);

}  // namespace quorvel::platform
