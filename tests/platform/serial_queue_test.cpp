#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/serial_queue.h"

namespace {

TEST(SerialQueue, RunsTasksOneAtATimeInOrderOnItsOwnThread) {
    std::vector<int> order;
    std::atomic<int> running{0};
    bool overlapped = false;
    bool offCaller = true;
    const auto caller = std::this_thread::get_id();
    {
        platform::SerialQueue queue("test.queue");
        EXPECT_EQ(queue.label(), "test.queue");
        EXPECT_FALSE(queue.isCurrent());
        for (int i = 0; i < 200; ++i) {
            queue.async([&, i] {
                overlapped = overlapped || running.fetch_add(1) != 0;
                offCaller = offCaller && std::this_thread::get_id() != caller;
                order.push_back(i);
                running.fetch_sub(1);
            });
        }
        bool current = false;
        queue.sync([&] { current = queue.isCurrent(); });
        EXPECT_TRUE(current);
    }  // the destructor runs what is left before joining
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    }
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(offCaller);
}

}  // namespace
