// The lookup of user-visible texts: the host's Info.plist text and its translation, the
// framework's own table, the caller's default; and the framework's English table itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Costants.h"
#include "base/FrameworkBundle.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "screens/LocalizedText.h"
#include "support/TestSupport.h"

using namespace quorvel;
using quorvel::platform::Bundle;
using quorvel::platform::Files;
using quorvel::platform::PlistValue;

namespace {

class LocalizedTextTest : public test::PlatformTest {
protected:
    // Path of a framework bundle that each test builds under documents().
    std::string framework;

    void SetUp() override {
        PlatformTest::SetUp();
        // Besides several kinds of string, a number and a Boolean are stored, so the cases can
        // show that only string values count as host text.
        setHostInfoPlist({
            {"CFBundleIdentifier", "com.example.host"},
            {"HostTranslated", "Host raw A"},
            {"HostPlain", "Host raw B"},
            {"HostEqualsDefault", "Host raw C"},
            {"HostEqualsKey", "Host raw D"},
            {"HostEmpty", ""},
            {"HostNumber", 7},
            {"HostBool", true},
        });
        // English host translations. OnlyTranslated has no Info.plist key, so it shows a
        // translation is read only for keys the host itself has.
        write(Bundle::main().path() + "/en.lproj/InfoPlist.strings",
              "\"HostTranslated\" = \"Host translation A\";\n"
              "\"HostEqualsDefault\" = \"The default\";\n"
              "\"HostEqualsKey\" = \"HostEqualsKey\";\n"
              "\"OnlyTranslated\" = \"Never shown\";\n");
        // The Italian table translates only HostTranslated, for the language test.
        write(Bundle::main().path() + "/it.lproj/InfoPlist.strings",
              "\"HostTranslated\" = \"Traduzione A\";\n");

        framework = documents() + "/Framework.bundle";
        // The Info.plist carries FrameworkBundle's default identifier so the lookup by identifier
        // finds this bundle; the absent-framework test changes the identifier to break that match.
        write(framework + "/Info.plist",
              platform::writePropertyListXml(PlistValue(PlistValue::Dictionary{
                  {"CFBundleIdentifier", FrameworkBundle::DEFAULT_IDENTIFIER}})));
        // Keys overlap the host's (HostTranslated, HostNumber, OnlyTranslated) to show precedence;
        // Styled and Styled-media serve the suffix cases.
        write(framework + "/en.lproj/Localizable.strings",
              "\"FrameworkKey\" = \"Framework text\";\n"
              "\"HostTranslated\" = \"Framework A\";\n"
              "\"HostNumber\" = \"Framework number\";\n"
              "\"OnlyTranslated\" = \"Framework only translated\";\n"
              "\"Styled\" = \"Framework styled plain\";\n"
              "\"Styled-media\" = \"Framework styled media\";\n");
        write(framework + "/it.lproj/Localizable.strings", "\"FrameworkKey\" = \"Testo\";\n");
        // Points the framework bundle at the directory just written, after its files exist.
        Bundle::framework().setPath(framework);
    }

