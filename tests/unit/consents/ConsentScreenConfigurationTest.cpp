// How the host's Info.plist and main bundle shape the consent screen: the text style, the
// thirteen texts with the framework's English texts in their place, colours (strict hexadecimal
// texts, defaults), the logo and the terms address.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/FrameworkBundle.h"
#include "consent_screens/ConsentsViewController.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/ui/UserInterface.h"
#include "support/TestSupport.h"

using namespace quorvel;
using namespace quorvel::platform;

namespace {

// Each screenWith call builds a fresh screen from the framework bundle after rewriting the host
// Info.plist, so each case sees only its own entries.
class ScreenConfigurationTest : public quorvel::test::PlatformTest {
protected:
    /// A screen configured from a host Info.plist holding `entries`.
    std::shared_ptr<ConsentsViewController> screenWith(const PlistValue::Dictionary& entries) {
        // The plist is in place before the view loads.
        setHostInfoPlist(entries);
        auto screen = std::make_shared<ConsentsViewController>(ConsentsViewController::LAYOUT_NAME,
                                                               FrameworkBundle::bundle());
        // Loading the view is what fills the labels, buttons and colours. A load error is
        // reported, but the screen is still returned so that the later expectations show what is
        // missing.
        screen->loadViewIfNeeded();
        EXPECT_FALSE(screen->loadError().has_value()) << screen->loadError().value_or("");
        return screen;
    }
};

// Opaque red, used by several colour cases.
const Color kRed = Color::fromBytes(255, 0, 0, 255);

}  // namespace

TEST_F(ScreenConfigurationTest, TheStyleKeyChoosesTheFrameworkTextsOnlyWhenItIsOne) {
    struct Case {
        std::string name;
        std::optional<PlistValue> style;
        std::string title;
    };
    // Only the integer 1 switches the first page's title; an absent key, other numbers, a negative
    // number and the text "1" all keep the default.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, "Your privacy"},
        {"0", PlistValue(0), "Your privacy"},
        {"2", PlistValue(2), "Your privacy"},
        {"-1", PlistValue(-1), "Your privacy"},
        {"the text 1", PlistValue("1"), "Your privacy"},
        {"1", PlistValue(1), "Your privacy matters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlistValue::Dictionary info;
        // An absent style leaves the key out rather than storing a null value.
        if (c.style) {
            info["QvConsentsPopupStyle"] = *c.style;
        }
        auto screen = screenWith(info);
        EXPECT_EQ(screen->titleLabel->text(), c.title);
        // The switches page never takes the style.
        EXPECT_EQ(screen->titleLabelSecond->text(), "Your choices");
    }
}

TEST_F(ScreenConfigurationTest, TextsComeFromTheHostThenTheFrameworkWithTheStyleWhereItApplies) {
    struct Case {
        std::string name;
        PlistValue::Dictionary info;
        std::string title, accept, moreInfo, save, term;
    };
    // In the media-style case, the host's plain title key still applies, but its plain accept key
    // does not: the framework's styled accept text shows. The host's suffixed more-information key
    // does apply. In the last case a number under a text key counts as no value.
    const std::vector<Case> cases = {
        {"nothing from the host",
         {},
         "Your privacy",
         "Accept",
         "More information",
         "Save",
         "Read the privacy policy"},
        {"host texts, default style",
         {{"QvPrivacyTitle", "Welcome"},
          {"QvPrivacyAccept", "OK"},
          {"QvConsentSave", "Keep"},
          {"QvPrivacyTerm", "Terms"}},
         "Welcome",
         "OK",
         "More information",
         "Keep",
         "Terms"},
        {"media style: the title keeps the host's plain key, accept needs the suffixed one",
         {{"QvConsentsPopupStyle", 1},
          {"QvPrivacyTitle", "Welcome"},
          {"QvPrivacyAccept", "OK"},
          {"QvPrivacyMoreInfo-media", "Choices"}},
         "Welcome",
         "Accept and continue",
         "Choices",
         "Save",
         "Read the privacy policy"},
        {"a number where a text belongs counts as absent",
         {{"QvPrivacyTitle", 7}},
         "Your privacy",
         "Accept",
         "More information",
         "Save",
         "Read the privacy policy"},
    };
    // Texts not listed in a case must still be filled, so the subtitles and body views are only
    // checked for being non-empty, and the two switch titles against the framework's English.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto screen = screenWith(c.info);
        EXPECT_EQ(screen->titleLabel->text(), c.title);
        EXPECT_EQ(screen->acceptButton->title(), c.accept);
        EXPECT_EQ(screen->moreInfoButton->title(), c.moreInfo);
        EXPECT_EQ(screen->saveButton->title(), c.save);
        // ASSERT ends this case before a missing attributed title would be dereferenced.
        ASSERT_TRUE(screen->termButton->attributedTitle().has_value());
        EXPECT_EQ(*screen->termButton->attributedTitle(), (AttributedText{c.term, 1}));
        EXPECT_FALSE(screen->subtitleLabel->text().empty());
        EXPECT_FALSE(screen->privacyTextView->text().empty());
        EXPECT_EQ(screen->customizationTitle->text(), "Customisation and ad targeting");
        EXPECT_EQ(screen->analisysTitle->text(), "Analysis");
        EXPECT_FALSE(screen->customizationTextView->text().empty());
        EXPECT_FALSE(screen->analisysTextView->text().empty());
        EXPECT_FALSE(screen->subtitleLabelSecond->text().empty());
    }
}

