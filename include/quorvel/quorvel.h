#pragma once
// Quorvel: the one header a host application includes.
//
// For now it brings the host-visible platform pieces: the root object class that host callback
// classes derive from, and the class registry through which the framework finds host classes by
// name (register each with QV_REGISTER_CLASS(MyClass) at namespace scope). The subsystems add
// their host-visible types here as they arrive (the facade, locations, geofences, listeners).
#include "platform/runtime/ClassRegistry.h"
#include "platform/runtime/Object.h"

// The sort order of location-history queries.
#include "storage/QVSort.h"

// Host-visible value types and protocols.
#include "consents/ConsentItem.h"
#include "consents/ConsentsMap.h"
#include "motion/QVActivityDelegate.h"
#include "motion/QVMotionActivity.h"
#include "motion/QVMotionType.h"
#include "positions/QVLocation.h"
