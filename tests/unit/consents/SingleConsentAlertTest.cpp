// The single-consent alerts: the action sheet, the privacy alert with the partners page shown as
// plain text, and the stored answer.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/CostantsApi.h"
#include "consent_screens/Consents.h"
#include "facade/Core.h"
#include "platform/runtime/Console.h"
#include "platform/ui/HtmlText.h"
#include "platform/ui/UserInterface.h"
#include "storage/PersistentManager.h"
#include "support/BackendFixture.h"
#include "support/ConsoleLines.h"

using namespace quorvel;
using namespace quorvel::platform;

namespace {

const std::string kPartners = "https://partners.test/list";

class SingleConsentAlertTest : public quorvel::test::FakeBackendTest {
protected:
    void SetUp() override {
        FakeBackendTest::SetUp();
        Consents::setPartnersUrl(kPartners);
    }
    UserInterface& ui = UserInterface::shared();
};

}  // namespace

// Shown while the flag is unset, the action sheet leaves the stored flag false. Tapping "Proceed"
// grants at once, calls the completion exactly once with true and closes the sheet. A second
// request while granted shows nothing and adds no answer.
TEST_F(SingleConsentAlertTest, ProceedGrantsAtOnceAndAGrantedFlagAsksNothing) {
    std::vector<bool> answers;
    Consents::showConsentsDialogAndSet([&](bool a) { answers.push_back(a); });
    auto sheet = ui.visibleAlert();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->title(), "Your location and your privacy");
    EXPECT_EQ(sheet->preferredStyle(), AlertControllerStyle::ActionSheet);
    // Showing the sheet alone must not grant anything; only a tap changes this stored value.
    EXPECT_FALSE(PersistentManager::shared().readBool("QvConsentsStatus")) << "stored false";
    ASSERT_TRUE(ui.tap("Proceed"));
    EXPECT_EQ(answers, std::vector<bool>{true});
    EXPECT_TRUE(Consents::getConsentsStatus());
    EXPECT_FALSE(ui.visibleAlert());

    // Because the flag is already granted, the call is expected to return without an alert,
    // leaving `answers` at one entry. No request reaches the fake backend, because the partners
    // page is only fetched once "More" opens the privacy alert.
    Consents::showConsentsDialogAndSet([&](bool a) { answers.push_back(a); });
    EXPECT_FALSE(ui.visibleAlert());
    EXPECT_EQ(answers.size(), 1u);
    EXPECT_TRUE(fake->requests().empty()) << "no partners page without the privacy alert";
}

// Each case pairs a reply for the partners page with a button and the text expected in the central
// view. The page case expects tags dropped with the script's content removed, "&amp;" read as "&"
// and the break turned into a line break. A 404, no reply at all, or a body one byte over
// MAX_PARTNERS_PAGE_BYTES each show the no-connection text instead.
TEST_F(SingleConsentAlertTest, ThePartnersPageIsShownAsTextOrReplacedByTheNoConnectionText) {
    struct Case {
        std::string name;
        FakeReply reply;
        std::string button;
        bool answer;
        std::string central;
    };
    const std::string noConnection =
        "The list of partners cannot be shown without a network connection.";
    const std::vector<Case> cases = {
        {"a page",
         FakeReply::text(200,
                         "<h1>Partners</h1><script>location='https://evil.test'</script>"
                         "<p>Acme &amp; Co<br><img src='https://track.test/p.gif'>Globex</p>",
                         "text/html"),
         "I agree", true, "Partners\nAcme & Co\nGlobex"},
        {"not found", FakeReply::text(404, "<p>missing</p>", "text/html"), "I do not agree", false,
         noConnection},
        {"no network", FakeReply::noReply(), "I agree", true, noConnection},
        {"too long", FakeReply::text(200, std::string(Consents::MAX_PARTNERS_PAGE_BYTES + 1, 'x')),
         "I do not agree", false, noConnection},
    };
    // The flow's views are read through this shared instance, so every round inspects the same
    // scroll, text and spinner members.
    auto& flow = Consents::shared();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the flag each round makes the dialog appear again; a granted flag would make
        // the call return without an alert, as the first test shows.
        Consents::setConsentsStatus(false);
        // Clearing first means the single-request check further down counts only this round's
        // fetch.
        fake->clearRequests();
        fake->on(HttpMethod::Get, kPartners, c.reply);
        std::optional<bool> answer;
        Consents::showConsentsDialogAndSet([&](bool a) { answer = a; });
        ASSERT_TRUE(ui.tap("More"));
        auto alert = ui.visibleAlert();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->title(), "Privacy");
        ASSERT_TRUE(alert->contentView());
        // Every privacy alert shows the same scroll and text views.
        ASSERT_EQ(alert->contentView()->subviews().size(), 1u);
        // Compared by identity: the alert's only subview is the flow's own scroll member, reused
        // from round to round.
        EXPECT_EQ(alert->contentView()->subviews()[0], flow.scroll);
        EXPECT_EQ(flow.stringWithAttributeNoConnection, noConnection);
        // Before `settle()` the fetch has not been answered, so the spinner is still running. The
        // fixed top text is already set as plain text, which is why it holds no '<'.
        EXPECT_TRUE(flow.activityIndicator->isAnimating());
        EXPECT_NE(flow.textViewTop->text().find("Your location data is processed"),
                  std::string::npos);
        EXPECT_EQ(flow.textViewTop->text().find('<'), std::string::npos);
        // Runs the pending work so the reply is delivered. Only after this does the spinner stop
        // and the central text get filled.
        settle();
        EXPECT_FALSE(flow.activityIndicator->isAnimating());
        EXPECT_EQ(flow.textViewCentral->text(), c.central);
        ASSERT_EQ(fake->requests().size(), 1u);
        EXPECT_EQ(fake->requests()[0].url, kPartners);
        // The partners page is fetched without credentials.
        EXPECT_FALSE(fake->requests()[0].headers.count("Authorization"));
        ASSERT_TRUE(ui.tap(c.button));
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(Consents::getConsentsStatus(), c.answer);
    }
    // Checked once after all rounds: neither the script's location change nor the image address
    // leads to an opened URL.
    EXPECT_EQ(ui.openedURLs().size(), 0u) << "nothing in the page is followed";
}