TEST_F(ScreenConfigurationTest, TheDevicesLanguageFallsBackToTheEnglishTextsAndTheHostTranslates) {
    // A framework bundle with the screen's layout, the English table and an Italian table that
    // holds two of the texts; a host that sets one text and translates it into Italian.
    auto copy = [](const std::string& from, const std::string& to) {
        // ASSERT inside the lambda returns only from the lambda: a missing shipped file fails the
        // test, but the loop keeps copying.
        auto bytes = Files::readWhole(from);
        ASSERT_TRUE(bytes);
        // Creates the parent folder of the target, cut at its last slash.
        Files::createDirectories(to.substr(0, to.rfind('/')));
        ASSERT_TRUE(Files::writeWhole(to, *bytes));
    };
    const std::string shipped = QUORVEL_RESOURCES_DIR;
    const std::string framework = documents() + "/Framework.bundle";
    // Only these three files are copied, so the Italian table written next is the bundle's only
    // other language.
    for (const char* file :
         {"/Info.plist", "/ConsentsViewController.layout", "/en.lproj/Localizable.strings"}) {
        copy(shipped + file, framework + file);
    }
    Files::createDirectories(framework + "/it.lproj");
    ASSERT_TRUE(Files::writeWhole(framework + "/it.lproj/Localizable.strings",
                                  "\"QvPrivacyTitle\" = \"La tua privacy\";\n"
                                  "\"QvConsentSave\" = \"Salva\";\n"));
    // With Italian preferred, the two keys of the Italian table come from it, and every other key
    // falls back to the English table.
    Bundle::framework().setPath(framework);
    Bundle::setPreferredLanguages({"it"});
    // Creates the host bundle folder now, so that its Italian InfoPlist.strings can be written
    // before screenWith rewrites the plist in the same folder.
    setHostInfoPlist({});
    Files::createDirectories(Bundle::main().path() + "/it.lproj");
    ASSERT_TRUE(Files::writeWhole(Bundle::main().path() + "/it.lproj/InfoPlist.strings",
                                  "\"QvConsentTitle\" = \"Le tue scelte\";\n"));
    // The host's plain value for the second page's title is expected to lose to its Italian
    // translation.
    auto screen = screenWith({{"QvConsentTitle", "Your choices, host"}});

    EXPECT_EQ(screen->titleLabel->text(), "La tua privacy");
    EXPECT_EQ(screen->saveButton->title(), "Salva");
    // Accept has no Italian entry in either bundle, so the English text shows.
    EXPECT_EQ(screen->acceptButton->title(), "Accept") << "the English text in place";
    EXPECT_EQ(screen->titleLabelSecond->text(), "Le tue scelte");
}

