#pragma once
// The headless user interface: windows, view controllers and alert controllers as the app's code
// builds them, with nothing drawn. The screen is one process-wide list of windows; an alert is on
// screen while it is presented (directly or down a chain of presented controllers) in a visible
// window that is still alive. Tests and the demo read the alert on screen, find one of its actions
// by title and tap it; every presentation of an alert is recorded.
//
// Windows are owned by the app's code (std::shared_ptr); the screen only knows them while they
// live, so releasing the last reference to a window takes it, and what it presents, off screen.
// The key window is the one made key last; when it goes away no other window becomes key.
//
// Screens are view controllers whose view is built from a layout file (see LayoutLoader.h) and
// presented over the controller on display; tests and the demo find a view of the controller on
// top by its identifier, tap buttons and toggle switches, and read an ordered trace of what
// happened on screen (presentations, dismissals, animations, opened addresses).
//
// Everything runs on the main loop's thread; handlers run inside tap().
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/runtime/Object.h"

namespace quorvel::platform {

struct Rect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    bool operator==(const Rect& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

/// Red, green, blue and alpha, each 0..1.
struct Color {
    double red = 0.0;
    double green = 0.0;
    double blue = 0.0;
    double alpha = 0.0;
    static Color clear() { return {}; }
    static Color white() { return {1.0, 1.0, 1.0, 1.0}; }
    static Color black() { return {0.0, 0.0, 0.0, 1.0}; }
    /// Two-thirds white, opaque.
    static Color lightGray() { return {2.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0, 1.0}; }
    /// A colour from components 0..255 (each divided by 255).
    static Color fromBytes(unsigned red, unsigned green, unsigned blue, unsigned alpha) {
        return {red / 255.0, green / 255.0, blue / 255.0, alpha / 255.0};
    }
    bool operator==(const Color& o) const {
        return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
    }
};

class Screen {
public:
    /// The main screen's bounds in points.
    static Rect mainBounds() { return {0.0, 0.0, 375.0, 812.0}; }
};

// Window levels: windows of a higher level stand in front of those of a lower one.
inline constexpr double kWindowLevelNormal = 0.0;
inline constexpr double kWindowLevelStatusBar = 1000.0;
inline constexpr double kWindowLevelAlert = 2000.0;

class Window;
class View;
class Bundle;

// Interface orientation masks.
inline constexpr int kOrientationMaskPortrait = 2;
inline constexpr int kOrientationMaskAll = 30;

enum class ModalPresentationStyle : int { FullScreen = 0, Automatic = -2 };

/// A controller in its stored form, as a coder hands it to the controller it builds: the layout
/// `layoutName` of `bundle` that describes the controller's view and connects its outlets and
/// actions.
struct Coder {
    std::string layoutName;
    const Bundle* bundle = nullptr;
};

class ViewController : public virtual Object {
public:
    ViewController() = default;
    /// A controller whose view is the layout `nibName` of `bundle`, loaded on first use.
    ViewController(std::string nibName, const Bundle* bundle);
    /// A controller built from its stored form: its view is the coder's layout. Build it through
    /// decode(), which gives no controller when that layout cannot build it.
    explicit ViewController(const Coder& coder);
    /// Builds a `Controller` from `coder` (its constructor from a coder) and loads its view at
    /// once; null when the stored layout cannot build it (no bundle, no such layout, a malformed
    /// one, or one that leaves out an outlet or action the controller requires). A console line
    /// says why.
    template <class Controller>
    static std::shared_ptr<Controller> decode(const Coder& coder) {
        auto controller = std::make_shared<Controller>(coder);
        controller->loadViewIfNeeded();
        if (controller->loadError()) {
            return nullptr;
        }
        return controller;
    }
    ~ViewController() override;
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    Color backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(Color color) { backgroundColor_ = color; }

    // --- The view --------------------------------------------------------------------------
    /// The root view, loaded (and viewDidLoad run) on first use.
    View& view();
    bool isViewLoaded() const { return view_ != nullptr; }
    void loadViewIfNeeded();
    const std::optional<std::string>& nibName() const { return nibName_; }
    /// Why the layout could not be loaded; nothing when it loaded (or there is none).
    const std::optional<std::string>& loadError() const { return loadError_; }

    /// Builds the view: the layout when the controller has one, else a plain full-screen view.
    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool /*animated*/) {}
    virtual void viewDidAppear(bool /*animated*/) {}
    virtual int supportedInterfaceOrientations() const { return kOrientationMaskAll; }

    ModalPresentationStyle modalPresentationStyle() const { return modalPresentationStyle_; }
    void setModalPresentationStyle(ModalPresentationStyle style) {
        modalPresentationStyle_ = style;
    }

    // --- What the layout loader connects ----------------------------------------------------
    /// Sets the outlet `name` to `object`; false when the controller has no such outlet or the
    /// object is of the wrong kind.
    virtual bool setOutlet(const std::string& /*name*/, const std::shared_ptr<Object>& /*object*/) {
        return false;
    }
    /// The outlets and action selectors the layout must connect.
    virtual std::vector<std::string> requiredOutlets() const { return {}; }
    virtual std::vector<std::string> requiredActions() const { return {}; }
    virtual bool respondsToSelector(const std::string& /*selector*/) const { return false; }
    /// Runs the action `selector` with its sender.
    virtual void performAction(const std::string& /*selector*/, Object& /*sender*/) {}
    /// The name of the controller in the screen's trace.
    virtual std::string traceName() const { return nibName_.value_or("ViewController"); }

    /// Presents `controller` over this one. A controller that already presents another, or a
    /// controller that is already presented somewhere, presents nothing (a console line says so).
    /// The completion runs once the presentation is done.
    void present(const std::shared_ptr<ViewController>& controller, bool animated,
                 std::function<void()> completion);
    /// Dismisses the controller this one presents or, when it presents none, this one from its
    /// presenter. The completion runs once the dismissal is done.
    void dismiss(bool animated, std::function<void()> completion);
    std::shared_ptr<ViewController> presentedViewController() const { return presented_; }
    /// The controller that presents this one, null when none does.
    ViewController* presentingViewController() const { return presenting_; }

private:
    friend class UserInterface;
    Color backgroundColor_ = Color::white();
    std::shared_ptr<ViewController> presented_;
    ViewController* presenting_ = nullptr;
    std::optional<std::string> nibName_;
    const Bundle* nibBundle_ = nullptr;
    std::shared_ptr<View> view_;
    std::optional<std::string> loadError_;
    ModalPresentationStyle modalPresentationStyle_ = ModalPresentationStyle::Automatic;
};

/// A stack of controllers; the one on top is the visible one.
class NavigationController : public ViewController {
public:
    explicit NavigationController(std::shared_ptr<ViewController> root = nullptr) {
        if (root) {
            stack_.push_back(std::move(root));
        }
    }
    void pushViewController(std::shared_ptr<ViewController> controller) {
        stack_.push_back(std::move(controller));
    }
    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
    /// The controller on top of the stack; null when the stack is empty.
    std::shared_ptr<ViewController> visibleViewController() const {
        return stack_.empty() ? nullptr : stack_.back();
    }
    std::string traceName() const override { return "NavigationController"; }

private:
    std::vector<std::shared_ptr<ViewController>> stack_;
};

/// Tabs of controllers; one is selected.
class TabBarController : public ViewController {
public:
    void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers) {
        tabs_ = std::move(controllers);
        selected_ = 0;
    }
    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return tabs_; }
    void setSelectedIndex(std::size_t index) { selected_ = index; }
    /// The selected tab's controller; null when there is none.
    std::shared_ptr<ViewController> selectedViewController() const {
        return selected_ < tabs_.size() ? tabs_[selected_] : nullptr;
    }
    std::string traceName() const override { return "TabBarController"; }

