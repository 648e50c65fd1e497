/*
 * Collects the shared names as static inline members of two classes that cannot be instantiated.
 * Every file that includes the header sees one object per name, and no separate definition is
 * needed. Costants holds store keys, Info.plist keys, JSON keys, tracker labels, numeric limits
 * and popup texts. ConstantPopup holds only the consent screen's Info.plist keys. Two Costants
 * members are references into ReaderWriterPlist, which is why that header is included.
 */
#pragma once
// The names and values the whole framework shares: keys of the persistent store, keys read from
// the host's Info.plist, a few JSON keys, the thresholds of location tracking and the fixed texts
// of the location-permission popups. Every other component refers to these by name; the spellings
// (case included) are the stored and configured forms and must not change.
#include <string>

#include "diagnostics/ReaderWriterPlist.h"

namespace quorvel {

class Costants {
public:
    // No object can be made, so members are always read as Costants::NAME.
    Costants() = delete;

    // --- Keys of the persistent store --------------------------------------------------------
    static inline const std::string QV_GREEDINESS_DENIED_PERMISSION_STORED =
        "QVGreedinessDeniedPermissionStored";
    // The member name and the key text differ here. Only the text is what gets stored, so renaming
    // the member changes nothing, while editing the text means values saved under the old text are
    // no longer found.
    static inline const std::string QV_EXCEPTIONS = "QVExceptionalCrashes";
    /// Also the host Info.plist key that seeds the stored switch.
    static inline const std::string TRACKING_ENABLED_UPDATE = "QVTrackingEnabledUpdate";
    /// Also the host Info.plist key that seeds the stored starting granularity.
    static inline const std::string ACCURACY_GRANULARITY_TRACKING = "QVStartingTrackingGranularity";
    static inline const std::string ASKED_POPUP_PERMISSION = "QVAskedPopupPermission";
    static inline const std::string OLD_CLIENT_ID = "clientId";
    static inline const std::string MODULE_CLIENT_ID = "QVModuleClientId";
    // Three values have a second key whose text ends in "En" (client id, client secret, mobile key
    // registered). Each of these is a separate key with its own member.
    static inline const std::string MODULE_CLIENT_ID_ENCRIPTION = "QVModuleClientIdEn";
    static inline const std::string MODULE_CLIENT_SECRET = "QVModuleClientSecret";
    static inline const std::string MODULE_CLIENT_SECRET_ENCRIPTION = "QVModuleClientSecretEn";
    static inline const std::string DEVICE_ID = "QVClientAppIdDeviceId";
    static inline const std::string MOBILE_KEY_REGISTERED = "QVMobileKeyRegistered";
    static inline const std::string MOBILE_KEY_REGISTERED_ENCRIPTION = "QVMobileKeyRegisteredEn";
    static inline const std::string TOKEN_CLIENT = "QVTokenClient";
    // Each token key has a matching key that appends "ExpirationDate" to its text. The pairing
    // exists only by member, and nothing here derives one key from the other.
    static inline const std::string TOKEN_CLIENT_EXPIRATION_DATE = "QVTokenClientExpirationDate";
    static inline const std::string TOKEN_MOBILE_KEY = "QVTokenMobileKey";
    static inline const std::string TOKEN_MOBILE_KEY_EXPIRATION_DATE =
        "QVTokenMobileKeyExpirationDate";
    static inline const std::string TIME_TRIED_REG_AGAIN_MODULE = "QVTimeTriedRegAgainModule";
    /// Store key, text: the id of the client application the device was enrolled under.
    static inline const std::string CLIENT_APP_ID_REGISTERED = "QVClientAppIdRegistered";
    static inline const std::string SENDING_LOCS = "QVSendingLocations";
    static inline const std::string QV_DAILY_CHECK = "QVDailyCheck";
    // These two keys, like several below, have no "QV" prefix and start in lower case.
    static inline const std::string LABEL = "label";
    static inline const std::string CUSTOM_ID = "customId";
    static inline const std::string DEVICE_TOKEN_PUSH_NOTIFICATION =
        "QVdeviceTokenRemoteNotifications";
    static inline const std::string SERVER_STORED_MODULE = "QVServerStoredModule";
    static inline const std::string APPLICATION_STATE_INTERNAL = "ApplicationStateInternal";
    static inline const std::string LAST_TRACKED_LOCATION = "LastTrackedLocation";
    static inline const std::string SECOND_LAST_TRACKED_LOCATION = "SecondLastTrackedLocation";
    static inline const std::string DATE_REGISTRATION_LAST_REGION = "QVLastDateRegionRegistration";
    static inline const std::string LAST_ADAPTIVE_SPEED_STORED = "lastAdaptiveSpeeStored";
    static inline const std::string LAST_ADAPTIVE_GRANULARITY_STORED =
        "lastAdaptiveGranularityStored";
    // The dot and the "2.0" are part of the key text.
    static inline const std::string NEW_TIME_OVER_THRESHOLD = "timeOverThreshold2.0";
    /// Also the host Info.plist key that seeds the stored flag.
    static inline const std::string REQUESTED_MOTION_PERMISSION =
        "QVrequestedMotionActivityPermission";
    static inline const std::string MOTION_TRIGGER_REGISTERED = "MotionTriggerRegistered";
    static inline const std::string CURRENT_ACTIVITY = "CurrentActivity";
    static inline const std::string QUEUE_LOCS_TO_BE_FORWARDED = "QVForwardingLocationsQueue";
    static inline const std::string SEMAPHOR_FORWADING_LOCATIONS = "QVSemaphorForwardingLocations";
    static inline const std::string ELAPSING_SEMAPHOR_FORWADING_LOCATIONS =
        "QVElapsingSemaphorForwardingLocations";
    // These consent keys start with "Qv", not "QV". Since letter case counts, they cannot be
    // written with the prefix used elsewhere.
    static inline const std::string GEOFENCE_ID = "QvGeofenceId";
    static inline const std::string CONSENTS_STATUS = "QvConsentsStatus";
    static inline const std::string CONSENTS_CUSTOMIZATION = "QvCustomization";
    // The text is spelled "QvAnalisys" and must stay so, as must the matching ConstantPopup keys.
    static inline const std::string CONSENTS_ANALISYS = "QvAnalisys";
    static inline const std::string CONSENTS_UIID = "QvUIID";
    /// The real-time streaming registry's table of offline listener classes.
    static inline const std::string STREAMING_REAL_TIME = "QVRealTimeStreamingStreaming";

