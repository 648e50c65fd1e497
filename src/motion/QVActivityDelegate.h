#pragma once
// The host protocol of activity-change listeners. A host class registered by name for a motion
// type (it needs an argument-less constructor) gets a fresh instance on every change to that type,
// and hears the activity that started and the one that finished.
#include <memory>

#include "motion/QVMotionActivity.h"
#include "platform/runtime/Object.h"

namespace quorvel {

class QVActivityDelegate : public virtual platform::Object {
public:
    virtual void onActivityChangedWithStarted(std::shared_ptr<QVMotionActivity> started,
                                              std::shared_ptr<QVMotionActivity> finished) = 0;
};

}  // namespace quorvel