    static void write(const std::string& path, const std::string& text) {
        // Creates the parent directory from the text before the last slash; every path passed here
        // contains one. ASSERT_TRUE in a void helper ends only this helper, not the test.
        Files::createDirectories(path.substr(0, path.rfind('/')));
        ASSERT_TRUE(Files::writeWhole(path, text));
    }
};

// One value for each of the three lookup functions under test.
enum class Lookup { External, WithPrefix, Internal };

struct LookupCase {
    const char* what;
    Lookup lookup;
    std::string key;
    std::string prefix;
    std::string defaultValue;
    std::string expected;
};

// Runs one case through its function; the trailing return is reached only for a value outside the
// enum.
std::string lookUp(const LookupCase& c) {
    switch (c.lookup) {
        case Lookup::External:
            return externalStringLocalized(c.key, c.defaultValue);
        case Lookup::WithPrefix:
            return externalStringLocalizedWithPrefix(c.key, c.prefix, c.defaultValue);
        case Lookup::Internal:
            return internalStringLocalized(c.key, c.defaultValue);
    }
    return {};
}

// The order followed is host translation, then host Info.plist string, then framework table, then
// the default, and the key itself when the default is empty.
const std::vector<LookupCase> kCases = {
    // Host translation, host plain value.
    {"host translation wins", Lookup::External, "HostTranslated", "", "The default",
     "Host translation A"},
    {"host text without translation", Lookup::External, "HostPlain", "", "The default",
     "Host raw B"},
    {"host text without translation, empty default: never the key", Lookup::External, "HostPlain",
     "", "", "Host raw B"},
    {"a translation equal to the default is still the translation", Lookup::External,
     "HostEqualsDefault", "", "The default", "The default"},
    {"the host's empty text", Lookup::External, "HostEmpty", "", "The default", ""},
    // Not a host text: the framework's table, then the default.
    {"a number is no host text", Lookup::External, "HostNumber", "", "The default",
     "Framework number"},
    {"a Boolean is no host text", Lookup::External, "HostBool", "", "The default", "The default"},
    {"a translation without the host key is never consulted", Lookup::External, "OnlyTranslated",
     "", "The default", "Framework only translated"},
    {"framework string", Lookup::External, "FrameworkKey", "", "The default", "Framework text"},
    {"default", Lookup::External, "Missing", "", "The default", "The default"},
    {"empty default: the key", Lookup::External, "Missing", "", "", "Missing"},
    // With the style suffix: only the framework's key carries it.
    {"suffixed framework key", Lookup::WithPrefix, "Styled", "-media", "D",
     "Framework styled media"},
    {"empty suffix", Lookup::WithPrefix, "Styled", "", "D", "Framework styled plain"},
    {"suffixed key missing: the default, not the plain key's text", Lookup::WithPrefix, "Styled",
     "-other", "D", "D"},
    {"suffixed key missing, empty default", Lookup::WithPrefix, "Styled", "-other", "",
     "Styled-other"},
    {"host translation, suffix ignored", Lookup::WithPrefix, "HostTranslated", "-media", "D",
     "Host translation A"},
    {"host text, suffix ignored", Lookup::WithPrefix, "HostPlain", "-media", "D", "Host raw B"},
    {"a translation equal to the key is still the translation", Lookup::WithPrefix, "HostEqualsKey",
     "-media", "D", "HostEqualsKey"},
    {"a number is no host text (suffix)", Lookup::WithPrefix, "HostNumber", "", "D",
     "Framework number"},
    // The framework's own texts only.
    {"framework only", Lookup::Internal, "FrameworkKey", "", "D", "Framework text"},
    {"the host's text is not asked", Lookup::Internal, "HostTranslated", "", "D", "Framework A"},
    {"framework default", Lookup::Internal, "Missing", "", "D", "D"},
    {"framework, empty default: the key", Lookup::Internal, "Missing", "", "", "Missing"},
};

}  // namespace

TEST_F(LocalizedTextTest, HostTranslationHostTextFrameworkTextDefault) {
    for (const auto& c : kCases) {
        // Labels any failure with the case's description, since all cases share one test.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(lookUp(c), c.expected);
    }
}

TEST_F(LocalizedTextTest, WithoutTheFrameworkBundleTheDefaultComesBackUnchanged) {
    // No bundle carries this identifier, so the framework is not found.
    FrameworkBundle::setIdentifier("com.example.absent");
    EXPECT_EQ(internalStringLocalized("FrameworkKey", "D"), "D");
    // Without the framework an empty default comes back empty, whereas with it the cases above
    // give the key.
    EXPECT_EQ(internalStringLocalized("FrameworkKey", ""), "");
    EXPECT_EQ(externalStringLocalized("FrameworkKey", ""), "");
    EXPECT_EQ(externalStringLocalizedWithPrefix("Styled", "-media", "D"), "D");
    // The host's side does not need the framework.
    EXPECT_EQ(externalStringLocalized("HostTranslated", "D"), "Host translation A");
    EXPECT_EQ(externalStringLocalizedWithPrefix("HostPlain", "-media", "D"), "Host raw B");
}

TEST_F(LocalizedTextTest, TheDevicesLanguageChoosesBothTables) {
    // Italian now picks the Italian line in both the host's and the framework's tables. HostPlain
    // has no translation, so its raw value still shows.
    Bundle::setPreferredLanguages({"it"});
    EXPECT_EQ(externalStringLocalized("HostTranslated", "D"), "Traduzione A");
    EXPECT_EQ(externalStringLocalized("FrameworkKey", "D"), "Testo");
    EXPECT_EQ(externalStringLocalized("HostPlain", "D"), "Host raw B");
    // Nothing is cached: an Info.plist changed by an update is read at the next lookup.
    setHostInfoPlist({{"HostPlain", "Updated"}});
    EXPECT_EQ(externalStringLocalized("HostPlain", "D"), "Updated");
    // Restores English, the language the other cases expect.
    Bundle::setPreferredLanguages({"en"});
}

