/*
 * Implements the two-page consent screen that is loaded from a layout. The layout's outlets and
 * actions are bound by name through setOutlet and performAction. In viewDidLoad the plist and the
 * framework's English strings supply the texts, colours and logo, and a leading constraint slides
 * between the privacy page and the switches page. Before each showing the manager calls inject
 * with a completion, a fresh analytics record and the entry page. Taps add actions and views to
 * the record. Accept or save ends the showing once: it sends the record, stores and hands over the
 * choice, dismisses the screen, then calls the closed hook.
 */
#include "consent_screens/ConsentsViewController.h"

#include <cctype>

#include "base/Costants.h"
#include "base/FrameworkBundle.h"
#include "consents/ConsentsStatus.h"
#include "diagnostics/Log.h"
#include "diagnostics/ReaderWriterPlist.h"
#include "platform/bundle/Bundle.h"
#include "platform/runtime/Console.h"
#include "screens/LocalizedText.h"

namespace quorvel {

using platform::Color;

// The enum's underlying value is what the analytics record stores as a view id.
std::int64_t getRawValue(ConsentViewItem item) {
    return static_cast<std::int64_t>(item);
}

std::optional<ConsentViewItem> consentViewItemFromRawValue(std::int64_t rawValue) {
    // This is the inverse of getRawValue, and any other number has no page.
    switch (rawValue) {
        case 0:
            return ConsentViewItem::privacyView;
        case 1:
            return ConsentViewItem::consentView;
        default:
            return std::nullopt;
    }
}

std::string rawValue(PopupStyle style) {
    // Gives the style's suffix for string keys: "-media" for the media style and empty text for
    // the default; popupStyleFromRawValue reads it back.
    return style == PopupStyle::popMedia ? "-media" : "";
}

std::optional<PopupStyle> popupStyleFromRawValue(const std::string& raw) {
    if (raw.empty()) {
        return PopupStyle::popDefault;
    }
    if (raw == "-media") {
        return PopupStyle::popMedia;
    }
    return std::nullopt;
}

std::optional<Color> hexColor(const std::string& text) {
    // Surrounding blanks are trimmed. An all-blank text leaves begin at npos and the digits empty,
    // which fails the check below.
    std::size_t begin = text.find_first_not_of(" \t\r\n");
    std::size_t end = text.find_last_not_of(" \t\r\n");
    std::string digits = begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
    if (!digits.empty() && digits[0] == '#') {
        digits.erase(0, 1);
    }
    const bool hex =
        !digits.empty() && digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    // Only 3, 6 or 8 hex digits, after one optional '#', form a colour.
    if (!hex || (digits.size() != 3 && digits.size() != 6 && digits.size() != 8)) {
        Log::logErrors("not a hexadecimal colour: \"" + text + "\"");
        return std::nullopt;
    }
    // At most 8 hex digits make 32 bits, which fit in an unsigned long.
    const unsigned long n = std::stoul(digits, nullptr, 16);
    switch (digits.size()) {
        case 3:
            // Each short digit is repeated. "#0F8" gives 0x0F8, so red is 0*17 = 0, green is 15*17
            // = 255 and blue is 8*17 = 136, fully opaque.
            return Color::fromBytes(((n >> 8) & 0xF) * 17, ((n >> 4) & 0xF) * 17, (n & 0xF) * 17,
                                    255);
        case 6:
            // "FF8000" gives red 255, green 128 and blue 0, fully opaque.
            return Color::fromBytes((n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF, 255);
        default:
            // With eight digits alpha comes first: "80FF0000" gives alpha 128, red 255, and green
            // and blue 0.
            return Color::fromBytes((n >> 16) & 0xFF, (n >> 8) & 0xFF, n & 0xFF, (n >> 24) & 0xFF);
    }
}

namespace {

/// Sets `field` when `object` is of its kind.
template <class T>
bool assign(std::shared_ptr<T>& field, const std::shared_ptr<platform::Object>& object) {
    // An object of the wrong kind leaves the field as it was and reports false to the loader.
    auto typed = std::dynamic_pointer_cast<T>(object);
    if (!typed) {
        return false;
    }
    field = std::move(typed);
    return true;
}

const std::vector<std::string>& actionSelectors() {
    // One list serves both requiredActions and respondsToSelector, so the layout can connect only
    // these seven actions.
    static const std::vector<std::string> selectors = {"tapTermAndConditions:",
                                                       "tapAccept:",
                                                       "tapMoreInfo:",
                                                       "tapBack:",
                                                       "tapSave:",
                                                       "analisysChangeValue:",
                                                       "customizationChangeValue:"};
    return selectors;
}

/// Whether `text` reads as an absolute URL: a scheme, a colon and the rest, with no blanks or
/// control characters.
bool parsesAsUrl(const std::string& text) {
    const auto colon = text.find(':');
    // The scheme must be non-empty and start with a letter, so "1http:x" and ":x" fail here.
    if (colon == std::string::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // After the first letter, scheme characters may be letters, digits, '+', '-' or '.'.
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    for (unsigned char c : text) {
        // Spaces, tabs and other control characters anywhere fail. Bytes of 0x80 and above pass
        // because each is read unsigned.
        if (c <= 0x20 || c == 0x7F) {
            return false;
        }
    }
    return colon + 1 < text.size();
}

}  // namespace

ConsentsViewController::ConsentsViewController(std::string nibName, const platform::Bundle* bundle)
    : platform::ViewController(std::move(nibName), bundle) {}

ConsentsViewController::ConsentsViewController(const platform::Coder& coder)
    : platform::ViewController(coder) {}

// --- What the layout connects --------------------------------------------------------------------

bool ConsentsViewController::setOutlet(const std::string& name,
                                       const std::shared_ptr<platform::Object>& object) {
    // Each name maps to one field. Unknown names and objects of the wrong kind both return false.
    if (name == "firstView")
        return assign(firstView, object);
    if (name == "logoImageView")
        return assign(logoImageView, object);
    if (name == "titleLabel")
        return assign(titleLabel, object);
    if (name == "subtitleLabel")
        return assign(subtitleLabel, object);
    if (name == "privacyTextView")
        return assign(privacyTextView, object);
    if (name == "termButton")
        return assign(termButton, object);
    if (name == "acceptButton")
        return assign(acceptButton, object);
    if (name == "moreInfoButton")
        return assign(moreInfoButton, object);
    if (name == "viewConsents")
        return assign(viewConsents, object);
    if (name == "smallLogoImageView")
        return assign(smallLogoImageView, object);
    if (name == "titleLabelSecond")
        return assign(titleLabelSecond, object);
    if (name == "subtitleLabelSecond")
        return assign(subtitleLabelSecond, object);
    if (name == "customizationTitle")
        return assign(customizationTitle, object);
    if (name == "customizationTextView")
        return assign(customizationTextView, object);
    if (name == "analisysTitle")
        return assign(analisysTitle, object);
    if (name == "analisysTextView")
        return assign(analisysTextView, object);
    if (name == "constraintLeading")
        return assign(constraintLeading, object);
    if (name == "backbutton")
        return assign(backbutton, object);
    if (name == "customizationSwitch")
        return assign(customizationSwitch, object);
    if (name == "analisysSwitch")
        return assign(analisysSwitch, object);
    if (name == "saveButton")
        return assign(saveButton, object);
    return false;
}

std::vector<std::string> ConsentsViewController::requiredOutlets() const {
    // These are the same 21 names that setOutlet binds.
    return {"firstView",           "logoImageView",         "titleLabel",
            "subtitleLabel",       "privacyTextView",       "termButton",
            "acceptButton",        "moreInfoButton",        "viewConsents",
            "smallLogoImageView",  "titleLabelSecond",      "subtitleLabelSecond",
            "customizationTitle",  "customizationTextView", "analisysTitle",
            "analisysTextView",    "constraintLeading",     "backbutton",
            "customizationSwitch", "analisysSwitch",        "saveButton"};
}

std::vector<std::string> ConsentsViewController::requiredActions() const {
    return actionSelectors();
}

bool ConsentsViewController::respondsToSelector(const std::string& selector) const {
    for (const auto& known : actionSelectors()) {
        if (known == selector) {
            return true;
        }
    }
    return false;
}

void ConsentsViewController::performAction(const std::string& selector, platform::Object& sender) {
    if (selector == "tapTermAndConditions:") {
        tapTermAndConditions(sender);
    } else if (selector == "tapAccept:") {
        tapAccept(sender);
    } else if (selector == "tapMoreInfo:") {
        tapMoreInfo(sender);
    } else if (selector == "tapBack:") {
        tapBack(sender);
    } else if (selector == "tapSave:") {
        tapSave(sender);
    } else if (auto* control = dynamic_cast<platform::Switch*>(&sender)) {
        if (selector == "customizationChangeValue:") {
            customizationChangeValue(*control);
        } else if (selector == "analisysChangeValue:") {
            analisysChangeValue(*control);
        }
    }
}

// --- Showing -------------------------------------------------------------------------------------

void ConsentsViewController::inject(Closure newClosure,
                                    std::optional<ConsentAnalysisManager> newItemAnalysis,
                                    bool newShowConsents) {
    // Replacing all three for each showing keeps one showing's completion and record from reaching
    // the next.
    closure = std::move(newClosure);
    itemAnalysis = std::move(newItemAnalysis);
    showConsents = newShowConsents;
    // Reset so that the new showing accepts one accept or save again.
    finished_ = false;
}

void ConsentsViewController::viewDidLoad() {
    platform::ViewController::viewDidLoad();
    if (loadError()) {
        return;  // nothing to configure: the presenter does not show a screen without its views
    }
    // The default strings load first because setLabels falls back to them.
    loadDefaultStrings();
    setLabels();
    setBackgroundColor();
    setImage();
    setTextColor();
}

void ConsentsViewController::viewWillAppear(bool animated) {
    platform::ViewController::viewWillAppear(animated);
    if (loadError()) {
        return;
    }
    // Opening on the switches page hides the back button. A constant of 0 shows the switches page
    // and the screen width shows the privacy page, the same values tapMoreInfo and tapBack set.
    backbutton->setHidden(showConsents);
    constraintLeading->setConstant(showConsents ? 0.0 : platform::Screen::mainBounds().width);
    // The switches are reset from the stored consents, without animation, on every appearance, so
    // an unsaved change from an earlier showing does not stay.
    customizationSwitch->setOn(ConsentsStatus::shared().getValue(ConsentItem::customization),
                               false);
    analisysSwitch->setOn(ConsentsStatus::shared().getValue(ConsentItem::analisys), false);
}

void ConsentsViewController::viewDidAppear(bool animated) {
    platform::ViewController::viewDidAppear(animated);
    if (privacyTextView) {
        // Brings the privacy body back to its start.
        privacyTextView->scrollRangeToVisible(0, 0);
    }
}

// --- Actions -------------------------------------------------------------------------------------

void ConsentsViewController::record(std::int64_t action) {
    // Without a record, the action is dropped.
    if (itemAnalysis) {
        itemAnalysis->addAction(actionAnalisys(action));
    }
}

void ConsentsViewController::tapTermAndConditions(platform::Object&) {
    // The tap is recorded even when there is no URL to open.
    record(ActionItem::termAndPrivacyLink);
    std::string url;
    // A URL from the plist or from the manager's setter wins. stringUrl is used only when it reads
    // as a URL, and with neither, nothing opens.
    if (urlSetted) {
        url = *urlSetted;
    } else if (parsesAsUrl(stringUrl)) {
        url = stringUrl;
    } else {
        return;
    }
    platform::UserInterface::shared().openURL(url);
}

void ConsentsViewController::tapAccept(platform::Object&) {
    // Accept grants both consents, whatever the switches show.
    finish(ActionItem::accept, true, true);
}

void ConsentsViewController::tapSave(platform::Object&) {
    finish(ActionItem::saveButton, customizationSwitch->isOn(), analisysSwitch->isOn());
}

void ConsentsViewController::finish(std::int64_t action, bool customization, bool analysis) {
    // A second accept or save before the next inject, such as a double tap during the dismissal,
    // is ignored.
    if (finished_) {
        Log::logBehaviour("consent screen - already closing, tap ignored");
        return;
    }
    finished_ = true;
    // The final action is recorded before sending, so it is part of the posted record.
    record(action);
    if (itemAnalysis) {
        itemAnalysis->sendToServer(
            [](bool handedOver) { platform::writeStandardOutput(handedOver ? "true" : "false"); });
    }
    if (closure) {
        // The choice is stored only when a completion was injected.
        ConsentsStatus::shared().setConsents(
            {{ConsentItem::customization, customization}, {ConsentItem::analisys, analysis}});
        // The completion may ask for the next showing: call a copy.
        auto completion = closure;
        // The completion gets a new map holding the two values just stored.
        completion(std::make_shared<ConsentsMap>(customization, analysis));
    }
    // A showing asked for meanwhile waits until the screen is off display.
    dismiss(true, [this] {
        if (closed) {
            // The hook is also called through a copy, in the same way as the completion.
            auto next = closed;
            next();
        }
    });
}

void ConsentsViewController::tapMoreInfo(platform::Object&) {
    record(ActionItem::moreInfo);
    if (itemAnalysis) {
        // The page change is recorded as a new view, which also closes the privacy view in the
        // record.
        itemAnalysis->addView(viewAnalisys(getRawValue(ConsentViewItem::consentView)));
    }
    constraintLeading->setConstant(0.0);
    // The constant moves the content, and laying out inside the half-second animation slides it to
    // the switches page.
    platform::View::animate(0.5, [this] { view().layoutIfNeeded(); });
}

void ConsentsViewController::tapBack(platform::Object&) {
    record(ActionItem::backButton);
    if (itemAnalysis) {
        itemAnalysis->addView(viewAnalisys(getRawValue(ConsentViewItem::privacyView)));
    }
    // This uses the view's width, not the screen's as viewWillAppear does, to move the privacy
    // page back in.
    constraintLeading->setConstant(view().bounds().width);
    platform::View::animate(0.5, [this] { view().layoutIfNeeded(); });
}

void ConsentsViewController::customizationChangeValue(platform::Switch& sender) {
    // Each flip is recorded with the position the switch has just taken.
    record(sender.isOn() ? ActionItem::customizationSwitchOn : ActionItem::customizationSwitchOff);
}

void ConsentsViewController::analisysChangeValue(platform::Switch& sender) {
    record(sender.isOn() ? ActionItem::analisysSwitchOn : ActionItem::analisysSwitchOff);
}

// --- Configuration -------------------------------------------------------------------------------

void ConsentsViewController::loadDefaultStrings() {
    // Any failure below leaves dictionaryOfStrings as it was, and on a first load every default
    // then reads as empty text.
    auto* bundle = FrameworkBundle::bundle();
    if (!bundle) {
        return;
    }
    // This is always the English table, whatever the user's language.
    auto bytes = bundle->contentsOfResource("Localizable", "strings", "en");
    if (!bytes) {
        return;
    }
    auto table = platform::parseStringsFile(*bytes);
    if (table.error) {
        Log::logErrors("the framework's English strings do not parse: " + *table.error);
        return;
    }
    dictionaryOfStrings = std::move(table.entries);
}

std::string ConsentsViewController::getDefaultValueFromLocalizableString(
    const std::string& key) const {
    if (!dictionaryOfStrings) {
        // A missing table or key gives an empty default.
        return "";
    }
    auto found = dictionaryOfStrings->find(key);
    return found == dictionaryOfStrings->end() ? "" : found->second;
}

void ConsentsViewController::setLabels() {
    PopupStyle style = PopupStyle::popDefault;
    // Only the integer 1 selects the media style. A missing key, another number or a value that is
    // not an integer keeps the default style.
    if (ReaderWriterPlist::isKeyPresentInPlist(Costants::CONSENTS_POPUP_STYLE)) {
        auto value = ReaderWriterPlist::readIntInPlist(Costants::CONSENTS_POPUP_STYLE);
        if (value && *value == 1) {
            style = PopupStyle::popMedia;
        }
    }
    setLabelWithStyle(style);
}

void ConsentsViewController::setLabelWithStyle(PopupStyle style) {
    const std::string s = rawValue(style);
    auto withPrefix = [&](const std::string& key) {
        // The default is looked up under the key plus the style suffix, so with the media style
        // the default of a key K is read at "K-media".
        return externalStringLocalizedWithPrefix(key, s,
                                                 getDefaultValueFromLocalizableString(key + s));
    };
    auto plain = [&](const std::string& key) {
        return externalStringLocalized(key, getDefaultValueFromLocalizableString(key));
    };
    titleLabel->setText(withPrefix(ConstantPopup::PRIVACY_TITLE_STANDARD_KEY));
    subtitleLabel->setText(withPrefix(ConstantPopup::PRIVACY_SUBTITLE_STANDARD_KEY));
    privacyTextView->setText(withPrefix(ConstantPopup::PRIVACY_BODY_STANDARD_KEY));
    termButton->setAttributedTitle({withPrefix(ConstantPopup::PRIVACY_TERM_STANDARD_KEY), 1});

    auto termUrl = ReaderWriterPlist::readString(ConstantPopup::PRIVACY_TERM_URL_STANDARD_KEY);
    // A plist URL that does not read as an absolute URL is ignored, and urlSetted keeps its value.
    if (termUrl && parsesAsUrl(*termUrl)) {
        urlSetted = *termUrl;
    }

    // These button keys carry the suffix themselves, while the switches page's texts have one set
    // for both styles.
    acceptButton->setTitle(plain(ConstantPopup::PRIVACY_ACCEPT_STANDARD_KEY + s));
    moreInfoButton->setTitle(plain(ConstantPopup::PRIVACY_MORE_INFO_STANDARD_KEY + s));
    titleLabelSecond->setText(plain(ConstantPopup::CONSENT_TITLE_STANDARD_KEY));
    subtitleLabelSecond->setText(plain(ConstantPopup::CONSENT_SUBTITLE_STANDARD_KEY));
    customizationTitle->setText(plain(ConstantPopup::CONSENT_CUSTOMIZATION_TITLE_STANDARD_KEY));
    customizationTextView->setText(plain(ConstantPopup::CONSENT_CUSTOMIZATION_BODY_STANDARD_KEY));
    analisysTitle->setText(plain(ConstantPopup::CONSENT_ANALYSIS_TITLE_STANDARD_KEY));
    analisysTextView->setText(plain(ConstantPopup::CONSENT_ANALYSIS_BODY_STANDARD_KEY));
    saveButton->setTitle(plain(ConstantPopup::CONSENT_SAVE_STANDARD_KEY));
}

Color ConsentsViewController::readColorFromPlistWithDefault(const std::string& key,
                                                            Color defaultColor) {
    // Whenever readColorFromPlist gives nothing, defaultColor is used.
    return readColorFromPlist(key).value_or(defaultColor);
}

std::optional<Color> ConsentsViewController::readColorFromPlist(const std::string& key) {
    // An absent key gives no colour and logs nothing. Only text that is not a colour is logged,
    // both by hexColor and here.
    if (!ReaderWriterPlist::isKeyPresentInPlist(key)) {
        return std::nullopt;
    }
    auto text = ReaderWriterPlist::readString(key);
    // A value that is not text gives no colour.
    if (!text) {
        return std::nullopt;
    }
    auto color = hexColor(*text);
    if (!color) {
        Log::logDebugMode("The colour of \"" + key + "\" is not a hexadecimal colour; ignored");
    }
    return color;
}

void ConsentsViewController::setBackgroundColor() {
    firstView->setBackgroundColor(
        readColorFromPlistWithDefault(ConstantPopup::PRIVACY_VIEW_BACKGROUND, Color::white()));
    acceptButton->setBackgroundColor(
        readColorFromPlistWithDefault(ConstantPopup::PRIVACY_ACCEPT_BACKGROUND, Color::black()));
    viewConsents->setBackgroundColor(
        readColorFromPlistWithDefault(ConstantPopup::CONSENT_VIEW_BACKGROUND, Color::white()));
    saveButton->setBackgroundColor(
        readColorFromPlistWithDefault(ConstantPopup::CONSENT_SAVE_BACKGROUND, Color::black()));
    // Both switches share one thumb colour, light gray by default.
    const Color thumb =
        readColorFromPlistWithDefault(ConstantPopup::CONSENT_SWITCH_COLOR, Color::lightGray());
    customizationSwitch->setThumbTintColor(thumb);
    analisysSwitch->setThumbTintColor(thumb);
}

void ConsentsViewController::setImage() {
    // The logo comes from the app's main bundle, not the framework's. When it is absent, the
    // layout's images stay.
    auto image =
        platform::Image::named(ConstantPopup::PRIVACY_IMAGE_NAME, platform::Bundle::main());
    if (image) {
        logoImageView->setImage(image);
        smallLogoImageView->setImage(image);
    }
}

void ConsentsViewController::setTextColor() {
    // Each colour group is set only when its plist key holds a valid colour; otherwise the
    // layout's colours stay.
    if (auto color = readColorFromPlist(ConstantPopup::PRIVACY_TEXT_COLOR)) {
        titleLabel->setTextColor(color);
        subtitleLabel->setTextColor(color);
        privacyTextView->setTextColor(color);
        moreInfoButton->setTitleColor(color);
        termButton->setTitleColor(color);
    }
    if (auto color = readColorFromPlist(ConstantPopup::PRIVACY_ACCEPT_COLOR)) {
        acceptButton->setTitleColor(color);
    }
    if (auto color = readColorFromPlist(ConstantPopup::CONSENT_TEXT_COLOR)) {
        titleLabelSecond->setTextColor(color);
        subtitleLabelSecond->setTextColor(color);
        analisysTitle->setTextColor(color);
        analisysTextView->setTextColor(color);
        customizationTitle->setTextColor(color);
        customizationTextView->setTextColor(color);
    }
    if (auto color = readColorFromPlist(ConstantPopup::CONSENT_SAVE_COLOR)) {
        saveButton->setTitleColor(color);
    }
}

}  // namespace quorvel
