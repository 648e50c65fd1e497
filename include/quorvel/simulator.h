#pragma once
// The device simulator a host drives on Linux in place of a phone: tracks (read from GPX or CSV,
// or built point by point), the device's settings (permissions, services, environment), start,
// kill and relaunch, what it counted, and whether the simulated device is online
// (platform::Reachability::setOverride). Include it beside <quorvel/quorvel.h>.
#include "platform/reachability/Reachability.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Track.h"
