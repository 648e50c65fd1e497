/*
 * Runs the single-consent flow. An action sheet's first button answers yes, and its second opens a
 * privacy alert whose yes and no buttons give the final answer. The privacy alert reuses one
 * scroll view holding three text views, all owned by the shared instance. Its middle view starts
 * with a spinner and is filled by the partners page when the backend call returns, or by the
 * no-connection text. The partners address is a process-wide setting behind a mutex that a full
 * process reset restores to its default, and the answer is stored as a bool user default.
 */
#include "consent_screens/Consents.h"

#include <mutex>

#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "diagnostics/Log.h"
#include "platform/runtime/ProcessState.h"
#include "platform/ui/HtmlText.h"
#include "screens/AlertPopUp.h"
#include "screens/LocalizedText.h"
#include "storage/BridgeInfoPlistUserDefault.h"

namespace quorvel {

using platform::AlertAction;
using platform::AlertActionStyle;
using platform::AlertController;
using platform::AlertControllerStyle;

namespace {

struct PartnersSetting {
    std::mutex mutex;
    std::string url = Consents::DEFAULT_PARTNERS_URL;
};
PartnersSetting& partnersSetting() {
    // Allocated once and kept for the whole process, so the pointer captured by the reset hook
    // stays valid. The mutex keeps a reset from racing partnersUrl and setPartnersUrl.
    static PartnersSetting* s = [] {
        auto* made = new PartnersSetting;
        platform::atEveryProcessReset([made](platform::ResetDepth depth) {
            // Only the deepest reset restores the default; shallower resets keep a URL set through
            // setPartnersUrl.
            if (depth == platform::ResetDepth::Everything) {
                std::lock_guard<std::mutex> lock(made->mutex);
                made->url = Consents::DEFAULT_PARTNERS_URL;
            }
        });
        return made;
    }();
    return *s;
}

/// The text of an HTML text of the framework; its markup read as text when it is not HTML that
/// reads (the user still gets a text to answer to).
std::string formatted(const std::string& html) {
    if (auto text = platform::htmlToText(html)) {
        return *text;
    }
    Log::logBehaviour("Consents - error localized pop-up consents");
    Log::logErrors("error localized pop-up consents");
    return html;
}

}  // namespace

Consents& Consents::shared() {
    static platform::ProcessSlot<Consents> slot;
    // On first use the slot builds the instance with the private constructor.
    return *slot.get([] { return new Consents; });
}

Consents::Consents() {
    // These heights later fix the scroll content in showPrivacyAlert: 2500 + 100 + 2500 = 5100
    // points high.
    textViewTop->setBounds({0.0, 0.0, 250.0, 2500.0});
    textViewCentral->setBounds({0.0, 0.0, 250.0, 100.0});
    textViewBottom->setBounds({0.0, 0.0, 250.0, 2500.0});
    // One set of views, reused by every privacy alert.
    for (const auto& text : {textViewTop, textViewCentral, textViewBottom}) {
        text->setBackgroundColor(platform::Color::clear());
        scroll->addSubview(text);
    }
    // The spinner sits inside the middle text view, which is where the partners text appears.
    textViewCentral->addSubview(activityIndicator);
    scroll->setBackgroundColor(platform::Color::clear());
}

std::string Consents::partnersUrl() {
    std::lock_guard<std::mutex> lock(partnersSetting().mutex);
    return partnersSetting().url;
}

void Consents::setPartnersUrl(const std::string& url) {
    std::lock_guard<std::mutex> lock(partnersSetting().mutex);
    partnersSetting().url = url;
}

bool Consents::getConsentsStatus() {
    return BridgeInfoPlistUserDefault::getBoolOnlyFromUserDefaultAndSetDefaultValue(
        Costants::CONSENTS_STATUS, false);
}

void Consents::setConsentsStatus(bool isGranted) {
    BridgeInfoPlistUserDefault::setBool(Costants::CONSENTS_STATUS, isGranted);
}

void Consents::showConsentsDialogAndSet(std::function<void(bool)> completion) {
    // An earlier yes is final, while a stored false asks again.
    if (getConsentsStatus()) {
        return;
    }
    // The answer is stored before the caller hears it, so the caller already reads the new flag.
    shared().showConsentsDialog([completion = std::move(completion)](bool answer) {
        setConsentsStatus(answer);
        if (completion) {
            completion(answer);
        }
    });
}

std::string Consents::stringLocalized(const std::string& key) {
    return internalStringLocalized(key, key);
}

void Consents::showConsentsDialog(const std::function<void(bool)>& completion) {
    auto sheet = std::make_shared<AlertController>(stringLocalized("FirstTitle"),
                                                   stringLocalized("FirstMessage"),
                                                   AlertControllerStyle::ActionSheet);
    sheet->addAction(AlertAction(
        stringLocalized("Proceed"), AlertActionStyle::Default, [completion](const AlertAction&) {
            // Every button clears windowsPopUp() before it hands the answer on.
            windowsPopUp().reset();
            Log::logBehaviour("Consents - showConsentsDialog - First pop-up true");
            completion(true);
        }));
    sheet->addAction(AlertAction(stringLocalized("More"), AlertActionStyle::Destructive,
                                 [this, completion](const AlertAction&) {
                                     windowsPopUp().reset();
                                     showPrivacyAlert(completion);
                                 }));
    showPopUp(sheet);
}

void Consents::showPrivacyAlert(const std::function<void(bool)>& completion) {
    const std::string top = formatted(stringLocalized("PrivacyMessageFirstPart"));
    const std::string bottom = formatted(stringLocalized("PrivacyMessageSecondPart"));
    // Kept as a member because callbackPartners falls back to it when the partners page cannot be
    // shown.
    stringWithAttributeNoConnection = formatted(stringLocalized("PrivacyMessageNoConnection"));

    auto alert = std::make_shared<AlertController>(stringLocalized("PrivacyTitle"), std::string(),
                                                   AlertControllerStyle::Alert);
    auto container = std::make_shared<platform::View>(platform::Rect{0.0, 0.0, 270.0, 320.0});
    container->setBackgroundColor(platform::Color::clear());
    container->addSubview(scroll);
    textViewTop->setText(top);
    // Cleared so that text from an earlier showing is not seen while the spinner runs.
    textViewCentral->setText("");
    textViewBottom->setText(bottom);
    activityIndicator->startAnimating();
    scroll->setContentSize(270.0, textViewTop->bounds().height + textViewCentral->bounds().height +
                                      textViewBottom->bounds().height);
    alert->setContentView(container);

    alert->addAction(AlertAction(
        stringLocalized("buttonYes"), AlertActionStyle::Default, [completion](const AlertAction&) {
            windowsPopUp().reset();
            Log::logBehaviour("Consents - showConsentsDialog - Second pop-up true");
            completion(true);
        }));
    alert->addAction(AlertAction(stringLocalized("buttonNo"), AlertActionStyle::Destructive,
                                 [completion](const AlertAction&) {
                                     windowsPopUp().reset();
                                     Log::logBehaviour(
                                         "Consents - showConsentsDialog - Second pop-up false");
                                     completion(false);
                                 }));
    // The fetch starts before the alert is shown, and the reply fills the middle view whenever it
    // arrives.
    getPartners();
    showPopUp(alert);
}

void Consents::getPartners() {
    server.getPartnerts(HttpMethod::Get, partnersUrl(),
                        [this](std::optional<std::string> reply, std::int64_t status) {
                            callbackPartners(reply, status);
                        });
}

void Consents::callbackPartners(const std::optional<std::string>& reply, std::int64_t statusCode) {
    std::optional<std::string> partners;
    // Only a 200 reply whose body is at most 64 KiB is read. Its markup goes through htmlToText,
    // which may itself give nothing.
    if (statusCode == CostantsApi::STATUS_CODE_200 && reply &&
        reply->size() <= MAX_PARTNERS_PAGE_BYTES) {
        partners = platform::htmlToText(*reply);
    }
    // The fallbacks run in order: the partners text, then the no-connection text, then empty text.
    textViewCentral->setText(partners.value_or(stringWithAttributeNoConnection.value_or("")));
    activityIndicator->stopAnimating();
}

}  // namespace quorvel