    // --- Keys of the host's Info.plist -------------------------------------------------------
    static inline const std::string QV_PERMISSION_LOCATION_NOT_DETERMINED_POPUP =
        "QVLocationPermissionNotDetermined";
    static inline const std::string QV_PERMISSION_LOCATION_DENIED_POPUP =
        "QVLocationPermissionDenied";
    // This is the store key from the top of the list without its "Stored" suffix. One text is
    // looked up in the Info.plist and the other in the store, and they are separate keys.
    static inline const std::string QV_GREEDINESS_DENIED_PERMISSION_MANIFEST =
        "QVGreedinessDeniedPermission";
    /// The log's switches, kept beside the Info.plist readers the log reads them with.
    static inline const std::string& QV_DISABLE_DEBUG_LOGS =
        ReaderWriterPlist::QV_DISABLE_DEBUG_LOGS;
    static inline const std::string& QV_LOG_DEBUG_DEVELOPMENT =
        ReaderWriterPlist::QV_LOG_DEBUG_DEVELOPMENT;
    static inline const std::string MOBILE_KEY = "QVMobileKey";
    static inline const std::string DISABLE_POPUP = "QVDisablePopUp";
    static inline const std::string DISABLE_PRE_POPUP = "QVDisablePrePopUp";
    // These four are Apple's standard Info.plist usage-description keys, spelled as the platform
    // defines them.
    static inline const std::string NS_ALWAYS_DESCRIPTION = "NSLocationAlwaysUsageDescription";
    static inline const std::string NS_IN_USE_DESCRIPTION = "NSLocationWhenInUseUsageDescription";
    static inline const std::string NS_MINOR_DESCRIPTION = "NSLocationUsageDescription";
    static inline const std::string NS_MOTION_USAGE_DESCRIPTION = "NSMotionUsageDescription";
    static inline const std::string CONSENTS_POPUP_STYLE = "QvConsentsPopupStyle";

    // --- JSON keys ---------------------------------------------------------------------------
    static inline const std::string ITEMS = "items";
    // JSON field names, which are shared with data written elsewhere.
    static inline const std::string ID = "id";
    static inline const std::string ID_MAKE_LAST_GET = "QVIdLastGet";
    static inline const std::string ACTIVITY = "activity";
    static inline const std::string CLASSES = "classes";

    // --- Labels of the trackers --------------------------------------------------------------
    static inline const std::string REGION_TRACKER_ADAPTIVE = "regionsTrackerAdaptive";
    static inline const std::string SLC_TRACKER = "slcTracker";

