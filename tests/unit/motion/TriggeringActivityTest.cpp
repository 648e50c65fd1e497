/*
 * Checks TriggeringActivity, which keeps a stored table from motion-type description to the class
 * names registered for it, and a listing that turns that table round per class. Three classes are
 * registered for runtime lookup: two delegates, one deriving from the other, and a plain object
 * that is not a delegate. Registering and deregistering write the table and log one console line
 * per class and type. The static listing reads the stored table, which is how the relaunch test
 * sees registrations made by an earlier process.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "MotionTestSupport.h"
#include "motion/QVActivityDelegate.h"
#include "motion/TriggeringActivity.h"
#include "platform/runtime/ClassRegistry.h"
#include "storage/PersistentManager.h"

using quorvel::PersistentManager;
using quorvel::QVActivityDelegate;
using quorvel::QVMotionActivity;
using quorvel::QVMotionType;
using quorvel::TriggeringActivity;
using quorvel::test::consoleLinesContaining;
namespace platform = quorvel::platform;

namespace {

// The empty handler is enough because these tests check registration only and never deliver a
// change.
class WalkWatcher : public QVActivityDelegate {
public:
    void onActivityChangedWithStarted(std::shared_ptr<QVMotionActivity>,
                                      std::shared_ptr<QVMotionActivity>) override {}
};
class RunWatcher : public WalkWatcher {};
class NotAWatcher : public platform::Object {};
// Registering these names lets classOf find the classes; NotAWatcher is found but is not a
// delegate.
QV_REGISTER_CLASS(WalkWatcher);
QV_REGISTER_CLASS(RunWatcher);
QV_REGISTER_CLASS(NotAWatcher);

using Listing = std::map<std::string, std::vector<QVMotionType>>;

class TriggeringActivityTest : public quorvel::test::MotionTest {
protected:
    TriggeringActivity triggering;
    const platform::ClassRef walk = *platform::classOf<WalkWatcher>();
    const platform::ClassRef run = *platform::classOf<RunWatcher>();

    // An absent table reads as an empty one, so equality checks need no separate null case.
    static PersistentManager::RegisteredActivity table() {
        return PersistentManager::shared().readRegisteredActivity().value_or(
            PersistentManager::RegisteredActivity{});
    }
};

TEST_F(TriggeringActivityTest, RegistrationsAreKeptByTypeDescriptionOncePerClassInOrder) {
    triggering.registerMotionType(walk, {QVMotionType::walking});
    triggering.registerMotionType(walk, {QVMotionType::walking, QVMotionType::still});
    triggering.registerMotionType(run, {QVMotionType::still, QVMotionType::cycling});
    // walk is registered for walking twice but listed once, and still lists walk before run, in
    // call order.
    EXPECT_EQ(table(), (PersistentManager::RegisteredActivity{
                           {"walking", {walk.name()}},
                           {"still", {walk.name(), run.name()}},
                           {"cycling", {run.name()}},
                       }));
    // The expected listing puts each class's types in alphabetical order of description (still
    // before walking), not in call order.
    EXPECT_EQ(TriggeringActivity::getCurrentActivityRegistrations(),
              (Listing{{walk.name(), {QVMotionType::still, QVMotionType::walking}},
                       {run.name(), {QVMotionType::cycling, QVMotionType::still}}}));
    // The line is logged on each call, so the repeated walking registration appears twice.
    EXPECT_EQ(consoleLinesContaining("[Quorvel]: Registering class '" + walk.name() +
                                     "' for motion of type 'walking'"),
              2u);
    EXPECT_EQ(consoleLinesContaining("[Quorvel]: Error during the registration"), 0u);
}

TEST_F(TriggeringActivityTest, AClassTheRuntimeCannotUseIsRegisteredAfterADebugLine) {
    // A reference with a null class pointer and void type, which the runtime cannot resolve.
    const platform::ClassRef gone("HostApp.Gone", nullptr, typeid(void));
    triggering.registerMotionType(gone, {QVMotionType::running});
    triggering.registerMotionType(*platform::classOf<NotAWatcher>(), {QVMotionType::running});
    // Both names are stored anyway, in call order, each after one error line.
    EXPECT_EQ(table().at("running"),
              (std::vector<std::string>{"HostApp.Gone", "HostApp.NotAWatcher"}));
    EXPECT_EQ(consoleLinesContaining(
                  "[Quorvel]: Error during the registration of the class HostApp.Gone, found nil"),
              1u);
    EXPECT_EQ(consoleLinesContaining("[Quorvel]: Error during the registration of the class "
                                     "HostApp.NotAWatcher, found nil"),
              1u);
}

TEST_F(TriggeringActivityTest, DeregisteringEveryTypeLeavesEmptyListsAndAnEmptyListing) {
    // Before any registration there is no table, so the listing is absent rather than empty.
    EXPECT_FALSE(TriggeringActivity::getCurrentActivityRegistrations());
    // Without a table nothing is stored.
    triggering.deRegister(walk, QVMotionType::allValues());
    EXPECT_FALSE(PersistentManager::shared().readRegisteredActivity());

    triggering.registerMotionType(walk, QVMotionType::allValues());
    EXPECT_EQ(TriggeringActivity::getCurrentActivityRegistrations()->at(walk.name()).size(), 6u);
    triggering.deRegister(walk, QVMotionType::allValues());
    // Deregistering keeps every type key with an empty list, so all six keys remain.
    const auto emptied = table();
    EXPECT_EQ(emptied.size(), 6u);
    for (const auto& [key, names] : emptied) {
        EXPECT_TRUE(names.empty()) << key;
    }
    // A table whose lists are all empty gives a present but empty listing, unlike the absent one
    // at the start.
    auto listing = TriggeringActivity::getCurrentActivityRegistrations();
    ASSERT_TRUE(listing);
    EXPECT_TRUE(listing->empty());
    EXPECT_EQ(consoleLinesContaining("[Quorvel]: Deregistering class '" + walk.name() +
                                     "' for motion of type 'cycling'"),
              1u);

    // Deregistering what is not registered still stores the table.
    triggering.registerMotionType(run, {QVMotionType::walking});
    triggering.deRegister(walk, {QVMotionType::walking, QVMotionType::running});
    EXPECT_EQ(table().at("walking"), (std::vector<std::string>{run.name()}));
}

TEST_F(TriggeringActivityTest, RepresentationsMatchTheDescriptionsExactly) {
    // Parsing needs the exact, case-sensitive description: other words, wrong case, empty text and
    // a missing text all give unknown.
    const std::pair<std::optional<std::string>, QVMotionType> cases[] = {
        {"automotive", QVMotionType::automotive},
        {"still", QVMotionType::still},
        {"cycling", QVMotionType::cycling},
        {"unknown", QVMotionType::unknown},
        {"stationary", QVMotionType::unknown},
        {"Walking", QVMotionType::unknown},
        {"", QVMotionType::unknown},
        {std::nullopt, QVMotionType::unknown},
    };
    for (const auto& [text, type] : cases) {
        EXPECT_EQ(TriggeringActivity::getRepresentation(text), type) << text.value_or("nil");
    }
    // The reverse direction gives each type's own description, for all six types.
    for (QVMotionType type : QVMotionType::allValues()) {
        EXPECT_EQ(TriggeringActivity::getRepresentation(type), type.getDescription());
    }
}

TEST_F(TriggeringActivityTest, RegistrationsSurviveARelaunch) {
    // Two launches over the same Documents folder.
    ASSERT_TRUE(quorvel::test::runInChild([] {
                    TriggeringActivity().registerMotionType(
                        *platform::classOf<WalkWatcher>(),
                        {QVMotionType::walking, QVMotionType::running});
                }).passed());
    EXPECT_TRUE(
        quorvel::test::runInChild([] {
            // The first child's objects end with it, so this child can see the registration only
            // through the store.
            auto listing = TriggeringActivity::getCurrentActivityRegistrations();
            const std::string name = platform::classOf<WalkWatcher>()->name();
            ASSERT_TRUE(listing);
            // running precedes walking, matching the alphabetical order seen in the first test.
            EXPECT_EQ(*listing, (Listing{{name, {QVMotionType::running, QVMotionType::walking}}}));
        }).passed());
}

}  // namespace
