// The service-death centre and its recipients.
#include "MemoryFaults.h"
#include "VTIOServiceGoneDeadMessage.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using VT::IOServiceGoneDeadMessage;
typedef VT::MessageCenter<IOServiceGoneDeadMessage> Center;

// Records what it receives.
class Listener : public VT::MessageRecipient<IOServiceGoneDeadMessage> {
public:
    // Keeps duplicates and arrival order, so tests can check how often a message came as well as
    // which one.
    void ReceiveMessage(const IOServiceGoneDeadMessage &message) override { received.push_back(message.service); }
    std::vector<unsigned int> received;
};

struct CenterTest : ::testing::Test {
    // The failure setup is global to the process; clearing it here keeps an early exit from making
    // allocations fail in the next test.
    void TearDown() override { Platform::MemoryClearFailures(); }
};

TEST_F(CenterTest, MessageIdsStartAtOneAndCountDistributions) {
    Center center;
    UInt64 next = 0;
    center.GetNextMessageID(next);
    EXPECT_EQ(next, 1u);
    // No recipient is registered, yet the distribution still uses up id 1. Asking for the next id
    // uses up none, otherwise 3 would follow here.
    center.DistributeMessage({3}, 0);
    center.GetNextMessageID(next);
    EXPECT_EQ(next, 2u);
}

TEST_F(CenterTest, RecipientDiesOnlyForItsOwnService) {
    Center center;
    // The constructor itself registers the watcher with the centre, so no RegisterRecipient call
    // is needed.
    VT::IOServiceGoneDeadMessageRecipient watcher(7, center);
    EXPECT_TRUE(center.IsRegistered(&watcher));
    center.DistributeMessage({9}, 0);
    EXPECT_TRUE(watcher.ServiceIsAlive());
    center.DistributeMessage({7}, 0);
    EXPECT_FALSE(watcher.ServiceIsAlive());
    // Taking a new service also resets the dead state that the message for service 7 left behind.
    watcher.AcquireNewService(11);
    EXPECT_TRUE(watcher.ServiceIsAlive());
}

TEST_F(CenterTest, UnregisteringAStrangerChangesNothing) {
    Center center;
    Listener member, stranger;
    center.RegisterRecipient(&member);
    // A removal that took the wrong entry would drop member, so both the count and a delivery are
    // checked afterwards.
    center.UnregisterRecipient(&stranger);
    EXPECT_EQ(center.CountRecipients(), 1u);
    center.DistributeMessage({1}, 0);
    EXPECT_EQ(member.received.size(), 1u);
}

TEST_F(CenterTest, RecipientThatEndsLeavesEveryCentre) {
    Center first, second;
    {
        // The inner scope ends the listener while both centres still live, so its destruction has
        // to take it out of each list.
        Listener listener;
        first.RegisterRecipient(&listener);
        second.RegisterRecipient(&listener);
        EXPECT_EQ(first.CountRecipients(), 1u);
        EXPECT_EQ(second.CountRecipients(), 1u);
    }
    EXPECT_EQ(first.CountRecipients(), 0u);
    EXPECT_EQ(second.CountRecipients(), 0u);
    first.DistributeMessage({1}, 0);  // would touch a dead recipient otherwise
}

TEST_F(CenterTest, CentreThatEndsFirstIsForgottenByItsRecipients) {
    Listener listener;
    auto center = std::make_unique<Center>();
    Center survivor;
    center->RegisterRecipient(&listener);
    survivor.RegisterRecipient(&listener);
    // The listener must drop its link to this centre only; the delivery of 4 below shows that the
    // link to survivor still works.
    center.reset();
    survivor.DistributeMessage({4}, 0);
    EXPECT_EQ(listener.received, (std::vector<unsigned int>{4}));
    // The listener's end now calls only the survivor (the sanitizer build
    // catches a call into the freed centre).
}

