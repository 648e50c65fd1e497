#pragma once
// Activity changes and the visit engine's last accepted position, at seconds after the test's
// start, over either backend of the backend tests (FakeBackendTest, EmulatedBackendTest).
#include <memory>
#include <string>

#include "diagnostics/QVDateFormatter.h"
#include "positions/ActivityInfo.h"
#include "positions/PositionModel.h"
#include "positions/PositionPersistence.h"
#include "positions/QVMotionType.h"
#include "support/BackendFixture.h"
#include "visits/NewVisitEngine.h"

namespace quorvel::test {

template <class Backend>
class ActivityChangesTest : public Backend {
protected:
    using Backend::Backend;

    static platform::TimePoint at(double s) { return defaultStartTime() + platform::seconds(s); }
    static std::string wire(double s) { return QVDateFormatter::stringFromDate(at(s)); }
    static std::shared_ptr<ActivityInfo> change(QVMotionType type, double start) {
        return std::make_shared<ActivityInfo>(type, at(start), 0.7);
    }
    /// The visit engine's last accepted position at `s`: changes that started before go up.
    static void accepted(double s) {
        auto p = std::make_shared<PositionModel>(Backend::positionAt(wire(s), 45.0));
        NewVisitEngine::shared().lastAccepted.setPosition(
            std::make_shared<PositionModelWrapped>(p, at(s), at(s)));
    }
};

}  // namespace quorvel::test
