// The tracking controller's permission popups: the popup that explains the request before the
// platform's dialog, the request itself, and the denied-permission popup.
#include "base/Costants.h"
#include "diagnostics/Log.h"
#include "diagnostics/ReaderWriterPlist.h"
#include "platform/app/Application.h"
#include "platform/ui/UserInterface.h"
#include "screens/AlertPopUp.h"
#include "screens/LocalizedText.h"
#include "storage/PersistentManager.h"
#include "tracking/ManagerLocationDelegate.h"

namespace quorvel {

void ManagerLocationDelegate::alertNotDetermined() {
    // With the host's disable setting on, the controller requests nothing at all. The permission
    // has to be asked for by the host, and the outcome still reaches didChangeAuthorization.
    if (ReaderWriterPlist::readBoolean(Costants::DISABLE_POPUP)) {
        Log::logDebugMode(
            "WARNING: you asked to not show the popup, be sure to call the method "
            "'requestAlwaysAuthorization()' on your delegate of 'CLLocationManager' class. "
            "Quorvel will start when the Always Permission will be grant.");
        Log::logBehaviour("locManager - asked not to ask permission...");
        return;
    }
    // A dialog is already up or was already asked for, so a second explaining popup is not stacked
    // on it.
    if (showingIosPopup) {
        Log::logBehaviour("popup - cannot show ios popup, showing ios");
        return;
    }
    // The status is read again from the platform rather than trusting the caller, so a status
    // decided in the meantime ends the flow.
    if (platform::LocationManager::authorizationStatus() !=
        platform::AuthorizationStatus::NotDetermined) {
        Log::logBehaviour("popup - not notdetermined");
        return;
    }
    // If neither of these two usage-description keys is declared, no popup is shown and nothing is
    // requested.
    if (!ReaderWriterPlist::isKeyPresent(Costants::NS_ALWAYS_DESCRIPTION) &&
        !ReaderWriterPlist::isKeyPresent(Costants::NS_MINOR_DESCRIPTION)) {
        Log::logBehaviour(
            "locManager - values not found in info.plist file, not requesting permission");
        return;
    }
    Log::logBehaviour("locManager - showing not determined popup");
    // The message comes from the host's strings with a default fallback; the title comes from the
    // framework's own strings.
    const auto message =
        externalStringLocalized(Costants::QV_PERMISSION_LOCATION_NOT_DETERMINED_POPUP,
                                Costants::QV_PERMISSION_LOCATION_NOT_DETERMINED_POPUP_DEFAULT);
    const auto title =
        internalStringLocalized(Costants::QV_PERMISSION_LOCATION_NOT_DETERMINED_POPUP_TITLE,
                                Costants::QV_PERMISSION_LOCATION_NOT_DETERMINED_POPUP_TITLE);
    const auto appState = platform::Application::shared().state();
    // Outside the active state it returns with showingIosPopup unchanged, so a later call, for
    // example after a return to the foreground, can still show the popup.
    if (appState != platform::ApplicationState::Active) {
        Log::logBehaviour("app is in state " + std::to_string(static_cast<int>(appState)) +
                          ", not showing popup");
        return;
    }
    Log::logBehaviour("app is in foreground, showing not determined popup");
    // DISABLE_PRE_POPUP skips only the explaining popup; the platform dialog is still requested.
    if (ReaderWriterPlist::readBoolean(Costants::DISABLE_PRE_POPUP)) {
        requestIosAuthorization();
    } else {
        showAlertNewKindNotDetermined(title, message);
    }
}

void ManagerLocationDelegate::showAlertNewKindNotDetermined(const std::string& title,
                                                            const std::string& message) {
    const auto deny = internalStringLocalized(Costants::DENY, Costants::DENY);
    // Checked again here because this method is public and can be reached without going through
    // alertNotDetermined.
    if (showingIosPopup) {
        Log::logBehaviour("popup - cannot show ios popup, showing ios");
        return;
    }
    auto alert = std::make_shared<platform::AlertController>(title, message,
                                                             platform::AlertControllerStyle::Alert);
    // Set before the popup appears, so calls made while it is on screen return at the guard.
    // Pressing Deny leaves the flag set, so no explaining popup is shown again until alertDenied
    // clears it.
    showingIosPopup = true;
    alert->addAction({deny, platform::AlertActionStyle::Cancel, [](const platform::AlertAction&) {
                          Log::logBehaviour(
                              "locManager - showAlertNewKindNotDetermined - cliecked deny, ending "
                              "here");
                          windowsPopUp() = nullptr;
                      }});
    alert->addAction({Costants::BUTTON_OK, platform::AlertActionStyle::Default,
                      [this](const platform::AlertAction&) {
                          showingIosPopup = true;
                          windowsPopUp() = nullptr;
                          Log::logBehaviour(
                              "locManager - showAlertNewKindNotDetermined - clicked ok, asking "
                              "ios permission");
                          requestIosAuthorization();
                      }});
    showPopUp(alert);
}

void ManagerLocationDelegate::requestIosAuthorization() {
    // Set even when neither key is present and nothing is requested. The platform's answer comes
    // back through this controller's manager to didChangeAuthorization.
    showingIosPopup = true;
    if (ReaderWriterPlist::isKeyPresent(Costants::NS_ALWAYS_DESCRIPTION)) {
        locationManager.requestAlwaysAuthorization();
    } else if (ReaderWriterPlist::isKeyPresent(Costants::NS_IN_USE_DESCRIPTION)) {
        locationManager.requestWhenInUseAuthorization();
    }
}

void ManagerLocationDelegate::alertDenied() {
    auto& store = PersistentManager::shared();
    // With the greediness setting on, no denied popup is shown at all; the asked flag is still
    // stored as true.
    if (store.readBool(Costants::QV_GREEDINESS_DENIED_PERMISSION_STORED)) {
        store.storeBool(Costants::ASKED_POPUP_PERMISSION, true);
        return;
    }
    Log::logBehaviour("locManager - denied ask just one...");
    // The flag is kept in the persistent store, so the denied popup appears at most once for as
    // long as the flag stays stored.
    if (store.readBool(Costants::ASKED_POPUP_PERMISSION)) {
        Log::logBehaviour("locManager - denied already asked, returning...");
        return;
    }
    Log::logBehaviour("locManager - denied asking just this time...");
    // Stored before the popup is shown, so it counts as asked even if the popup is never
    // dismissed.
    store.storeBool(Costants::ASKED_POPUP_PERMISSION, true);
    // Cleared so the explaining flow is no longer blocked while the denied popup is up. Pressing
    // OK below sets it again.
    showingIosPopup = false;
    Log::logBehaviour("locManager - showing denied popup");
    const auto title = internalStringLocalized(Costants::QV_PERMISSION_LOCATION_DENIED_POPUP_TITLE,
                                               Costants::QV_PERMISSION_LOCATION_DENIED_POPUP_TITLE);
    const auto message =
        externalStringLocalized(Costants::QV_PERMISSION_LOCATION_DENIED_POPUP,
                                Costants::QV_PERMISSION_LOCATION_DENIED_POPUP_DEFAULT);
    showAlertDenied(title, message);
}

void ManagerLocationDelegate::showAlertDenied(const std::string& title,
                                              const std::string& message) {
    auto alert = std::make_shared<platform::AlertController>(title, message,
                                                             platform::AlertControllerStyle::Alert);
    alert->addAction({Costants::BUTTON_OK, platform::AlertActionStyle::Default,
                      [this](const platform::AlertAction&) {
                          // After OK, alertNotDetermined and showAlertNewKindNotDetermined return
                          // early at their guard.
                          showingIosPopup = true;
                          windowsPopUp() = nullptr;
                          Log::logBehaviour("locManager - show Alert Denied - clicked ok");
                      }});
    showPopUp(alert);
}

}  // namespace quorvel
