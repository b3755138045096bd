// DPC and timer ordering in virtual time: relative and absolute due times expiring on the
// 15.625-ms clock tick, re-arming, cancel, periodic timers, DPC queue order and importance, DPCs
// held while the IRQL is at dispatch.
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

// A timer whose DPC notes its name; initialised under the processor lock.
struct NamedTimer {
    Named named;
    KDPC dpc;
    KTIMER timer;

    NamedTimer(TestMachine &tm, const char *name) : named{&tm, name}
    {
        KeInitializeDpc(&dpc, NoteDpc, &named);
        KeInitializeTimer(&timer);
    }
    BOOLEAN set(LARGE_INTEGER due) { return KeSetTimer(&timer, due, &dpc); }
};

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
    koru::machine::ProcessorGuard guard(tm.machine().lock());
    NamedTimer a(tm, "a"), b(tm, "b"), c(tm, "c"), d(tm, "d");
    EXPECT_FALSE(a.set(relative(30 * Ms)));
    LARGE_INTEGER absolute;
    KeQuerySystemTime(&absolute);
    absolute.QuadPart += 10 * Ms;
    EXPECT_FALSE(b.set(absolute));
    // Same due time as B, set later: runs after B.
    EXPECT_FALSE(c.set(relative(10 * Ms)));
    // Due before B and C on the same tick, set last: runs first.
    EXPECT_FALSE(d.set(relative(5 * Ms)));
    tm.machine().runFor(100 * Ms);
    // 5 and 10 ms expire on the first clock tick (15.625 ms), 30 ms on the second (31.25 ms).
    const std::vector<std::string> expected = {"156250 d at IRQL 2", "156250 b at IRQL 2", "156250 c at IRQL 2",
                                               "312500 a at IRQL 2"};
    EXPECT_EQ(tm.trace, expected);
    EXPECT_TRUE(KeReadStateTimer(&a.timer));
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
    // 25 ms (not the 10 ms it replaced) expires on the second tick.
    const std::vector<std::string> expected = {"312500 a at IRQL 2"};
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
        KeSetTimerEx(&timer, relative(5 * Ms), 20 /* ms */, &dpc);
    }
    tm.machine().runFor(50 * Ms);
    {
        koru::machine::ProcessorGuard guard(tm.machine().lock());
        EXPECT_TRUE(KeCancelTimer(&timer));
    }
    tm.machine().runFor(100 * Ms);
    // Each period counts from the tick the timer expired on (15.625 + 20 ms: the tick at 46.875 ms).
    const std::vector<std::string> expected = {"156250 tick at IRQL 2", "468750 tick at IRQL 2"};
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
    EXPECT_EQ(tm.machine().now(), ClockTick);
}

namespace {

struct TickPair {
    TestMachine *tm;
    KTIMER first, second;
    KDPC firstDpc, secondDpc;
};

VOID FirstOfPair(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *pair = static_cast<TickPair *>(context);
    pair->tm->note(std::string("first; second signalled: ") + (KeReadStateTimer(&pair->second) ? "yes" : "no"));
}

VOID SecondOfPair(PKDPC, PVOID context, PVOID, PVOID)
{
    static_cast<TickPair *>(context)->tm->note("second");
}

} // namespace

TEST(DpcTimer, DueTimesOnATickExpireThereAndPastOnesAtOnce)
{
    TestMachine tm;
    koru::machine::ProcessorGuard guard(tm.machine().lock());
    NamedTimer exact(tm, "exact"), late(tm, "late"), zero(tm, "zero"), past(tm, "past");
    exact.set(relative(2 * ClockTick));
    late.set(relative(2 * ClockTick + 1));
    tm.machine().runFor(ClockTick / 2);
    zero.set(relative(0));
    LARGE_INTEGER before;
    KeQuerySystemTime(&before);
    before.QuadPart -= Ms;
    past.set(before);
    tm.machine().runFor(4 * ClockTick);
    const std::vector<std::string> expected = {"78125 zero at IRQL 2", "78125 past at IRQL 2",
                                               "312500 exact at IRQL 2", "468750 late at IRQL 2"};
    EXPECT_EQ(tm.trace, expected);
}

TEST(DpcTimer, TimersOfOneTickAllExpireBeforeTheirDpcsRun)
{
    TestMachine tm;
    TickPair pair{&tm, {}, {}, {}, {}};
    {
        koru::machine::ProcessorGuard guard(tm.machine().lock());
        KeInitializeTimer(&pair.first);
        KeInitializeTimer(&pair.second);
        KeInitializeDpc(&pair.firstDpc, FirstOfPair, &pair);
        KeInitializeDpc(&pair.secondDpc, SecondOfPair, &pair);
        KeSetTimer(&pair.first, relative(3 * Ms), &pair.firstDpc);
        KeSetTimer(&pair.second, relative(9 * Ms), &pair.secondDpc);
    }
    tm.machine().runFor(ClockTick);
    const std::vector<std::string> expected = {"156250 first; second signalled: yes", "156250 second"};
    EXPECT_EQ(tm.trace, expected);
}

TEST(DpcTimer, CancellingTheLastTimerOfATickLeavesNothingToRun)
{
    TestMachine tm;
    koru::machine::ProcessorGuard guard(tm.machine().lock());
    KTIMER one, two;
    KeInitializeTimer(&one);
    KeInitializeTimer(&two);
    KeSetTimer(&one, relative(Ms), nullptr);
    KeSetTimer(&two, relative(2 * Ms), nullptr);
    EXPECT_EQ(tm.machine().events().pendingCount(), 1u); // one clock tick for both
    EXPECT_TRUE(KeCancelTimer(&one));
    EXPECT_EQ(tm.machine().events().pendingCount(), 1u); // still due for the other
    EXPECT_TRUE(KeSetTimer(&two, relative(ClockTick + 1), nullptr)); // moved to the second tick
    EXPECT_EQ(tm.machine().events().pendingCount(), 1u);
    EXPECT_TRUE(KeCancelTimer(&two));
    EXPECT_EQ(tm.machine().events().pendingCount(), 0u);
    EXPECT_FALSE(tm.machine().runUntil([] { return false; }));
    EXPECT_EQ(tm.machine().now(), 0);
}

namespace {

VOID MustNotRun(PKDPC, PVOID context, PVOID, PVOID)
{
    *static_cast<bool *>(context) = true;
}

} // namespace

TEST(DpcTimer, ShutDownLeavesNoDpcOnTheProcessor)
{
    koru::machine::Machine machine;
    bool ran = false;
    KDPC dpc;
    {
        koru::kernel::Kernel kernel(machine, nullptr);
        koru::machine::ProcessorGuard guard(machine.lock());
        KeInitializeDpc(&dpc, MustNotRun, &ran);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    }
    EXPECT_FALSE(machine.processor().isDpcQueued(&dpc));
    koru::machine::ProcessorGuard guard(machine.lock());
    machine.processor().lowerIrql(koru::machine::PassiveLevel);
    EXPECT_FALSE(ran);
}