TEST_F(ScreenConfigurationTest, HexColoursAreReadStrictly) {
    struct Case {
        std::string text;
        std::optional<Color> color;
    };
    // Accepted forms have 3, 6 or 8 hex digits, an optional leading # and surrounding spaces
    // trimmed. An 8-digit text puts alpha first, so 80FF0000 is red at alpha 128. Five digits, an
    // empty text, a lone #, non-hex digits and a 0x prefix all give no colour.
    const std::vector<Case> cases = {
        {"#FFF", Color::white()},
        {"fff", Color::white()},
        {"FF0000", kRed},
        {" #ff0000 ", kRed},
        {"80FF0000", Color::fromBytes(255, 0, 0, 128)},
        {"#80FF0000", Color::fromBytes(255, 0, 0, 128)},
        {"#000", Color::black()},
        {"ABCDE", std::nullopt},
        {"", std::nullopt},
        {"#", std::nullopt},
        {"GGG", std::nullopt},
        {"0xFF0000", std::nullopt},
        {"#12345G", std::nullopt},
        {"red", std::nullopt},
    };
    for (const auto& c : cases) {
        // The text is quoted in the message so that leading and trailing spaces show.
        EXPECT_EQ(hexColor(c.text), c.color) << "\"" << c.text << "\"";
    }
}

TEST_F(ScreenConfigurationTest, ColoursTakeTheHostsValueOrTheirDefault) {
    struct Case {
        std::string name;
        PlistValue::Dictionary info;
        Color privacyBackground, acceptBackground, consentBackground, saveBackground, thumb;
        std::optional<Color> privacyText, acceptText, consentText, saveText;
    };
    // The layout's own text colours, kept where the host gives none.
    const std::optional<Color> layoutTitle = Color::black();
    const std::optional<Color> layoutAccept = Color::white();
    const std::optional<Color> layoutSecondTitle = Color::black();
    const std::optional<Color> layoutSave = Color::white();
    // Without host keys the two page backgrounds are white, both buttons black and the switch
    // thumbs light grey, and the text colours stay the layout's. In the second case #FFF gives a
    // white save button and 80FF0000 a red thumb at alpha 128. In the third, empty, non-hex,
    // wrong-length and numeric values all keep those defaults.
    const std::vector<Case> cases = {
        {"nothing from the host",
         {},
         Color::white(),
         Color::black(),
         Color::white(),
         Color::black(),
         Color::lightGray(),
         layoutTitle,
         layoutAccept,
         layoutSecondTitle,
         layoutSave},
        {"every key",
         {{"QvPrivacyBackgroundColor", "#FF0000"},
          {"QvPrivacyAcceptBackgroundColor", "#00FF00"},
          {"QvConsentBackgroundColor", "#0000FF"},
          {"QvConsentSaveBackgroundColor", "#FFF"},
          {"QvConsentSwitchColor", "80FF0000"},
          {"QvPrivacyTextColor", "#FF0000"},
          {"QvPrivacyAcceptTextColor", "#000"},
          {"QvConsentTextColor", "#0000FF"},
          {"QvConsentSaveTextColor", "#00FF00"}},
         kRed,
         Color::fromBytes(0, 255, 0, 255),
         Color::fromBytes(0, 0, 255, 255),
         Color::white(),
         Color::fromBytes(255, 0, 0, 128),
         kRed,
         Color::black(),
         Color::fromBytes(0, 0, 255, 255),
         Color::fromBytes(0, 255, 0, 255)},
        {"texts that are no colour never hide the screen",
         {{"QvPrivacyBackgroundColor", ""},
          {"QvPrivacyAcceptBackgroundColor", "GGG"},
          {"QvConsentSwitchColor", 12},
          {"QvPrivacyTextColor", "ABCDE"},
          {"QvConsentTextColor", ""}},
         Color::white(),
         Color::black(),
         Color::white(),
         Color::black(),
         Color::lightGray(),
         layoutTitle,
         layoutAccept,
         layoutSecondTitle,
         layoutSave},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = screenWith(c.info);
        EXPECT_EQ(s->firstView->backgroundColor(), c.privacyBackground);
        EXPECT_EQ(s->acceptButton->backgroundColor(), c.acceptBackground);
        EXPECT_EQ(s->viewConsents->backgroundColor(), c.consentBackground);
        EXPECT_EQ(s->saveButton->backgroundColor(), c.saveBackground);
        // Both switches take the one thumb colour.
        EXPECT_EQ(s->customizationSwitch->thumbTintColor(), c.thumb);
        EXPECT_EQ(s->analisysSwitch->thumbTintColor(), c.thumb);
        EXPECT_EQ(s->titleLabel->textColor(), c.privacyText);
        EXPECT_EQ(s->acceptButton->titleColor(), c.acceptText);
        EXPECT_EQ(s->titleLabelSecond->textColor(), c.consentText);
        EXPECT_EQ(s->saveButton->titleColor(), c.saveText);
        // The other texts of the first page must share its title colour; this is checked only when
        // the host key is present and its colour differs from the layout's title colour.
        if (c.info.count("QvPrivacyTextColor") && c.privacyText != layoutTitle) {
            for (auto color : {s->subtitleLabel->textColor(), s->privacyTextView->textColor(),
                               s->moreInfoButton->titleColor(), s->termButton->titleColor()}) {
                EXPECT_EQ(color, c.privacyText);
            }
        }
        // Likewise for the texts of the switches page against the second title's colour.
        if (c.info.count("QvConsentTextColor") && c.consentText != layoutSecondTitle) {
            for (auto color : {s->subtitleLabelSecond->textColor(), s->analisysTitle->textColor(),
                               s->analisysTextView->textColor(), s->customizationTitle->textColor(),
                               s->customizationTextView->textColor()}) {
                EXPECT_EQ(color, c.consentText);
            }
        }
    }
}

