/*
 * Implements a headless screen with no drawing. View controllers build their view on first use,
 * either from a layout or as a plain full-screen view, and chain presentations through a strong
 * presented_ link and a raw presenting_ back link. Windows register their raw pointer with the one
 * shared UserInterface while they live. The UserInterface walks from the key window's root down
 * the presentation chain and into navigation or tab children to find the controller on top. It
 * records alert presentations and trace lines, and simulates touches only after checking that a
 * finger could reach the view.
 */
#include "platform/ui/UserInterface.h"

#include <algorithm>

#include "platform/runtime/Console.h"
#include "platform/runtime/ProcessState.h"
#include "platform/ui/LayoutLoader.h"
#include "platform/ui/Views.h"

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
    // Reached only by a value outside the three named enumerators, such as one cast from another
    // integer.
    return "default";
}

// --- ViewController ------------------------------------------------------------------------------

ViewController::ViewController(std::string nibName, const Bundle* bundle)
    : nibName_(std::move(nibName)), nibBundle_(bundle) {}

// Only stores the layout name and bundle; nothing loads until loadViewIfNeeded, which decode()
// calls at once.
ViewController::ViewController(const Coder& coder)
    : ViewController(coder.layoutName, coder.bundle) {}

ViewController::~ViewController() = default;

View& ViewController::view() {
    loadViewIfNeeded();
    return *view_;
}

// Idempotent: viewDidLoad runs once, after the first load, because every later call returns here.
void ViewController::loadViewIfNeeded() {
    if (view_) {
        return;
    }
    loadView();
    // An overriding loadView may leave view_ null; the fallback keeps view() from dereferencing
    // null.
    if (!view_) {
        view_ = std::make_shared<View>(Screen::mainBounds());
    }
    viewDidLoad();
}

void ViewController::loadView() {
    if (!nibName_) {
        view_ = std::make_shared<View>(Screen::mainBounds());
        return;
    }
    std::shared_ptr<View> root;
    if (!nibBundle_) {
        loadError_ = "no bundle holds the layout \"" + *nibName_ + "\"";
    } else {
        // Assigned on every load, so a successful load leaves loadError_ empty.
        loadError_ = loadLayout(*nibName_, *nibBundle_, *this, root);
    }
    if (loadError_) {
        Console::log("Could not load the layout \"" + *nibName_ + "\": " + *loadError_);
        // A failed layout still yields a blank full-screen view, so the controller stays usable;
        // decode() discards it by checking loadError_.
        root = std::make_shared<View>(Screen::mainBounds());
    }
    // Should loadLayout report success yet leave root null, loadViewIfNeeded supplies the fallback
    // view.
    view_ = std::move(root);
}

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
    // Also refuses self-presentation, which would otherwise make the controller its own presenter
    // and form a cycle.
    if (controller->presenting_ || controller.get() == this) {
        Console::log(
            "Attempt to present a view controller which is already presented; nothing "
            "presented");
        return;
    }
    auto& ui = UserInterface::shared();
    // Order matters: the view is loaded and viewWillAppear runs before the links are set. The
    // trace line, the alert record, viewDidAppear and the completion follow, in that order.
    controller->loadViewIfNeeded();
    controller->viewWillAppear(animated);
    presented_ = controller;
    controller->presenting_ = this;
    // For example, an animated alert with the default style traces as "present AlertController
    // automatic animated=1".
    ui.record("present " + controller->traceName() +
              (controller->modalPresentationStyle_ == ModalPresentationStyle::FullScreen
                   ? " fullScreen"
                   : " automatic") +
              " animated=" + (animated ? "1" : "0"));
    // Records only alerts; other controllers are ignored there.
    ui.presented(*this, *controller, animated);
    controller->viewDidAppear(animated);
    if (completion) {
        completion();
    }
}