private:
    std::vector<std::shared_ptr<ViewController>> tabs_;
    std::size_t selected_ = 0;
};

enum class AlertActionStyle : int { Default = 0, Cancel = 1, Destructive = 2 };
enum class AlertControllerStyle : int { ActionSheet = 0, Alert = 1 };
/// "default", "cancel", "destructive".
const char* toString(AlertActionStyle style);

class AlertAction {
public:
    using Handler = std::function<void(const AlertAction&)>;
    AlertAction(std::string title, AlertActionStyle style, Handler handler = nullptr)
        : title_(std::move(title)), style_(style), handler_(std::move(handler)) {}

    const std::string& title() const { return title_; }
    AlertActionStyle style() const { return style_; }

private:
    friend class UserInterface;
    std::string title_;
    AlertActionStyle style_;
    Handler handler_;
};

class AlertController : public ViewController {
public:
    AlertController(std::optional<std::string> title, std::optional<std::string> message,
                    AlertControllerStyle preferredStyle)
        : title_(std::move(title)), message_(std::move(message)), preferredStyle_(preferredStyle) {}
    std::string traceName() const override { return "AlertController"; }

    void addAction(AlertAction action) { actions_.push_back(std::move(action)); }
    const std::vector<AlertAction>& actions() const { return actions_; }
    const std::optional<std::string>& title() const { return title_; }
    const std::optional<std::string>& message() const { return message_; }
    AlertControllerStyle preferredStyle() const { return preferredStyle_; }
    /// Views shown between the message and the actions; null when there are none.
    const std::shared_ptr<View>& contentView() const { return contentView_; }
    void setContentView(std::shared_ptr<View> view) { contentView_ = std::move(view); }

private:
    std::shared_ptr<View> contentView_;
    std::optional<std::string> title_;
    std::optional<std::string> message_;
    AlertControllerStyle preferredStyle_;
    std::vector<AlertAction> actions_;
};