// getPartnerts must never call back from inside the call, and must call back exactly once after
// `settle()`. The body is handed over as text for any status, error pages included. Bytes that are
// not text, or no reply at all, give nullopt; with no reply the status is
// STATUS_CODE_UNKNOWN_RESPONSE.
TEST_F(SingleConsentAlertTest, GetPartnertsAnswersOnceOnTheMainLoopWithTheBodyAsText) {
    struct Case {
        std::string name;
        FakeReply reply;
        std::optional<std::string> text;
        std::int64_t status;
    };
    const std::vector<Case> cases = {
        {"a page", FakeReply::text(200, "<p>Acme</p>", "text/html"), "<p>Acme</p>", 200},
        {"an error page", FakeReply::text(503, "busy"), "busy", 503},
        {"an empty body", FakeReply::empty(204), "", 204},
        {"bytes that are not text", FakeReply::text(200, std::string("\xff\xfe", 2)), std::nullopt,
         200},
        {"no reply", FakeReply::noReply(), std::nullopt, CostantsApi::STATUS_CODE_UNKNOWN_RESPONSE},
    };
    // One connection manager serves every case; the per-case `clearRequests` keeps the request
    // counts separate.
    BackendConnectionManager server;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake->clearRequests();
        fake->on(HttpMethod::Get, kPartners, c.reply);
        int calls = 0;
        std::optional<std::string> text;
        std::int64_t status = 0;
        server.getPartnerts(HttpMethod::Get, kPartners,
                            [&](std::optional<std::string> t, std::int64_t s) {
                                ++calls;
                                text = std::move(t);
                                status = s;
                            });
        EXPECT_EQ(calls, 0) << "never inside the call";
        settle();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(status, c.status);
        // Exactly one request goes out even for the 503 and no-reply cases.
        ASSERT_EQ(fake->requests().size(), 1u) << "no retry";
        const auto& sent = fake->requests()[0];
        EXPECT_EQ(sent.method, HttpMethod::Get);
        EXPECT_EQ(sent.url, kPartners);
        EXPECT_TRUE(sent.body.empty());
        EXPECT_FALSE(sent.headers.count(CostantsApi::AUTHORIZATION)) << "no token";
        EXPECT_FALSE(sent.headers.count(CostantsApi::X_QUORVEL_CLIENT_APP_ID));
    }
    // Covers the whole run: no POST to a token endpoint is made before or after the partners
    // fetch.
    EXPECT_TRUE(fake->requestsMatching(HttpMethod::Post, "*oauth2*").empty())
        << "no token is asked for";
}