void ViewController::dismiss(bool animated, std::function<void()> completion) {
    if (presented_) {
        UserInterface::shared().record("dismiss " + presented_->traceName() +
                                       " animated=" + (animated ? "1" : "0"));
        // Whatever the presented controller presents goes with it.
        presented_->presenting_ = nullptr;
        // Drops the only strong reference held here; if nothing else owns the presented
        // controller, it is destroyed now, along with whatever it presents.
        presented_.reset();
    } else if (presenting_) {
        // The presenter dismisses this controller; passing null there means the completion below
        // runs exactly once. With neither link set, nothing is dismissed but the completion still
        // runs.
        presenting_->dismiss(animated, nullptr);
    }
    if (completion) {
        completion();
    }
}

// --- Window --------------------------------------------------------------------------------------

Window::Window(Rect frame) : frame_(frame) {
    // Only the raw pointer is kept; the destructor's removal keeps the list free of destroyed
    // windows.
    UserInterface::shared().add(this);
}

Window::~Window() {
    // Clears the key window as well when this window was key.
    UserInterface::shared().remove(this);
}

void Window::makeKeyAndVisible() {
    hidden_ = false;
    // The show counter stamps this window so visibleAlert can rank windows of equal level by how
    // recently they were shown.
    UserInterface::shared().shown(*this);
}

bool Window::isKeyWindow() const {
    return UserInterface::shared().keyWindow() == this;
}

// --- UserInterface -------------------------------------------------------------------------------

UserInterface& UserInterface::shared() {
    // Built once and never deleted, so Window destructors can reach it whenever they run.
    static UserInterface* instance = [] {
        auto* made = new UserInterface;
        // A new launch has no window, no presentation and nothing on the screen yet.
        atPlatformReset(PlatformService::UserInterface, [made](ResetDepth) {
            // Windows are only forgotten, not destroyed; their later destructors find nothing to
            // remove. showCounter_ is not reset, so show order keeps rising across launches.
            made->windows_.clear();
            made->key_ = nullptr;
            made->presentations_.clear();
            made->openedURLs_.clear();
            made->trace_.clear();
            made->lastRefusal_.clear();
        });
        return made;
    }();
    return *instance;
}

void UserInterface::remove(Window* window) {
    // Erases every entry for this window; when the key window goes, no other becomes key.
    windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
    if (key_ == window) {
        key_ = nullptr;
    }
}

void UserInterface::shown(Window& window) {
    // Pre-increment: the first window shown gets 1, so a shownOrder_ of 0 means never shown.
    window.shownOrder_ = ++showCounter_;
    key_ = &window;
}