class Window : public virtual Object {
public:
    /// A hidden window with the given frame, known to the screen until it is destroyed.
    explicit Window(Rect frame);
    ~Window() override;
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    Rect frame() const { return frame_; }
    std::shared_ptr<ViewController> rootViewController() const { return root_; }
    void setRootViewController(std::shared_ptr<ViewController> controller) {
        root_ = std::move(controller);
    }
    double windowLevel() const { return level_; }
    void setWindowLevel(double level) { level_ = level; }
    /// Shows the window and makes it the key window.
    void makeKeyAndVisible();
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    bool isKeyWindow() const;

private:
    friend class UserInterface;
    Rect frame_;
    std::shared_ptr<ViewController> root_;
    double level_ = kWindowLevelNormal;
    bool hidden_ = true;
    std::uint64_t shownOrder_ = 0;
};

/// One presentation of an alert, as recorded by the screen.
struct AlertPresentation {
    TimePoint at;
    std::optional<std::string> title;
    std::optional<std::string> message;
    AlertControllerStyle style;
    /// Title and style of every action, in order.
    std::vector<std::pair<std::string, AlertActionStyle>> actions;
    bool animated;
    /// Level of the window the alert was presented in; nothing when it was presented by a
    /// controller in no window.
    std::optional<double> windowLevel;
};

class UserInterface {
public:
    static UserInterface& shared();

    // --- Observe -----------------------------------------------------------------------------
    /// The alert on screen: the one presented in the frontmost visible window that presents an
    /// alert (higher level first, then the window shown last); null when none is.
    std::shared_ptr<AlertController> visibleAlert() const;
    /// Every alert presentation so far, oldest first.
    const std::vector<AlertPresentation>& presentations() const { return presentations_; }
    /// The windows alive now, whatever their visibility.
    std::size_t windowCount() const { return windows_.size(); }
    /// The key window, null when there is none.
    Window* keyWindow() const { return key_; }

    // --- Drive -------------------------------------------------------------------------------
    /// Taps the action titled `title` of the alert on screen: the alert is dismissed, then the
    /// action's handler runs. False (and nothing happens) when no alert is on screen or it has no
    /// action with that title.
    bool tap(const std::string& title);