// Builds no framework bundle of its own, so it reads the framework bundle as the base fixture
// leaves it.
class FrameworkStringsTest : public test::PlatformTest {};

TEST_F(FrameworkStringsTest, TheEnglishTableHoldsEveryKeyTheCallersUse) {
    const auto bytes = Bundle::framework().contentsOfResource("Localizable", "strings", "en");
    // The English table must exist; a parse error fails with its message.
    ASSERT_TRUE(bytes);
    const auto table = platform::parseStringsFile(*bytes);
    ASSERT_FALSE(table.error) << *table.error;

    // The popup words are their own keys and read as themselves in English.
    for (const auto& word :
         {Costants::QV_PERMISSION_LOCATION_NOT_DETERMINED_POPUP_TITLE,
          Costants::QV_PERMISSION_LOCATION_DENIED_POPUP_TITLE, Costants::DENY, Costants::ACCEPT}) {
        // Each popup word is present and maps to itself.
        ASSERT_TRUE(table.entries.count(word)) << word;
        EXPECT_EQ(table.entries.at(word), word);
    }
    // The two popup bodies map to their _DEFAULT constants.
    EXPECT_EQ(table.entries.at(Costants::QV_PERMISSION_LOCATION_NOT_DETERMINED_POPUP),
              Costants::QV_PERMISSION_LOCATION_NOT_DETERMINED_POPUP_DEFAULT);
    EXPECT_EQ(table.entries.at(Costants::QV_PERMISSION_LOCATION_DENIED_POPUP),
              Costants::QV_PERMISSION_LOCATION_DENIED_POPUP_DEFAULT);

    // Every privacy key is required both plain and with the "-media" suffix, every consent key
    // plain only, and the alert keys as literal text.
    std::vector<std::string> keys;
    for (const auto& privacy :
         {ConstantPopup::PRIVACY_TITLE_STANDARD_KEY, ConstantPopup::PRIVACY_SUBTITLE_STANDARD_KEY,
          ConstantPopup::PRIVACY_BODY_STANDARD_KEY, ConstantPopup::PRIVACY_TERM_STANDARD_KEY,
          ConstantPopup::PRIVACY_ACCEPT_STANDARD_KEY,
          ConstantPopup::PRIVACY_MORE_INFO_STANDARD_KEY}) {
        keys.push_back(privacy);
        keys.push_back(privacy + "-media");
    }
    for (const auto& consent :
         {ConstantPopup::CONSENT_TITLE_STANDARD_KEY, ConstantPopup::CONSENT_SUBTITLE_STANDARD_KEY,
          ConstantPopup::CONSENT_CUSTOMIZATION_TITLE_STANDARD_KEY,
          ConstantPopup::CONSENT_CUSTOMIZATION_BODY_STANDARD_KEY,
          ConstantPopup::CONSENT_ANALYSIS_TITLE_STANDARD_KEY,
          ConstantPopup::CONSENT_ANALYSIS_BODY_STANDARD_KEY,
          ConstantPopup::CONSENT_SAVE_STANDARD_KEY}) {
        keys.push_back(consent);
    }
    for (const char* alertKey : {"FirstTitle", "FirstMessage", "Proceed", "More", "PrivacyTitle",
                                 "PrivacyMessageFirstPart", "PrivacyMessageSecondPart",
                                 "PrivacyMessageNoConnection", "buttonYes", "buttonNo"}) {
        keys.push_back(alertKey);
    }
    for (const auto& key : keys) {
        ASSERT_TRUE(table.entries.count(key)) << key;
        // Each key must be present and map to non-empty text.
        EXPECT_FALSE(table.entries.at(key).empty()) << key;
    }

    // Found through the framework's identifier, as the popups look them up.
    EXPECT_EQ(internalStringLocalized(Costants::DENY, Costants::DENY), Costants::DENY);
    // The external lookup returns the same text the parsed table holds for the save key.
    EXPECT_EQ(externalStringLocalized(ConstantPopup::CONSENT_SAVE_STANDARD_KEY, ""),
              table.entries.at(ConstantPopup::CONSENT_SAVE_STANDARD_KEY));
}
