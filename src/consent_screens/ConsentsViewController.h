#pragma once
// The consent screen: two pages side by side. The privacy page shows the notice, an underlined
// link to the terms page, an accept button that grants both purposes and a more-information button
// that slides the switches page in. The switches page has one switch per purpose, a back button
// and a save button that stores exactly what the switches show. Accept and save store the
// consents, hand the chosen values to the presenter's completion, send the visit's analytics and
// close the screen; the screen has no other way out.
//
// The views come from the framework's layout "ConsentsViewController"; texts, colours, logo and
// terms address come from the host's Info.plist and main bundle, with the framework's English
// texts and built-in colours in their place, once, when the view loads.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "consent_screens/ConsentAnalysisManager.h"
#include "consents/ConsentsMap.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/Views.h"

namespace quorvel {

/// The two pages, as the analytics name them.
enum class ConsentViewItem : std::int64_t { privacyView = 0, consentView = 1 };
/// The page's number in the analytics: 0 for the privacy page, 1 for the switches page.
std::int64_t getRawValue(ConsentViewItem item);
/// The page numbered `rawValue`: 0 or 1; nothing for any other number.
std::optional<ConsentViewItem> consentViewItemFromRawValue(std::int64_t rawValue);

/// Ids of the user actions the analytics record.
namespace ActionItem {
inline constexpr std::int64_t termAndPrivacyLink = 0;
inline constexpr std::int64_t moreInfo = 1;
inline constexpr std::int64_t backButton = 2;
inline constexpr std::int64_t accept = 3;
inline constexpr std::int64_t saveButton = 4;
inline constexpr std::int64_t customizationSwitchOn = 5;
inline constexpr std::int64_t customizationSwitchOff = 6;
inline constexpr std::int64_t analisysSwitchOn = 7;
inline constexpr std::int64_t analisysSwitchOff = 8;
}  // namespace ActionItem

/// The text style: its raw value is the suffix of the framework's text keys.
enum class PopupStyle { popDefault, popMedia };
/// "" or "-media".
std::string rawValue(PopupStyle style);
/// The style of a suffix: exactly "" or "-media"; nothing for any other text.
std::optional<PopupStyle> popupStyleFromRawValue(const std::string& raw);

/// The colour a hexadecimal text names: "RGB", "RRGGBB" or "AARRGGBB", with or without a leading
/// "#" and surrounding blanks. Nothing (and an error line) for any other text: a broken setting
/// never makes the screen's texts or backgrounds invisible.
std::optional<platform::Color> hexColor(const std::string& text);

class ConsentsViewController : public platform::ViewController {
public:
    using Closure = std::function<void(std::shared_ptr<ConsentsMap>)>;

    /// The terms page opened when the host gives none.
    static inline const std::string DEFAULT_PRIVACY_URL = "https://www.quorvel.invalid/privacy";
    /// The layout resource of the screen.
    static inline const std::string LAYOUT_NAME = "ConsentsViewController";

    /// Both set every field to its initial value. The first loads the layout `nibName` of
    /// `bundle` on first use (the presenter's way); the second builds the screen from its stored
    /// form, through platform::ViewController::decode, which gives no screen when that layout
    /// cannot build it.
    ConsentsViewController(std::string nibName, const platform::Bundle* bundle);
    explicit ConsentsViewController(const platform::Coder& coder);

    std::string stringUrl = DEFAULT_PRIVACY_URL;
    Closure closure;
    std::optional<ConsentAnalysisManager> itemAnalysis;
    bool showConsents = false;
    std::optional<std::string> urlSetted;
    std::optional<std::map<std::string, std::string>> dictionaryOfStrings;
    /// Called once the screen has closed itself after accept or save: the presenter shows a
    /// showing that was asked for meanwhile.
    std::function<void()> closed;

    // Outlets, connected by the layout.
    std::shared_ptr<platform::View> firstView;
    std::shared_ptr<platform::ImageView> logoImageView;
    std::shared_ptr<platform::Label> titleLabel;
    std::shared_ptr<platform::Label> subtitleLabel;
    std::shared_ptr<platform::TextView> privacyTextView;
    std::shared_ptr<platform::Button> termButton;
    std::shared_ptr<platform::Button> acceptButton;
    std::shared_ptr<platform::Button> moreInfoButton;
    std::shared_ptr<platform::View> viewConsents;
    std::shared_ptr<platform::ImageView> smallLogoImageView;
    std::shared_ptr<platform::Label> titleLabelSecond;
    std::shared_ptr<platform::Label> subtitleLabelSecond;
    std::shared_ptr<platform::Label> customizationTitle;
    std::shared_ptr<platform::TextView> customizationTextView;
    std::shared_ptr<platform::Label> analisysTitle;
    std::shared_ptr<platform::TextView> analisysTextView;
    std::shared_ptr<platform::LayoutConstraint> constraintLeading;
    std::shared_ptr<platform::Button> backbutton;
    std::shared_ptr<platform::Switch> customizationSwitch;
    std::shared_ptr<platform::Switch> analisysSwitch;
    std::shared_ptr<platform::Button> saveButton;

    /// Prepares the next showing: its completion, its analytics record and its first page (the
    /// switches page when `showConsents`). Replaces those of any earlier showing.
    void inject(Closure closure, std::optional<ConsentAnalysisManager> itemAnalysis,
                bool showConsents = false);

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    int supportedInterfaceOrientations() const override {
        return platform::kOrientationMaskPortrait;
    }

    // Actions.
    void tapTermAndConditions(platform::Object& sender);
    void tapAccept(platform::Object& sender);
    void tapMoreInfo(platform::Object& sender);
    void tapBack(platform::Object& sender);
    void tapSave(platform::Object& sender);
    void customizationChangeValue(platform::Switch& sender);
    void analisysChangeValue(platform::Switch& sender);

    // Configuration from the host's settings, run once when the view loads.
    void setLabels();
    void setLabelWithStyle(PopupStyle style);
    using platform::ViewController::setBackgroundColor;
    void setBackgroundColor();
    void setImage();
    void setTextColor();
    /// The English table's text for `key`; "" when it has none or was not loaded.
    std::string getDefaultValueFromLocalizableString(const std::string& key) const;
    /// The host's colour for `key`; `defaultColor` when it gives none or no valid colour.
    static platform::Color readColorFromPlistWithDefault(const std::string& key,
                                                         platform::Color defaultColor);
    /// The host's colour for `key`; nothing when it gives none or no valid colour.
    static std::optional<platform::Color> readColorFromPlist(const std::string& key);

    // What the layout connects.
    bool setOutlet(const std::string& name,
                   const std::shared_ptr<platform::Object>& object) override;
    std::vector<std::string> requiredOutlets() const override;
    std::vector<std::string> requiredActions() const override;
    bool respondsToSelector(const std::string& selector) const override;
    void performAction(const std::string& selector, platform::Object& sender) override;
    std::string traceName() const override { return "ConsentsViewController"; }

private:
    void loadDefaultStrings();
    void record(std::int64_t action);
    /// Ends the showing: stores and hands over `consents`, sends the analytics, closes the screen.
    void finish(std::int64_t action, bool customization, bool analysis);
    /// Whether accept or save already ended the current showing (a second tap is ignored).
    bool finished_ = false;
};

}  // namespace quorvel