    /// Forgets the recorded presentations.
    void clearPresentations() { presentations_.clear(); }

    // --- Screens -----------------------------------------------------------------------------
    /// The controller the user sees: from the key window's root, down the presented controllers
    /// and into the visible child of navigation and tab bar controllers; null when there is no key
    /// window or it has no root.
    std::shared_ptr<ViewController> topViewController() const;
    /// The view with `identifier` in the view of the controller on top; null when there is none.
    std::shared_ptr<View> findView(const std::string& identifier) const;
    template <class T>
    std::shared_ptr<T> find(const std::string& identifier) const {
        return std::dynamic_pointer_cast<T>(findView(identifier));
    }
    // A finger reaches only what is on screen: a view of the controller on top in the visible
    // key window, neither it nor a view that holds it hidden, whose centre lies inside the window
    // and inside every view that holds it, and that is the frontmost view taking touches at that
    // point (a page placed over another covers it; labels and image views let touches through).
    // A refused touch does nothing, leaves its reason in lastRefusal() and says it on the
    // console.

    /// Taps the button `identifier` of the controller on top: its touch-up actions run. False
    /// (and nothing happens) when there is no such button or the user cannot reach it.
    bool tapView(const std::string& identifier);
    /// Toggles the switch `identifier` as a finger would: the state flips, then its value-changed
    /// actions run. False when there is no such switch or the user cannot reach it.
    bool toggle(const std::string& identifier);
    /// Taps the link `url` in the text view `identifier`: the address is opened outside the
    /// application. False (and nothing opens) when the text view shows no such link or the user
    /// cannot reach it.
    bool tapLink(const std::string& identifier, const std::string& url);
    /// Scrolls the text view `identifier` as a finger would, so that its text shows from the
    /// character at `location` (its end when the text is shorter). False (and nothing moves)
    /// when there is no such text view or the user cannot reach it.
    bool scrollText(const std::string& identifier, std::size_t location);
    /// Why the last refused tap, toggle, link tap or scroll was refused; empty after one that was
    /// done.
    const std::string& lastRefusal() const { return lastRefusal_; }

    /// Asks the system to open `url` outside the application; recorded, never followed.
    void openURL(const std::string& url);
    const std::vector<std::string>& openedURLs() const { return openedURLs_; }

    /// What happened on screen, in order: "present <name> fullScreen animated=0",
    /// "dismiss <name> animated=1", "animate 0.5", "layout", "open <url>", "tap <id>",
    /// "tap link <id> <url>", "toggle <id> on", "scroll <id> <location>", and lines app code adds
    /// with record().
    const std::vector<std::string>& trace() const { return trace_; }
    void record(std::string line) { trace_.push_back(std::move(line)); }
    void clearTrace() { trace_.clear(); }

    UserInterface(const UserInterface&) = delete;
    UserInterface& operator=(const UserInterface&) = delete;

private:
    friend class Window;
    friend class ViewController;
    UserInterface() = default;
    void add(Window* window) { windows_.push_back(window); }
    void remove(Window* window);
    void shown(Window& window);
    void presented(const ViewController& presenter, const ViewController& controller,
                   bool animated);
    /// The window whose controller chain holds `controller`, null when none does.
    Window* windowOf(const ViewController& controller) const;
    /// The view `identifier` of the controller on top when a finger can reach it and it is a
    /// `kind`; else null, with the reason in lastRefusal_.
    std::shared_ptr<View> reachable(const std::string& identifier,
                                    const std::function<bool(const View&)>& isKind,
                                    const std::string& kind);
    /// Leaves `reason` as the last refusal and says it; answers false.
    bool refuse(const std::string& reason);

    std::vector<Window*> windows_;
    Window* key_ = nullptr;
    std::uint64_t showCounter_ = 0;
    std::vector<AlertPresentation> presentations_;
    std::vector<std::string> openedURLs_;
    std::vector<std::string> trace_;
    std::string lastRefusal_;
};

}  // namespace quorvel::platform
