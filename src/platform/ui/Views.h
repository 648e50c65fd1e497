#pragma once
// The headless views a screen is made of: plain views, labels, text views, buttons, switches,
// image views and layout constraints, with the properties app code sets and a test reads back.
// Nothing is drawn. Controls send their actions by selector name to the target that the layout
// loader connected (the controller that owns the layout); a test or the demo drives them through
// UserInterface (tap, toggle), which sends the same events a finger would.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/Object.h"
#include "platform/ui/UserInterface.h"

namespace quorvel::platform {

class Bundle;

/// An image found by name in a bundle (the file is not decoded).
struct Image {
    std::string name;
    std::string path;
    bool operator==(const Image& o) const { return name == o.name && path == o.path; }

    /// The image `name` of `bundle`: "name.png" or "name.jpg"; nothing when there is neither.
    static std::optional<Image> named(const std::string& name, const Bundle& bundle);
};

/// Text with the one attribute the screens use: the underline style (0 none, 1 single).
struct AttributedText {
    std::string text;
    int underlineStyle = 0;
    bool operator==(const AttributedText& o) const {
        return text == o.text && underlineStyle == o.underlineStyle;
    }
};

enum class ControlEvent : int { TouchUpInside = 0, ValueChanged = 1 };

class View : public virtual Object {
public:
    View() = default;
    explicit View(Rect frame)
        : x_(frame.x), y_(frame.y), bounds_{0.0, 0.0, frame.width, frame.height} {}
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    /// The name the layout file gives the view; tests and the demo find views by it.
    const std::string& identifier() const { return identifier_; }
    void setIdentifier(std::string id) { identifier_ = std::move(id); }

    std::optional<Color> backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(std::optional<Color> color) { backgroundColor_ = color; }
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    /// The view's own size, at origin 0.
    Rect bounds() const { return bounds_; }
    /// Changes the size; the place in the superview stays.
    void setBounds(Rect bounds) { bounds_ = bounds; }
    /// Place and size in the superview's coordinates.
    Rect frame() const { return {x_, y_, bounds_.width, bounds_.height}; }
    void setFrame(Rect frame) {
        x_ = frame.x;
        y_ = frame.y;
        bounds_ = {0.0, 0.0, frame.width, frame.height};
    }
    /// Whether touches stop at this view; labels and image views let them through to what lies
    /// behind.
    bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
    void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }

    void addSubview(const std::shared_ptr<View>& view);
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    /// The first view below this one (depth first) with that identifier; null when none has it.
    std::shared_ptr<View> find(const std::string& identifier);

    /// Applies pending layout changes now (recorded in the screen's trace).
    void layoutIfNeeded();

    /// Runs `animations` at once, recording an animation of `duration` seconds in the trace.
    static void animate(double duration, const std::function<void()>& animations);

private:
    std::string identifier_;
    std::optional<Color> backgroundColor_;
    bool hidden_ = false;
    bool userInteractionEnabled_ = true;
    double x_ = 0.0;
    double y_ = 0.0;
    Rect bounds_ = Screen::mainBounds();
    std::vector<std::shared_ptr<View>> subviews_;
};

class Label : public View {
public:
    Label() { setUserInteractionEnabled(false); }
    const std::string& text() const { return text_; }
    void setText(std::string text) { text_ = std::move(text); }
    std::optional<Color> textColor() const { return textColor_; }
    void setTextColor(std::optional<Color> color) { textColor_ = color; }

private:
    std::string text_;
    std::optional<Color> textColor_;
};

/// Scrollable, read-only text. Text is only ever shown as text: nothing in it is run or followed
/// on its own; the web addresses in it are links the user may tap.
class TextView : public View {
public:
    const std::string& text() const { return text_; }
    void setText(std::string text) { text_ = std::move(text); }
    /// The http and https addresses in the text, in order (an address ends at a blank; closing
    /// punctuation after it is not part of it).
    std::vector<std::string> links() const;
    std::optional<Color> textColor() const { return textColor_; }
    void setTextColor(std::optional<Color> color) { textColor_ = color; }
    /// Scrolls so that the range starting at `location` shows.
    void scrollRangeToVisible(std::size_t location, std::size_t length);
    /// The character offset of the text's first visible line.
    std::size_t scrollOffset() const { return scrollOffset_; }

private:
    std::string text_;
    std::optional<Color> textColor_;
    std::size_t scrollOffset_ = 0;
};

class ViewController;

/// A view that sends actions: a selector and the event that sends it, to one target.
class Control : public View {
public:
    void addTarget(ViewController* target, std::string selector, ControlEvent event);
    /// Sends every action registered for `event` to its target, in the order they were added.
    void sendActions(ControlEvent event);
    /// The selectors registered for `event`.
    std::vector<std::string> actions(ControlEvent event) const;

private:
    struct Action {
        ViewController* target;
        std::string selector;
        ControlEvent event;
    };
    std::vector<Action> actions_;
};

class Button : public Control {
public:
    /// The title for the normal state: the attributed title's text when one is set.
    std::string title() const { return attributedTitle_ ? attributedTitle_->text : title_; }
    void setTitle(std::string title) { title_ = std::move(title); }
    const std::optional<AttributedText>& attributedTitle() const { return attributedTitle_; }
    void setAttributedTitle(AttributedText title) { attributedTitle_ = std::move(title); }
    std::optional<Color> titleColor() const { return titleColor_; }
    void setTitleColor(std::optional<Color> color) { titleColor_ = color; }

private:
    std::string title_;
    std::optional<AttributedText> attributedTitle_;
    std::optional<Color> titleColor_;
};

class Switch : public Control {
public:
    bool isOn() const { return on_; }
    /// Sets the state from code: no event is sent.
    void setOn(bool on, bool animated);
    std::optional<Color> thumbTintColor() const { return thumbTintColor_; }
    void setThumbTintColor(std::optional<Color> color) { thumbTintColor_ = color; }

private:
    friend class UserInterface;
    bool on_ = false;
    std::optional<Color> thumbTintColor_;
};

class ImageView : public View {
public:
    ImageView() { setUserInteractionEnabled(false); }
    const std::optional<Image>& image() const { return image_; }
    void setImage(std::optional<Image> image) { image_ = std::move(image); }

private:
    std::optional<Image> image_;
};

/// A view whose subviews scroll within it.
class ScrollView : public View {
public:
    Rect contentSize() const { return contentSize_; }
    void setContentSize(double width, double height) { contentSize_ = {0.0, 0.0, width, height}; }

private:
    Rect contentSize_{};
};

/// The spinning wheel shown while something loads.
class ActivityIndicatorView : public View {
public:
    void startAnimating() { animating_ = true; }
    void stopAnimating() { animating_ = false; }
    bool isAnimating() const { return animating_; }

private:
    bool animating_ = false;
};

/// A layout constraint's constant: the one value the screens change at run time. A constraint
/// that places a view's leading edge moves that view within its superview as its constant changes.
class LayoutConstraint : public virtual Object {
public:
    double constant() const { return constant_; }
    void setConstant(double constant);
    const std::string& identifier() const { return identifier_; }
    void setIdentifier(std::string id) { identifier_ = std::move(id); }
    /// Makes the constant the leading offset of `view` (applied at once).
    void placeLeadingOf(const std::shared_ptr<View>& view);

private:
    double constant_ = 0.0;
    std::string identifier_;
    std::weak_ptr<View> leadingOf_;
};

}  // namespace quorvel::platform
