// The clock and its ordered event queue.
#include <koru_machine/event_queue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using koru::machine::EventQueue;

TEST(EventQueue, RunsByTimeAndEqualTimesInSchedulingOrder)
{
    EventQueue queue;
    std::vector<std::string> order;
    queue.scheduleAt(20, [&] { order.push_back("b@20"); });
    queue.scheduleAt(10, [&] { order.push_back("a@10"); });
    queue.scheduleAt(20, [&] { order.push_back("c@20"); });
    queue.scheduleAt(20, [&] { order.push_back("d@20"); });
    while (queue.runNext(koru::hw::Ticks(1000))) {
    }
    const std::vector<std::string> expected = {"a@10", "b@20", "c@20", "d@20"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(queue.now(), 20);
    EXPECT_EQ(queue.eventsRun(), 4u);
}

TEST(EventQueue, RunNextStopsAtTheLimitAndAdvanceNeverPassesAnEvent)
{
    EventQueue queue;
    int ran = 0;
    queue.scheduleAt(50, [&] { ++ran; });
    EXPECT_FALSE(queue.runNext(49));
    EXPECT_EQ(ran, 0);
    queue.advanceTo(100);
    EXPECT_EQ(queue.now(), 50);
    EXPECT_TRUE(queue.runNext(50));
    EXPECT_EQ(ran, 1);
    queue.advanceTo(100);
    EXPECT_EQ(queue.now(), 100);
    queue.advanceTo(30);
    EXPECT_EQ(queue.now(), 100);
}

TEST(EventQueue, CancelledEventsDoNotRunAndCancelTwiceIsHarmless)
{
    EventQueue queue;
    int ran = 0;
    auto a = queue.scheduleAt(5, [&] { ran += 1; });
    auto b = queue.scheduleAt(6, [&] { ran += 10; });
    EXPECT_TRUE(queue.isScheduled(a));
    queue.cancel(a);
    queue.cancel(a);
    EXPECT_FALSE(queue.isScheduled(a));
    EXPECT_EQ(queue.pendingCount(), 1u);
    while (queue.runNext(100)) {
    }
    EXPECT_EQ(ran, 10);
    queue.cancel(b); // already ran
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(EventQueue, PastTimesRunNowAfterWhatIsAlreadyDueAndEventsMayScheduleEvents)
{
    EventQueue queue;
    std::vector<std::string> order;
    queue.scheduleAt(10, [&] {
        order.push_back("first");
        queue.scheduleAt(3, [&] { order.push_back("late, runs at 10"); });
        queue.scheduleAfter(0, [&] { order.push_back("after"); });
    });
    queue.scheduleAt(10, [&] { order.push_back("second"); });
    while (queue.runNext(100)) {
    }
    const std::vector<std::string> expected = {"first", "second", "late, runs at 10", "after"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(queue.now(), 10);
}
