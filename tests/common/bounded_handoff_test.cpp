#include "common/bounded_handoff.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using common::BoundedHandoff;

TEST(BoundedHandoff, HandsItemsOverInOrderAndDrainsAfterClose) {
    BoundedHandoff<int> handoff(3);
    EXPECT_TRUE(handoff.put(1));
    EXPECT_TRUE(handoff.put(2));
    handoff.close();
    EXPECT_FALSE(handoff.put(3));
    EXPECT_EQ(handoff.take(), 1);
    EXPECT_EQ(handoff.take(), 2);
    EXPECT_EQ(handoff.take(), std::nullopt);
}

TEST(BoundedHandoff, CancelDropsWhatIsHeld) {
    BoundedHandoff<int> handoff(2);
    EXPECT_TRUE(handoff.put(1));
    handoff.cancel();
    EXPECT_EQ(handoff.take(), std::nullopt);
    EXPECT_FALSE(handoff.put(2));
}

// A sender that fills the hand-off waits until the receiver makes room, and a closing
// wakes a sender that waits for room; every item arrives once, in order.
TEST(BoundedHandoff, ASenderWaitsForRoomAndIsReleasedByClose) {
    BoundedHandoff<int> handoff(1);
    std::vector<int> received;
    std::thread receiver([&] {
        while (auto item = handoff.take()) {
            received.push_back(*item);
            if (*item == 99)
                break;
        }
    });
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(handoff.put(i));
    receiver.join();
    ASSERT_EQ(received.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(received[static_cast<std::size_t>(i)], i);

    EXPECT_TRUE(handoff.put(100));  // full now
    std::thread blocked([&] { EXPECT_FALSE(handoff.put(101)); });
    handoff.close();
    blocked.join();
    EXPECT_EQ(handoff.take(), 100);
    EXPECT_EQ(handoff.take(), std::nullopt);
}

}  // namespace
