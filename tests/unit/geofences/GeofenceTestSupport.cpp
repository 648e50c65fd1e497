// The recording listener classes, registered once for the whole test program.
#include "unit/geofences/GeofenceTestSupport.h"

namespace quorvel::test {

QV_REGISTER_CLASS(GeofenceListenerA);
QV_REGISTER_CLASS(GeofenceListenerB);
QV_REGISTER_CLASS(GeofenceListenerC);

}  // namespace quorvel::test
