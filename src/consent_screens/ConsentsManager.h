#pragma once
// The owner of the one consent screen of the process. It builds the screen from the framework's
// layout once (its texts, colours and logo are read then), and for every showing starts a fresh
// analytics record, hands the screen the completion and its first page, and presents it over the
// controller the user sees. A showing asked for while the screen is on display (the completion of
// the one on display may ask for the next) waits, and is shown once the screen has closed.
#include <deque>
#include <functional>
#include <memory>

#include "consent_screens/ConsentsViewController.h"
#include "consents/ConsentsMap.h"

namespace quorvel {

class ConsentsManager {
public:
    using Completion = std::function<void(std::shared_ptr<ConsentsMap>)>;

    static ConsentsManager& shared();

    /// Opens the screen on its privacy page; `completion` hears the choice when the user closes
    /// it. False when nothing could be presented (no visible controller, or the screen's layout
    /// did not load): `completion` is then never called. While the screen is on display, the
    /// showing waits (true) until it has closed; when it cannot be presented then, `completion`
    /// hears the consents as they stand.
    bool showCompleteConsents(Completion completion);
    /// Opens the screen on its switches page; false as above.
    bool showConsents(Completion completion);

    /// The screen; null when its layout did not load.
    const std::shared_ptr<ConsentsViewController>& privacyController() const { return privacy; }

    // Setters straight into the screen's views (nothing in the framework calls them).
    void setImageFirstView(const platform::Image& image);
    void setTitleFirstView(const std::string& text);
    void setSubtitleFirstView(const std::string& text);
    void setBodyFirstView(const std::string& text);
    void setUrlStringPrivacyPolicy(const std::string& url);
    void setBackgroundColorFirstView(platform::Color color);
    void setBackgroundColorButtonFirstView(platform::Color color);
    void setTextColorFirstView(platform::Color color);
    void setImageSecondView(const platform::Image& image);
    void setTitleSecondView(const std::string& text);
    void setSubtitleSecondView(const std::string& text);
    void setBackgroundColorSecondView(platform::Color color);
    void setBackgroundButtonSecondView(platform::Color color);
    void setThumbTintColorSwitch(platform::Color color);
    void setTextColorSecondView(platform::Color color);

    ConsentsManager(const ConsentsManager&) = delete;
    ConsentsManager& operator=(const ConsentsManager&) = delete;

private:
    ConsentsManager();
    bool show(ConsentViewItem entry, Completion completion);
    bool present(ConsentViewItem entry, Completion completion);
    /// The screen has closed itself: the first showing that waits is presented.
    void screenClosed();

    struct Showing {
        ConsentViewItem entry;
        Completion completion;
    };

    std::shared_ptr<ConsentsViewController> privacy;
    /// Showings asked for while the screen was on display, oldest first.
    std::deque<Showing> waiting;
};

}  // namespace quorvel
