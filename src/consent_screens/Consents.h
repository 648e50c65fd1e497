#pragma once
// The single-consent alerts: one stored yes/no flag ("QvConsentsStatus") asked for through an
// action sheet with a short question and, behind its second button, a privacy alert whose middle
// part lists the partners, fetched from a web page when the alert opens. The answer is stored and
// handed to the caller. Nothing in the framework starts this flow; the facade asks for consent
// through the consent screen.
//
// The partners page is outside content: it is shown as plain text (its markup dropped, nothing
// in it run, followed or fetched) and only up to a size limit.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Views.h"
#include "transport/BackendConnectionManager.h"

namespace quorvel {

class Consents {
public:
    /// The partners page's address (a setting).
    static inline const std::string DEFAULT_PARTNERS_URL = "https://www.quorvel.invalid/partners";
    /// Pages longer than this are not shown.
    static constexpr std::size_t MAX_PARTNERS_PAGE_BYTES = 64 * 1024;

    static Consents& shared();

    static std::string partnersUrl();
    static void setPartnersUrl(const std::string& url);

    /// The flag; a first read stores false.
    static bool getConsentsStatus();
    static void setConsentsStatus(bool isGranted);
    /// Asks the user unless the flag is already true (then nothing happens and `completion` is
    /// not called); the answer is stored, then handed to `completion`.
    static void showConsentsDialogAndSet(std::function<void(bool)> completion);

    BackendConnectionManager server;
    std::shared_ptr<platform::ScrollView> scroll = std::make_shared<platform::ScrollView>();
    std::shared_ptr<platform::TextView> textViewTop = std::make_shared<platform::TextView>();
    std::shared_ptr<platform::TextView> textViewCentral = std::make_shared<platform::TextView>();
    std::shared_ptr<platform::ActivityIndicatorView> activityIndicator =
        std::make_shared<platform::ActivityIndicatorView>();
    std::shared_ptr<platform::TextView> textViewBottom = std::make_shared<platform::TextView>();
    std::optional<std::string> stringWithAttributeNoConnection;

    Consents(const Consents&) = delete;
    Consents& operator=(const Consents&) = delete;

private:
    Consents();
    void showConsentsDialog(const std::function<void(bool)>& completion);
    void showPrivacyAlert(const std::function<void(bool)>& completion);
    void getPartners();
    void callbackPartners(const std::optional<std::string>& reply, std::int64_t statusCode);
    static std::string stringLocalized(const std::string& key);
};

}  // namespace quorvel
