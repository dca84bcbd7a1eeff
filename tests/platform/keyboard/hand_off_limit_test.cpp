#include "platform/keyboard/hand_off_limit.h"

#include <gtest/gtest.h>

namespace platform::keyboard {
namespace {

// The reader reads while fewer events than the limit wait for the main thread; past it,
// it waits, and exactly the first handling after that says to wake it.
TEST(HandOffLimit, StopsTheReaderAtTheLimitAndWakesItOnceThereIsRoom) {
    HandOffLimit limit(3);
    EXPECT_TRUE(limit.mayRead());
    limit.handedOver(2);
    EXPECT_TRUE(limit.mayRead());
    EXPECT_FALSE(limit.handled(2));  // the reader does not wait: no wake-up
    limit.handedOver(3);
    EXPECT_FALSE(limit.mayRead());
    EXPECT_FALSE(limit.mayRead());   // asking again changes nothing
    EXPECT_TRUE(limit.handled(1));   // room again: wake the reader
    EXPECT_FALSE(limit.handled(1));  // once
    EXPECT_TRUE(limit.mayRead());
    limit.handedOver(2);  // 3 waiting: the limit again
    EXPECT_FALSE(limit.mayRead());
    EXPECT_TRUE(limit.handled(3));
    EXPECT_TRUE(limit.mayRead());
}

// A batch may take the count past the limit; the reader then waits until the main
// thread is below it again.
TEST(HandOffLimit, ABatchPastTheLimitHoldsTheReaderUntilBelowIt) {
    HandOffLimit limit(4);
    EXPECT_TRUE(limit.mayRead());
    limit.handedOver(10);
    EXPECT_FALSE(limit.mayRead());
    EXPECT_TRUE(limit.handled(5));  // woken, and finds 5 still waiting
    EXPECT_FALSE(limit.mayRead());
    EXPECT_TRUE(limit.handled(5));
    EXPECT_TRUE(limit.mayRead());
}

}  // namespace
}  // namespace platform::keyboard
