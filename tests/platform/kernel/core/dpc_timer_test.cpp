// DPC and timer ordering in virtual time: relative and absolute due times, re-arming, cancel,
// periodic timers, DPC queue order and importance, DPCs held while the IRQL is at dispatch.
#include "test_machine.h"

#include <gtest/gtest.h>

using namespace koru::test;

namespace {

struct Named {
    TestMachine *tm;
    const char *name;
};

VOID NoteDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *named = static_cast<Named *>(context);
    named->tm->note(std::string(named->name) + " at IRQL " + std::to_string(KeGetCurrentIrql()));
}

constexpr LONGLONG Ms = 10000;

LARGE_INTEGER relative(LONGLONG ticks)
{
    LARGE_INTEGER due;
    due.QuadPart = -ticks;
    return due;
}

} // namespace

TEST(DpcTimer, TimersExpireInDueTimeOrderWithRelativeAndAbsoluteTimes)
{
    TestMachine tm;
    Named a{&tm, "a"}, b{&tm, "b"}, c{&tm, "c"};
    KDPC dpcA, dpcB, dpcC;
    KTIMER timerA, timerB, timerC;
    {
        koru::machine::ProcessorGuard guard(tm.machine().lock());
        KeInitializeDpc(&dpcA, NoteDpc, &a);
        KeInitializeDpc(&dpcB, NoteDpc, &b);
        KeInitializeDpc(&dpcC, NoteDpc, &c);
        KeInitializeTimer(&timerA);
        KeInitializeTimer(&timerB);
        KeInitializeTimer(&timerC);
        EXPECT_FALSE(KeSetTimer(&timerA, relative(30 * Ms), &dpcA));
        LARGE_INTEGER absolute;
        KeQuerySystemTime(&absolute);
        absolute.QuadPart += 10 * Ms;
        EXPECT_FALSE(KeSetTimer(&timerB, absolute, &dpcB));
        // Same due time as B, set later: runs after B.
        EXPECT_FALSE(KeSetTimer(&timerC, relative(10 * Ms), &dpcC));
    }
    tm.machine().runFor(100 * Ms);
    const std::vector<std::string> expected = {"100000 b at IRQL 2", "100000 c at IRQL 2", "300000 a at IRQL 2"};
    EXPECT_EQ(tm.trace, expected);
    koru::machine::ProcessorGuard guard(tm.machine().lock());
    EXPECT_TRUE(KeReadStateTimer(&timerA));
}

TEST(DpcTimer, RearmingReplacesTheDueTimeAndCancelStopsIt)
{
    TestMachine tm;
    Named a{&tm, "a"}, b{&tm, "b"};
    KDPC dpcA, dpcB;
    KTIMER timerA, timerB;
    {
        koru::machine::ProcessorGuard guard(tm.machine().lock());
        KeInitializeDpc(&dpcA, NoteDpc, &a);
        KeInitializeDpc(&dpcB, NoteDpc, &b);
        KeInitializeTimer(&timerA);
        KeInitializeTimer(&timerB);
        KeSetTimer(&timerA, relative(10 * Ms), &dpcA);
        EXPECT_TRUE(KeSetTimer(&timerA, relative(25 * Ms), &dpcA)); // was set: re-armed
        KeSetTimer(&timerB, relative(20 * Ms), &dpcB);
    }
    tm.machine().runFor(15 * Ms);
    {
        koru::machine::ProcessorGuard guard(tm.machine().lock());
        EXPECT_TRUE(KeCancelTimer(&timerB));
        EXPECT_FALSE(KeCancelTimer(&timerB));
        EXPECT_FALSE(KeReadStateTimer(&timerB));
    }
    tm.machine().runFor(100 * Ms);
    const std::vector<std::string> expected = {"250000 a at IRQL 2"};
    EXPECT_EQ(tm.trace, expected);
}

TEST(DpcTimer, PeriodicTimerFiresEveryPeriodUntilCancelled)
{
    TestMachine tm;
    Named p{&tm, "tick"};
    KDPC dpc;
    KTIMER timer;
    {
        koru::machine::ProcessorGuard guard(tm.machine().lock());
        KeInitializeDpc(&dpc, NoteDpc, &p);
        KeInitializeTimerEx(&timer, SynchronizationTimer);
        KeSetTimerEx(&timer, relative(5 * Ms), 10 /* ms */, &dpc);
    }
    tm.machine().runFor(30 * Ms);
    {
        koru::machine::ProcessorGuard guard(tm.machine().lock());
        EXPECT_TRUE(KeCancelTimer(&timer));
    }
    tm.machine().runFor(100 * Ms);
    const std::vector<std::string> expected = {"50000 tick at IRQL 2", "150000 tick at IRQL 2", "250000 tick at IRQL 2"};
    EXPECT_EQ(tm.trace, expected);
}

TEST(DpcTimer, DpcsQueuedAtDispatchRunInOrderWhenTheIrqlDrops)
{
    TestMachine tm;
    Named first{&tm, "first"}, second{&tm, "second"}, urgent{&tm, "urgent"};
    KDPC d1, d2, d3;
    koru::machine::ProcessorGuard guard(tm.machine().lock());
    KeInitializeDpc(&d1, NoteDpc, &first);
    KeInitializeDpc(&d2, NoteDpc, &second);
    KeInitializeDpc(&d3, NoteDpc, &urgent);
    KeSetImportanceDpc(&d3, HighImportance);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(KeInsertQueueDpc(&d1, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&d1, nullptr, nullptr)); // already queued
    EXPECT_TRUE(KeInsertQueueDpc(&d2, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&d3, nullptr, nullptr));
    EXPECT_TRUE(tm.trace.empty());
    tm.note("lowering");
    KeLowerIrql(old);
    const std::vector<std::string> expected = {"0 lowering", "0 urgent at IRQL 2", "0 first at IRQL 2",
                                               "0 second at IRQL 2"};
    EXPECT_EQ(tm.trace, expected);
}

TEST(DpcTimer, RemovedDpcDoesNotRunAndPassiveInsertRunsAtOnce)
{
    TestMachine tm;
    Named gone{&tm, "gone"}, now{&tm, "now"};
    KDPC d1, d2;
    koru::machine::ProcessorGuard guard(tm.machine().lock());
    KeInitializeDpc(&d1, NoteDpc, &gone);
    KeInitializeDpc(&d2, NoteDpc, &now);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&d1, nullptr, nullptr);
    EXPECT_TRUE(KeRemoveQueueDpc(&d1));
    EXPECT_FALSE(KeRemoveQueueDpc(&d1));
    KeLowerIrql(old);
    EXPECT_TRUE(tm.trace.empty());
    KeInsertQueueDpc(&d2, nullptr, nullptr);
    const std::vector<std::string> expected = {"0 now at IRQL 2"};
    EXPECT_EQ(tm.trace, expected);
}

TEST(DpcTimer, TimerSignalsWaiters)
{
    TestMachine tm;
    koru::machine::ProcessorGuard guard(tm.machine().lock());
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, relative(7 * Ms), nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(tm.machine().now(), 7 * Ms);
}