TEST_F(CenterTest, DoubleRegistrationReceivesTwiceAndUnregistersOneAtATime) {
    Center center;
    Listener listener;
    center.RegisterRecipient(&listener);
    center.RegisterRecipient(&listener);
    center.DistributeMessage({5}, 0);
    EXPECT_EQ(listener.received.size(), 2u);
    // Removes one of the two entries: the next message arrives once, taking the total from 2 to 3,
    // and only the second removal ends the registration.
    center.UnregisterRecipient(&listener);
    EXPECT_TRUE(center.IsRegistered(&listener));
    center.DistributeMessage({5}, 0);
    EXPECT_EQ(listener.received.size(), 3u);
    center.UnregisterRecipient(&listener);
    EXPECT_FALSE(center.IsRegistered(&listener));
}

TEST_F(CenterTest, FloorLimitsDeliveryToRecipientsThatHaveHeardThatFar) {
    Center center;
    Listener early, late;
    center.RegisterRecipient(&early);
    center.DistributeMessage({1}, 0);  // id 1 reaches early only
    // Joins after id 1 went out and starts with a last id of 0, not with the centre's current id.
    center.RegisterRecipient(&late);
    // The second argument is the floor: a recipient whose last id lies below it is passed over.
    // Here 1 reaches the floor of 1 and 0 does not.
    center.DistributeMessage({2}, 1);  // id 2: early's last id is 1, late's 0
    EXPECT_EQ(early.received, (std::vector<unsigned int>{1, 2}));
    EXPECT_TRUE(late.received.empty());
    // A floor of 0 excludes nobody, so late gets its first message and its last id rises to 3.
    center.DistributeMessage({3}, 0);
    EXPECT_EQ(late.received, (std::vector<unsigned int>{3}));
    center.DistributeMessage({4}, 3);  // both have heard id 3 now
    EXPECT_EQ(early.received.back(), 4u);
    EXPECT_EQ(late.received.back(), 4u);
}

TEST_F(CenterTest, DistributionVisitsRecipientsFromTheLastRegistered) {
    struct Ordered : Listener {
        std::vector<int> *log;
        int name;
        void ReceiveMessage(const IOServiceGoneDeadMessage &) override { log->push_back(name); }
    };
    std::vector<int> log;
    Center center;
    Ordered a, b, c;
    // One shared log records the order across the three recipients, which their separate received
    // lists could not show.
    a.log = b.log = c.log = &log;
    a.name = 1, b.name = 2, c.name = 3;
    center.RegisterRecipient(&a);
    center.RegisterRecipient(&b);
    center.RegisterRecipient(&c);
    center.DistributeMessage({0}, 0);
    EXPECT_EQ(log, (std::vector<int>{3, 2, 1}));
}

// A failed growth of either list leaves both sides as they were.
TEST_F(CenterTest, RegistrationThatCannotGrowEitherListIsUndone) {
    for (unsigned long skip : {0ul, 1ul}) {  // 0: the centre's list, 1: the recipient's trackers
        Center center;
        Listener listener;
        // Refuses a single request after letting skip requests through, so each pass hits a
        // different one of the two growths.
        Platform::MemoryFailAllocations(skip, 1, memFullErr);
        try {
            center.RegisterRecipient(&listener);
            ADD_FAILURE() << "no throw with skip " << skip;
        } catch (long error) {
            EXPECT_EQ(error, -108L);
        }
        Platform::MemoryClearFailures();
        EXPECT_EQ(center.CountRecipients(), 0u) << "skip " << skip;
        // An entry left on one side only by the failed attempt would upset this pair of calls or
        // the count after it.
        center.RegisterRecipient(&listener);  // both sides in step again
        center.UnregisterRecipient(&listener);
        EXPECT_EQ(center.CountRecipients(), 0u);
    }
}

TEST_F(CenterTest, WatcherWhoseRegistrationFailsIsNotLeftBehind) {
    Center center;
    // Taken once the centre exists, so that blocks it may already hold are not mistaken for a
    // leak.
    long before = Platform::MemoryLiveHandleCount();
    Platform::MemoryFailAllocations(1, 1, memFullErr);  // the registration's first growth
    // When a constructor throws, the object's own destructor does not run, so the constructor and
    // the parts already built must undo the registration and free the first block.
    EXPECT_THROW(VT::IOServiceGoneDeadMessageRecipient watcher(7, center), long);
    Platform::MemoryClearFailures();
    EXPECT_EQ(center.CountRecipients(), 0u);
    EXPECT_EQ(Platform::MemoryLiveHandleCount(), before);
}

}  // namespace
