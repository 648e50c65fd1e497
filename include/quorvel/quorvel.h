#pragma once
// Quorvel: the one header a host application includes.
//
// - The facade `quorvel::Quorvel` (obtain it with Quorvel::sharedInstance()) and the values the
//   host builds or reads: locations, motion activities, consents, the custom endpoint, geofence
//   areas and records, the history sort order.
// - The host protocols, implemented by host classes: QVTrackingListener, QVActivityDelegate,
//   QVGeofenceListener and QVRealTimeReceiver (classes the framework instantiates by name: register
//   each with QV_REGISTER_CLASS(MyClass) at namespace scope and pass *platform::classOf<MyClass>():
//   the optional holds the class once it is registered), and QVPositionReceiver and
//   QVLocationHistoryReceiver (objects the host passes with its request).
// - The platform settings a host makes before the framework starts (Documents folder, main
//   bundle, time zone, backend hosts) and the main loop every callback runs on.
// - The headless screen (platform::UserInterface): the alerts and screens the framework shows,
//   such as the location-permission popups and the consent screen, tapping their buttons and
//   toggling their switches.
#include "base/CostantsApi.h"
#include "consents/ConsentItem.h"
#include "consents/ConsentsMap.h"
#include "facade/QVTrackingListener.h"
#include "facade/Quorvel.h"
#include "geofences/QVCircularArea.h"
#include "geofences/QVGeofence.h"
#include "geofences/QVGeofenceListener.h"
#include "host_services/CustomEndpointBuilder.h"
#include "host_services/CustomEndpointException.h"
#include "host_services/QVLocationHistoryReceiver.h"
#include "motion/QVActivityDelegate.h"
#include "motion/QVMotionActivity.h"
#include "platform/app/Application.h"
#include "platform/bundle/Bundle.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/location/Location.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/ClassRegistry.h"
#include "platform/runtime/Console.h"
#include "platform/runtime/Object.h"
#include "platform/ui/UserInterface.h"
#include "platform/ui/Views.h"
#include "positions/QVLocation.h"
#include "positions/QVMotionType.h"
#include "tracking/QVPositionReceiver.h"
#include "tracking/QVRealTimeReceiver.h"
#include "transport/CustomEndpoint.h"
#include "transport/QVSort.h"