    // --- Thresholds of location tracking ----------------------------------------------------
    static constexpr double MAXIMUM_HORIZONTAL_ACCURACY = 68.0;   // metres
    static constexpr double MAX_BAD_ACCURACY_ALLOWED = 500.0;     // metres
    static constexpr double MINIMUM_ACCURACY_ALLOWED = 50.0;      // metres
    static constexpr double DEFAULT_ACCURACY = 50.0;              // metres
    // 111 m/s is about 400 km/h (111 × 3.6 = 399.6).
    static constexpr double MAX_SPEED_ALLOWED = 111.0;            // metres per second
    static constexpr double MIN_TIME_VALIDATE_LOC = 10.0;         // seconds
    // The double literal is 30 / 3.6, written out in full.
    static constexpr double SPEED_START_SLC = 8.333333333333334;  // metres per second (30 km/h)
    // 900 s is 15 minutes.
    static constexpr double TIME_FOR_RESTART_TRACKER = 900.0;     // seconds
    // 1500 m is 1.5 km.
    static constexpr double COSTANT_ACTIVATION_SLC = 1500.0;      // metres

    // --- Fixed texts of the location-permission popups --------------------------------------
    static inline const std::string QV_PERMISSION_LOCATION_NOT_DETERMINED_POPUP_TITLE =
        "Localization Permission";
    static inline const std::string QV_PERMISSION_LOCATION_NOT_DETERMINED_POPUP_DEFAULT =
        "We would like to access your location in order to give you a better service";
    static inline const std::string QV_PERMISSION_LOCATION_DENIED_POPUP_TITLE =
        "The application would like access to your location";
    static inline const std::string QV_PERMISSION_LOCATION_DENIED_POPUP_DEFAULT =
        "You should Authorize this app to access your location in order to give you a better "
        "service";
    // Button titles of the popups.
    static inline const std::string DENY = "Deny";
    static inline const std::string ACCEPT = "Accept";
    static inline const std::string BUTTON_OK = "OK";
};

/// The host Info.plist keys of the two-page consent screen (texts and hexadecimal colour texts).
class ConstantPopup {
public:
    // Like Costants, this class cannot be instantiated, and its members are read by class name.
    ConstantPopup() = delete;

    // Keys starting "QvPrivacy" belong to the privacy page, and keys starting "QvConsent" to the
    // consent page.
    static inline const std::string PRIVACY_TITLE_STANDARD_KEY = "QvPrivacyTitle";
    static inline const std::string PRIVACY_SUBTITLE_STANDARD_KEY = "QvPrivacySubtitle";
    static inline const std::string PRIVACY_BODY_STANDARD_KEY = "QvPrivacyBody";
    static inline const std::string PRIVACY_TERM_STANDARD_KEY = "QvPrivacyTerm";
    static inline const std::string PRIVACY_TERM_URL_STANDARD_KEY = "QvPrivacyTermUrl";
    static inline const std::string PRIVACY_ACCEPT_STANDARD_KEY = "QvPrivacyAccept";
    static inline const std::string PRIVACY_MORE_INFO_STANDARD_KEY = "QvPrivacyMoreInfo";
    static inline const std::string PRIVACY_VIEW_BACKGROUND = "QvPrivacyBackgroundColor";
    static inline const std::string PRIVACY_TEXT_COLOR = "QvPrivacyTextColor";
    static inline const std::string PRIVACY_ACCEPT_BACKGROUND = "QvPrivacyAcceptBackgroundColor";
    static inline const std::string PRIVACY_ACCEPT_COLOR = "QvPrivacyAcceptTextColor";
    static inline const std::string PRIVACY_IMAGE_NAME = "QvPrivacyAndConsentImage";
    static inline const std::string CONSENT_TITLE_STANDARD_KEY = "QvConsentTitle";
    static inline const std::string CONSENT_SUBTITLE_STANDARD_KEY = "QvConsentSubtitle";
    static inline const std::string CONSENT_CUSTOMIZATION_TITLE_STANDARD_KEY =
        "QvConsentCustomizationTitle";
    static inline const std::string CONSENT_CUSTOMIZATION_BODY_STANDARD_KEY =
        "QvConsentCustomizationBody";
    // The member names say ANALYSIS, while the key texts keep "Analisys". The text is what gets
    // looked up.
    static inline const std::string CONSENT_ANALYSIS_TITLE_STANDARD_KEY = "QvConsentAnalisysTitle";
    static inline const std::string CONSENT_ANALYSIS_BODY_STANDARD_KEY = "QvConsentAnalisysBody";
    static inline const std::string CONSENT_SAVE_STANDARD_KEY = "QvConsentSave";
    static inline const std::string CONSENT_VIEW_BACKGROUND = "QvConsentBackgroundColor";
    static inline const std::string CONSENT_TEXT_COLOR = "QvConsentTextColor";
    static inline const std::string CONSENT_SWITCH_COLOR = "QvConsentSwitchColor";
    static inline const std::string CONSENT_SAVE_BACKGROUND = "QvConsentSaveBackgroundColor";
    static inline const std::string CONSENT_SAVE_COLOR = "QvConsentSaveTextColor";
};

}  // namespace quorvel