// htmlToText turns paragraph ends into line breaks and decodes named and numeric entities, so
// "&#65;&#x42;" becomes "AB". Style, script and comment blocks vanish with their content, whatever
// their case. A link keeps only its text, an unknown entity is left as written, and input that is
// not text gives nullopt.
TEST(HtmlTextTest, MarkupIsReadAsTextAndNothingElse) {
    EXPECT_EQ(htmlToText("<p>One</p><p>Two &lt;3&gt; &#65;&#x42;</p>"), "One\nTwo <3> AB");
    EXPECT_EQ(htmlToText("<style>p{}</style><!-- hidden -->Shown<SCRIPT>x()</SCRIPT>"), "Shown");
    EXPECT_EQ(htmlToText("<a href=\"javascript:alert(1)\">link</a>"), "link");
    EXPECT_EQ(htmlToText("a &unknown; b"), "a &unknown; b");
    EXPECT_EQ(htmlToText(std::string("\xff\xfe", 2)), std::nullopt);
}

TEST_F(SingleConsentAlertTest, EachConsentForwardOfTheCoreLogsItsLine) {
    auto& core = Core::sharedInstance();
    // Drains work queued while the core starts, so it cannot add lines after a case has cleared
    // the capture.
    settle();
    struct Case {
        const char* line;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"Core - getConsentsStatus", [&] { core.getConsentsStatus(); }},
        {"Core - setConsentsStatus", [&] { core.setConsentsStatus(false); }},
        {"Core - showConsentsDialogAndSet", [&] { core.showConsentsDialogAndSet([](bool) {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Console::clearCaptured();
        c.call();
        // Exactly one line per forward: a repeated or missing log line fails the case.
        EXPECT_EQ(test::consoleLinesEndingWith(c.line), 1u);
    }
    // The second case set the flag to false just before the third call, so that call had to show
    // the dialog.
    EXPECT_TRUE(ui.visibleAlert()) << "the last one forwarded to the alerts";
}

TEST_F(SingleConsentAlertTest, TheCoreReadsAndSetsTheFlagAndAsksThroughTheAlerts) {
    auto& core = Core::sharedInstance();
    settle();
    auto& store = PersistentManager::shared();
    // Removing the key makes the next read a first read. The expected result is false, and
    // afterwards the key exists.
    store.removeBoolean("QvConsentsStatus");
    EXPECT_FALSE(core.getConsentsStatus());
    EXPECT_TRUE(store.containsBooleanKey("QvConsentsStatus")) << "a first read stores false";

    // Asked while not granted: the user's answer is stored, then handed over.
    struct Case {
        std::vector<std::string> taps;
        bool answer;
    };
    // One reply serves both rounds, since each "More" tap fetches the page again.
    fake->on(HttpMethod::Get, kPartners, FakeReply::text(200, "<p>Acme</p>", "text/html"));
    std::vector<bool> answers;
    for (const auto& c :
         std::vector<Case>{{{"More", "I do not agree"}, false}, {{"More", "I agree"}, true}}) {
        core.setConsentsStatus(false);
        core.showConsentsDialogAndSet([&](bool a) { answers.push_back(a); });
        for (const auto& title : c.taps) {
            // Settling before each tap lets the alert from the previous step, and its fetch,
            // finish before the next button is looked up.
            settle();
            ASSERT_TRUE(ui.tap(title)) << title;
        }
        EXPECT_EQ(answers.back(), c.answer);
        EXPECT_EQ(store.readBool("QvConsentsStatus"), c.answer);
        EXPECT_EQ(core.getConsentsStatus(), c.answer);
    }
    EXPECT_EQ(answers.size(), 2u);

    // Granted: nothing is shown and the completion is never called; set back, it asks again.
    core.showConsentsDialogAndSet([&](bool a) { answers.push_back(a); });
    EXPECT_FALSE(ui.visibleAlert());
    core.setConsentsStatus(false);
    EXPECT_FALSE(store.readBool("QvConsentsStatus"));
    core.showConsentsDialogAndSet([&](bool a) { answers.push_back(a); });
    ASSERT_TRUE(ui.tap("Proceed"));
    // Two answers come from the loop and one from "Proceed". The call made while granted added
    // nothing.
    EXPECT_EQ(answers, (std::vector<bool>{false, true, true}));
    EXPECT_TRUE(store.readBool("QvConsentsStatus"));
}