TEST_F(ScreenConfigurationTest, TheHostsImageIsTheLogoOfBothPages) {
    // With no image file in the host bundle, neither logo has an image.
    auto without = screenWith({});
    EXPECT_FALSE(without->logoImageView->image().has_value());
    EXPECT_FALSE(without->smallLogoImageView->image().has_value());

    const std::string path = Bundle::main().path() + "/QvPrivacyAndConsentImage.png";
    // Only a few bytes are written; the expected image is compared by its name and path.
    ASSERT_TRUE(Files::writeWhole(path, "\x89PNG"));
    auto with = screenWith({});
    const Image expected{"QvPrivacyAndConsentImage", path};
    EXPECT_EQ(with->logoImageView->image(), expected);
    EXPECT_EQ(with->smallLogoImageView->image(), expected);
}

TEST_F(ScreenConfigurationTest, TheTermsLinkOpensTheHostsAddressOrTheScreensOwn) {
    const std::string kDefault = ConsentsViewController::DEFAULT_PRIVACY_URL;
    struct Case {
        std::string name;
        PlistValue::Dictionary info;
        std::optional<std::string> stringUrl;  // the screen's own address, when changed
        std::optional<std::string> opened;     // nothing: no address is usable
    };
    // The host's key counts only when it is a text holding an address; otherwise the screen's
    // stringUrl is opened, and when neither is an address nothing opens.
    const std::vector<Case> cases = {
        {"absent", {}, std::nullopt, kDefault},
        {"an address",
         {{"QvPrivacyTermUrl", "https://host.example/terms"}},
         std::nullopt,
         "https://host.example/terms"},
        {"not an address", {{"QvPrivacyTermUrl", "our terms"}}, std::nullopt, kDefault},
        {"not a text", {{"QvPrivacyTermUrl", true}}, std::nullopt, kDefault},
        {"the screen's own address changed",
         {},
         "https://other.example/privacy",
         "https://other.example/privacy"},
        {"neither the host's nor the screen's own is an address",
         {{"QvPrivacyTermUrl", "our terms"}},
         "our privacy page",
         std::nullopt},
        {"the host's address before the screen's own",
         {{"QvPrivacyTermUrl", "https://host.example/terms"}},
         "https://other.example/privacy",
         "https://host.example/terms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto screen = screenWith(c.info);
        // Loading never changes stringUrl, and urlSetted is filled only in the cases where the
        // host's address is the one that opens.
        EXPECT_EQ(screen->stringUrl, kDefault);
        EXPECT_EQ(screen->urlSetted.has_value(), c.opened == "https://host.example/terms");
        if (c.stringUrl) {
            // Changed after the view loaded, so only the tap can read the new value.
            screen->stringUrl = *c.stringUrl;
        }
        // Injects a callback that ignores the consents and an analysis manager built from 0,
        // before the tap.
        screen->inject([](std::shared_ptr<ConsentsMap>) {}, ConsentAnalysisManager(0));
        // The list of opened addresses persists across cases, so the expected list is the one
        // before the tap plus at most one address.
        const auto opened = UserInterface::shared().openedURLs();
        screen->tapTermAndConditions(*screen->termButton);
        auto expected = opened;
        if (c.opened) {
            expected.push_back(*c.opened);
        }
        EXPECT_EQ(UserInterface::shared().openedURLs(), expected);
        // The tap is recorded whether or not an address opens.
        ASSERT_EQ(screen->itemAnalysis->views.size(), 1u);
        ASSERT_TRUE(screen->itemAnalysis->views[0].actions.has_value());
        ASSERT_EQ(screen->itemAnalysis->views[0].actions->size(), 1u);
        EXPECT_EQ(screen->itemAnalysis->views[0].actions->at(0).id, ActionItem::termAndPrivacyLink);
    }
}

TEST_F(ScreenConfigurationTest, TheEnglishTableIsReadWholeWhenTheViewLoads) {
    const std::string shipped = QUORVEL_RESOURCES_DIR;
    const auto english = Files::readWhole(shipped + "/en.lproj/Localizable.strings");
    ASSERT_TRUE(english);
    // The parsed shipped table is the reference that the loaded dictionary must equal.
    const auto shippedTable = parseStringsFile(*english).entries;
    ASSERT_FALSE(shippedTable.empty());
    struct Case {
        std::string name;
        std::optional<std::string> table;  // the framework's English table; nothing: none
        bool loaded;
    };
    const std::vector<Case> cases = {
        {"the shipped table", *english, true},
        {"no table", std::nullopt, false},
        {"a table that does not parse", std::string("\"QvPrivacyTitle\" = \"Your"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own framework folder, numbered by its index in cases, so no table
        // from an earlier case is left behind.
        const std::string framework = documents() + "/Framework-" + std::to_string(&c - &cases[0]);
        for (const char* file : {"/Info.plist", "/ConsentsViewController.layout"}) {
            auto bytes = Files::readWhole(shipped + file);
            ASSERT_TRUE(bytes);
            Files::createDirectories(framework);
            ASSERT_TRUE(Files::writeWhole(framework + file, *bytes));
        }
        if (c.table) {
            Files::createDirectories(framework + "/en.lproj");
            ASSERT_TRUE(Files::writeWhole(framework + "/en.lproj/Localizable.strings", *c.table));
        }
        Bundle::framework().setPath(framework);
        auto screen = std::make_shared<ConsentsViewController>(ConsentsViewController::LAYOUT_NAME,
                                                               FrameworkBundle::bundle());
        // The table is read only when the view loads, not when the screen is built.
        EXPECT_FALSE(screen->dictionaryOfStrings.has_value()) << "absent until the view loads";
        // The host plist can be written after the screen is built, as long as it is written before
        // the view loads.
        setHostInfoPlist({});
        screen->loadViewIfNeeded();
        ASSERT_FALSE(screen->loadError().has_value()) << screen->loadError().value_or("");
        EXPECT_EQ(screen->dictionaryOfStrings.has_value(), c.loaded);
        if (c.loaded) {
            EXPECT_EQ(*screen->dictionaryOfStrings, shippedTable);
            // The default text for a key is the table's entry, and the accept button shows it when
            // the host sets none.
            EXPECT_EQ(screen->getDefaultValueFromLocalizableString("QvPrivacyAccept"),
                      shippedTable.at("QvPrivacyAccept"));
            EXPECT_EQ(screen->acceptButton->title(), shippedTable.at("QvPrivacyAccept"));
        } else {
            // Without the table every default text is empty; the screen still loads.
            EXPECT_EQ(screen->getDefaultValueFromLocalizableString("QvPrivacyAccept"), "");
        }
        // An unknown key answers empty whether or not a table loaded.
        EXPECT_EQ(screen->getDefaultValueFromLocalizableString("NoSuchKey"), "");
    }
}
