/*
 * Compiles the visit test support and registers ReleaseRecorder with the class registry.
 */
#include "unit/visits/VisitTestSupport.h"

namespace quorvel::test {

QV_REGISTER_CLASS(ReleaseRecorder);

}  // namespace quorvel::test