Window* UserInterface::windowOf(const ViewController& controller) const {
    const ViewController* bottom = &controller;
    // Climbs to the bottom of the presentation chain; only that controller is compared with window
    // roots.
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
    // windowLevel starts empty and stays so when the presenter's chain is the root of no window.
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
    // Front-to-back order: a level-2000 window shown first outranks a level-0 window shown later;
    // at equal levels, shown order 5 comes before 3.
    std::sort(visible.begin(), visible.end(), [](const Window* a, const Window* b) {
        if (a->level_ != b->level_) {
            return a->level_ > b->level_;
        }
        return a->shownOrder_ > b->shownOrder_;
    });
    for (const auto* window : visible) {
        std::shared_ptr<AlertController> found;
        // Keeps the last alert down the chain, the deepest presented one. A window whose chain
        // holds no alert is passed over for the next.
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

std::shared_ptr<ViewController> UserInterface::topViewController() const {
    if (!key_ || !key_->root_) {
        return nullptr;
    }
    // Down the presented controllers and into the visible child of a navigation or tab bar
    // controller, to the controller the user sees.
    auto top = key_->root_;
    for (;;) {
        // A presented controller wins over a navigation or tab child, so a navigation controller
        // presenting an alert yields the alert.
        if (top->presented_) {
            top = top->presented_;
        } else if (auto* navigation = dynamic_cast<NavigationController*>(top.get());
                   navigation && navigation->visibleViewController()) {
            top = navigation->visibleViewController();
        } else if (auto* tabs = dynamic_cast<TabBarController*>(top.get());
                   tabs && tabs->selectedViewController()) {
            top = tabs->selectedViewController();
        } else {
            return top;
        }
    }
}

std::shared_ptr<View> UserInterface::findView(const std::string& identifier) const {
    auto top = topViewController();
    // Never loads the view; a top controller whose view is not loaded yet yields null.
    if (!top || !top->isViewLoaded()) {
        return nullptr;
    }
    return top->view_->find(identifier);
}

namespace {

bool contains(const Rect& r, double x, double y) {
    // Half-open: in a window 375 wide, x = 0 lies inside and x = 375 outside.
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

/// The path from `view` down to the view `identifier` (both included); empty when it is not there.
bool pathTo(const std::shared_ptr<View>& view, const std::string& identifier,
            std::vector<std::shared_ptr<View>>& path) {
    path.push_back(view);
    // The size check stops the starting view from matching itself. The search is depth-first, so
    // the first match in subview order wins. On failure, the pop leaves the path as it was.
    if (path.size() > 1 && view->identifier() == identifier) {
        return true;
    }
    for (const auto& sub : view->subviews()) {
        if (pathTo(sub, identifier, path)) {
            return true;
        }
    }
    path.pop_back();
    return false;
}

/// The path to the frontmost view that takes a touch at (x, y), given in the coordinates of
/// `view`'s superview; empty when none does.
bool hitPath(const std::shared_ptr<View>& view, double x, double y,
             std::vector<std::shared_ptr<View>>& path) {
    const Rect frame = view->frame();
    // A hidden or non-interactive view blocks its whole subtree, not just itself.
    if (view->isHidden() || !view->isUserInteractionEnabled() || !contains(frame, x, y)) {
        return false;
    }
    path.push_back(view);
    const auto& subs = view->subviews();
    // Reverse order because later subviews stand in front; child coordinates are shifted by this
    // view's origin.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
        if (hitPath(*it, x - frame.x, y - frame.y, path)) {
            return true;
        }
    }
    // True even when no subview takes the touch: the path then ends at this view, the deepest one
    // containing the point.
    return true;
}

std::string named(const View& view) {
    return "\"" + (view.identifier().empty() ? std::string("(unnamed view)") : view.identifier()) +
           "\"";
}

}  // namespace

bool UserInterface::refuse(const std::string& reason) {
    lastRefusal_ = reason;
    Console::log("Touch refused: " + reason);
    // Answering false lets callers write return refuse(...).
    return false;
}

std::shared_ptr<View> UserInterface::reachable(const std::string& identifier,
                                               const std::function<bool(const View&)>& isKind,
                                               const std::string& kind) {
    const std::string name = "\"" + identifier + "\"";
    if (!key_) {
        refuse("no window is key, so " + name + " is not on screen");
        return nullptr;
    }
    if (key_->hidden_) {
        refuse("the key window is hidden, so " + name + " is not on screen");
        return nullptr;
    }
    auto top = topViewController();
    if (!top || !top->isViewLoaded()) {
        refuse("no screen is on display, so " + name + " is not on screen");
        return nullptr;
    }
    std::vector<std::shared_ptr<View>> path;
    // An empty identifier is refused up front; otherwise pathTo would match the first view that
    // has no identifier.
    if (identifier.empty() || !pathTo(top->view_, identifier, path)) {
        refuse("the screen on top has no view " + name);
        return nullptr;
    }
    const auto& target = path.back();
    if (!isKind(*target)) {
        refuse(name + " is no " + kind);
        return nullptr;
    }
    for (const auto& view : path) {
        if (view->isHidden()) {
            refuse(view == target ? name + " is hidden"
                                  : name + " lies in " + named(*view) + ", which is hidden");
            return nullptr;
        }
    }
    // The centre of the target in the window's coordinates; the screen's root view stands at its
    // own frame's origin in the window.
    double x = 0.0;
    double y = 0.0;
    // Sums frame origins, the root's included. Worked example: root at (0,0), page at x = 375,
    // button at (20,700,100,40) gives centre x = 375 + 20 + 50 = 445, which is outside a 375-wide
    // window.
    for (const auto& view : path) {
        x += view->frame().x;
        y += view->frame().y;
    }
    x += target->bounds().width / 2.0;
    y += target->bounds().height / 2.0;
    if (!contains({0.0, 0.0, key_->frame_.width, key_->frame_.height}, x, y)) {
        refuse(name + " lies outside the window");
        return nullptr;
    }
    double ox = 0.0;
    double oy = 0.0;
    // Checks each ancestor, not the target. ox and oy are the window position of that ancestor's
    // superview.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        const Rect f = path[i]->frame();
        if (!contains({ox + f.x, oy + f.y, f.width, f.height}, x, y)) {
            refuse(name + " lies outside " + named(*path[i]));
            return nullptr;
        }
        ox += f.x;
        oy += f.y;
    }
    std::vector<std::shared_ptr<View>> hit;
    hitPath(top->view_, x, y, hit);
    // The target is accepted anywhere on the hit path, so a touch landing on one of its own
    // subviews still counts.
    if (std::find(hit.begin(), hit.end(), target) != hit.end()) {
        lastRefusal_.clear();
        return target;
    }
    // Name what the finger meets instead: the outermost view of the hit that the target's path
    // does not share.
    std::size_t shared = 0;
    // Worked example: path root, page, button and hit root, cover share 1, so the cover is named.
    // When the hit is a prefix of the path, or empty, nothing is named and the target "takes no
    // touches".
    while (shared < hit.size() && shared < path.size() && hit[shared] == path[shared]) {
        ++shared;
    }
    if (shared < hit.size()) {
        refuse(name + " is covered by " + named(*hit[shared]));
    } else {
        refuse(name + " takes no touches");
    }
    return nullptr;
}

bool UserInterface::tapView(const std::string& identifier) {
    auto button = std::dynamic_pointer_cast<Button>(reachable(
        identifier, [](const View& v) { return dynamic_cast<const Button*>(&v) != nullptr; },
        "button"));
    if (!button) {
        return false;
    }
    // Recorded before the actions run, so the tap precedes anything those actions add to the
    // trace.
    record("tap " + identifier);
    button->sendActions(ControlEvent::TouchUpInside);
    return true;
}

bool UserInterface::toggle(const std::string& identifier) {
    auto control = std::dynamic_pointer_cast<Switch>(reachable(
        identifier, [](const View& v) { return dynamic_cast<const Switch*>(&v) != nullptr; },
        "switch"));
    if (!control) {
        return false;
    }
    // Flipped before sendActions, so value-changed actions read the new state, which the trace
    // line also shows.
    control->on_ = !control->on_;
    record("toggle " + identifier + (control->on_ ? " on" : " off"));
    control->sendActions(ControlEvent::ValueChanged);
    return true;
}

bool UserInterface::tapLink(const std::string& identifier, const std::string& url) {
    auto text = std::dynamic_pointer_cast<TextView>(reachable(
        identifier, [](const View& v) { return dynamic_cast<const TextView*>(&v) != nullptr; },
        "text view"));
    if (!text) {
        return false;
    }
    const auto links = text->links();
    if (std::find(links.begin(), links.end(), url) == links.end()) {
        return refuse("\"" + identifier + "\" shows no link " + url);
    }
    record("tap link " + identifier + " " + url);
    openURL(url);
    return true;
}

bool UserInterface::scrollText(const std::string& identifier, std::size_t location) {
    auto text = std::dynamic_pointer_cast<TextView>(reachable(
        identifier, [](const View& v) { return dynamic_cast<const TextView*>(&v) != nullptr; },
        "text view"));
    if (!text) {
        return false;
    }
    // Clamped to the text's length: for a text of size 10, location 50 becomes 10.
    location = std::min(location, text->text().size());
    record("scroll " + identifier + " " + std::to_string(location));
    text->scrollRangeToVisible(location, 0);
    return true;
}

void UserInterface::openURL(const std::string& url) {
    record("open " + url);
    // Only recorded and listed; nothing is opened.
    openedURLs_.push_back(url);
}

bool UserInterface::tap(const std::string& title) {
    // Alerts need no reachability check: the frontmost visible alert is tapped even in a window
    // that is not key.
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
    // The alert presents nothing, so dismiss asks its presenter to drop it. The handler then runs
    // with the alert already gone and may present another.
    alert->dismiss(true, nullptr);
    if (action.handler_) {
        action.handler_(action);
    }
    return true;
}

}  // namespace quorvel::platform
