/*
 * Owns the process's one consent screen and puts its showings in sequence. The constructor loads
 * the screen once and, when the layout loads, wires the screen's closed hook to screenClosed. When
 * the layout fails, privacy stays null and every show and setter does nothing. A showing asked for
 * while the screen is presented is queued. Each closing presents the oldest queued showing, and a
 * queued showing that cannot be presented then is answered at once with the stored consents.
 */
#include "consent_screens/ConsentsManager.h"

#include "base/FrameworkBundle.h"
#include "consent_screens/VisibleViewController.h"
#include "consents/ConsentsStatus.h"
#include "diagnostics/Log.h"
#include "platform/runtime/ProcessState.h"

namespace quorvel {

ConsentsManager& ConsentsManager::shared() {
    static platform::ProcessSlot<ConsentsManager> slot;
    return *slot.get([] { return new ConsentsManager; });
}

ConsentsManager::ConsentsManager() {
    auto controller = std::make_shared<ConsentsViewController>(ConsentsViewController::LAYOUT_NAME,
                                                               FrameworkBundle::bundle());
    // Loading here rather than on the first show reads the texts, colours and logo once, and
    // reveals a broken layout before anyone asks for the screen.
    controller->loadViewIfNeeded();
    if (controller->loadError()) {
        Log::logErrors("consent screen not available: " + *controller->loadError());
        Log::logDebugMode("The consent screen cannot be shown: " + *controller->loadError());
        return;
    }
    privacy = std::move(controller);
    // The screen calls this hook after its dismissal has finished.
    privacy->closed = [this] { screenClosed(); };
}

bool ConsentsManager::showCompleteConsents(Completion completion) {
    return show(ConsentViewItem::privacyView, std::move(completion));
}

bool ConsentsManager::showConsents(Completion completion) {
    return show(ConsentViewItem::consentView, std::move(completion));
}

bool ConsentsManager::show(ConsentViewItem entry, Completion completion) {
    if (!privacy) {
        Log::logErrors("consent screen not available: nothing shown");
        return false;
    }
    if (privacy->presentingViewController()) {
        // The showing on display keeps its completion and its record; this one follows.
        Log::logBehaviour("consent screen on display: the next showing waits until it closes");
        waiting.push_back({entry, std::move(completion)});
        return true;
    }
    return present(entry, std::move(completion));
}

bool ConsentsManager::present(ConsentViewItem entry, Completion completion) {
    // Each showing starts a new record whose first view is the entry page's raw value: 0 for the
    // privacy page, 1 for the switches page. Only the switches page opens with showConsents true.
    privacy->inject(std::move(completion), ConsentAnalysisManager(getRawValue(entry)),
                    entry == ConsentViewItem::consentView);
    return showViewControllerInVisibleController(privacy);
}

void ConsentsManager::screenClosed() {
    // The loop stops at the first showing that is presented. The rest wait for that showing's
    // closing, which calls this method again.
    while (!waiting.empty() && !privacy->presentingViewController()) {
        Showing next = std::move(waiting.front());
        waiting.pop_front();
        // The completion is copied first because present consumes the moved one, and the copy is
        // still needed if presenting fails.
        auto completion = next.completion;
        if (present(next.entry, std::move(next.completion))) {
            return;
        }
        // Nothing to show it over now: its asker, who was told it would be shown, hears the
        // consents as they stand.
        privacy->closure = nullptr;
        if (completion) {
            auto& status = ConsentsStatus::shared();
            completion(std::make_shared<ConsentsMap>(status.getValue(ConsentItem::customization),
                                                     status.getValue(ConsentItem::analisys)));
        }
    }
}

// --- Setters into the views ----------------------------------------------------------------------

#define QV_WITH_SCREEN \
    if (!privacy) {    \
        return;        \
    }

// These setters run after viewDidLoad has applied the plist values, so what they set stays for
// every later showing. With no screen, each one does nothing.
void ConsentsManager::setImageFirstView(const platform::Image& image) {
    QV_WITH_SCREEN
    privacy->logoImageView->setImage(image);
}
void ConsentsManager::setTitleFirstView(const std::string& text) {
    QV_WITH_SCREEN
    privacy->titleLabel->setText(text);
}
void ConsentsManager::setSubtitleFirstView(const std::string& text) {
    QV_WITH_SCREEN
    privacy->subtitleLabel->setText(text);
}
void ConsentsManager::setBodyFirstView(const std::string& text) {
    QV_WITH_SCREEN
    privacy->privacyTextView->setText(text);
}
void ConsentsManager::setUrlStringPrivacyPolicy(const std::string& url) {
    QV_WITH_SCREEN
    privacy->urlSetted = url;
}
void ConsentsManager::setBackgroundColorFirstView(platform::Color color) {
    QV_WITH_SCREEN
    privacy->firstView->setBackgroundColor(color);
}
void ConsentsManager::setBackgroundColorButtonFirstView(platform::Color color) {
    QV_WITH_SCREEN
    privacy->acceptButton->setBackgroundColor(color);
}
void ConsentsManager::setTextColorFirstView(platform::Color color) {
    QV_WITH_SCREEN
    privacy->titleLabel->setTextColor(color);
    privacy->subtitleLabel->setTextColor(color);
    privacy->privacyTextView->setTextColor(color);
    privacy->acceptButton->setTitleColor(color);
}
void ConsentsManager::setImageSecondView(const platform::Image& image) {
    QV_WITH_SCREEN
    privacy->smallLogoImageView->setImage(image);
}
void ConsentsManager::setTitleSecondView(const std::string& text) {
    QV_WITH_SCREEN
    privacy->titleLabelSecond->setText(text);
}
void ConsentsManager::setSubtitleSecondView(const std::string& text) {
    QV_WITH_SCREEN
    privacy->subtitleLabelSecond->setText(text);
}
void ConsentsManager::setBackgroundColorSecondView(platform::Color color) {
    QV_WITH_SCREEN
    privacy->viewConsents->setBackgroundColor(color);
}
void ConsentsManager::setBackgroundButtonSecondView(platform::Color color) {
    QV_WITH_SCREEN
    privacy->saveButton->setBackgroundColor(color);
}
void ConsentsManager::setThumbTintColorSwitch(platform::Color color) {
    QV_WITH_SCREEN
    privacy->customizationSwitch->setThumbTintColor(color);
    privacy->analisysSwitch->setThumbTintColor(color);
}
void ConsentsManager::setTextColorSecondView(platform::Color color) {
    QV_WITH_SCREEN
    privacy->titleLabelSecond->setTextColor(color);
    privacy->subtitleLabelSecond->setTextColor(color);
    privacy->analisysTitle->setTextColor(color);
    privacy->analisysTextView->setTextColor(color);
    privacy->customizationTitle->setTextColor(color);
    privacy->customizationTextView->setTextColor(color);
    privacy->saveButton->setTitleColor(color);
}

#undef QV_WITH_SCREEN

}  // namespace quorvel
