// Which wake-ups reach which blocked wait: the wait records of the processor lock, the lock's
// mutual exclusion under contention, and paced waits that look at their condition only when
// what they wait on changes.
#include <koru_machine/machine.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

using namespace koru::machine;

namespace {

int keyA, keyB;

struct WakeCase {
    const char *name;
    std::function<void(ProcessorLock &, WaitRecord &keyed)> wake;
    bool reachesKeyed;      // a record that watches keyA
    bool reachesEverything; // a record that watches every change
};

void PrintTo(const WakeCase &c, std::ostream *os)
{
    *os << c.name;
}

class WakeReach : public ::testing::TestWithParam<WakeCase>
{
};

TEST_P(WakeReach, OnlyTheRecordsThatWatchTheChangeAreWoken)
{
    const WakeCase &c = GetParam();
    ProcessorLock lock;
    WaitRecord keyed(WaitKeys{&keyA});
    WaitRecord everything;
    lock.enlist(keyed);
    lock.enlist(everything);
    lock.rearm(keyed);
    lock.rearm(everything);
    c.wake(lock, keyed);
    EXPECT_EQ(lock.woken(keyed), c.reachesKeyed);
    EXPECT_EQ(lock.woken(everything), c.reachesEverything);
    lock.withdraw(keyed);
    lock.withdraw(everything);
}

INSTANTIATE_TEST_SUITE_P(
    Wakes, WakeReach,
    ::testing::Values(
        WakeCase{"ItsKey", [](ProcessorLock &l, WaitRecord &) { l.wake(&keyA); }, true, true},
        WakeCase{"AnotherKey", [](ProcessorLock &l, WaitRecord &) { l.wake(&keyB); }, false, true},
        WakeCase{"AMachineEvent", [](ProcessorLock &l, WaitRecord &) { l.wakeWatchers(); }, false, true},
        WakeCase{"Everyone", [](ProcessorLock &l, WaitRecord &) { l.notifyAll(); }, true, true},
        WakeCase{"ItsAddress", [](ProcessorLock &l, WaitRecord &r) { l.wake(static_cast<const void *>(&r)); }, true,
                 true},
        WakeCase{"TheRecordItself", [](ProcessorLock &l, WaitRecord &r) { l.wake(r); }, true, false},
        WakeCase{"ThePacerKick",
                 [](ProcessorLock &l, WaitRecord &r) {
                     l.setPacerRecord(&r);
                     l.wakePacer();
                 },
                 true, false}),
    [](const ::testing::TestParamInfo<WakeCase> &info) { return std::string(info.param.name); });

TEST(WaitRecords, SeveralKeysAreWatchedAndAWithdrawnRecordIsNotWokenByItsAddress)
{
    ProcessorLock lock;
    const void *keys[] = {&keyA, &keyB};
    WaitRecord record(WaitKeys(keys, 2));
    lock.enlist(record);
    lock.rearm(record);
    lock.wake(&keyB);
    EXPECT_TRUE(lock.woken(record));
    lock.rearm(record);
    lock.withdraw(record);
    lock.wake(static_cast<const void *>(&record)); // a deadline's wake-up arriving late
    EXPECT_FALSE(lock.woken(record));
}

TEST(WaitRecords, AWakeByTheLocksHolderReachesTheSleeperWhenTheHolderLetsGo)
{
    ProcessorLock lock;
    WaitRecord record(WaitKeys{&keyA});
    lock.enlist(record);
    lock.rearm(record);
    std::atomic<bool> woken{false};
    std::thread sleeper([&] { woken = lock.waitForWake(record, std::chrono::seconds(30)); });
    // Best effort to have the sleeper asleep first; a late sleeper finds the record woken.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        ProcessorGuard guard(lock);
        lock.wake(&keyA); // told when the guard lets the lock go, long before 30 s
    }
    sleeper.join();
    EXPECT_TRUE(woken);
    lock.withdraw(record);
}

TEST(WaitRecords, ASleeperGetsTheLockBackAtItsDepth)
{
    ProcessorLock lock;
    WaitRecord record(WaitKeys{&keyA});
    lock.enlist(record);
    lock.rearm(record);
    lock.lock();
    lock.lock();
    std::atomic<bool> otherHeldIt{false};
    std::thread other([&] {
        ProcessorGuard guard(lock);
        otherHeldIt = true;
        lock.wake(&keyA);
    });
    EXPECT_TRUE(lock.waitForWake(record, std::chrono::seconds(30)));
    EXPECT_TRUE(otherHeldIt);
    EXPECT_TRUE(lock.heldByCurrentThread());
    lock.unlock();
    EXPECT_TRUE(lock.heldByCurrentThread());
    lock.unlock();
    EXPECT_FALSE(lock.heldByCurrentThread());
    other.join();
    lock.withdraw(record);
}

TEST(ProcessorLockContention, OneHolderAtATime)
{
    ProcessorLock lock;
    long counter = 0; // guarded by the lock alone
    constexpr int Threads = 6, Rounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < Rounds; ++i) {
                ProcessorGuard outer(lock);
                ProcessorGuard inner(lock); // recursive
                counter = counter + 1;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, long(Threads) * Rounds);
    EXPECT_FALSE(lock.heldByCurrentThread());
}

double wallMilliseconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

TEST(PacedKeyedWait, LooksAtItsConditionOnlyWhenItsKeyIsWoken)
{
    Machine machine;
    std::atomic<bool> flag{false};
    std::atomic<int> others{0};
    // Five hundred events that concern nobody, one every 0.2 ms of machine (and wall) time,
    // then the one that sets the flag and wakes its waiters.
    constexpr int Events = 500;
    constexpr Ticks Spacing = 2000;
    for (int i = 1; i <= Events; ++i)
        machine.events().scheduleAt(i * Spacing, [&] { ++others; });
    machine.events().scheduleAt((Events + 1) * Spacing, [&] {
        flag = true;
        machine.wake(&flag);
    });
    machine.startPaced(1.0);
    const auto wall0 = std::chrono::steady_clock::now();
    int looks = 0;
    const bool satisfied = machine.waitUntil(
        [&] {
            ++looks;
            return flag.load();
        },
        std::nullopt, "the flag", WaitKeys{&flag});
    const double wallMs = wallMilliseconds(wall0);
    machine.stopPaced();
    EXPECT_TRUE(satisfied);
    EXPECT_EQ(others.load(), Events);
    // The first look, the last, the pacer's start, and at most one per 50 ms without a
    // wake-up: none for the five hundred events.
    EXPECT_LE(looks, 3 + static_cast<int>(wallMs / 50) + 1) << "wall " << wallMs << " ms";
    EXPECT_EQ(machine.missedWakes(), 0u);
}

TEST(PacedKeyedWait, AFlagWaitEndsAtItsWakeOrAtItsDeadlineWithoutTheLock)
{
    Machine machine;
    std::atomic<bool> flag{false};
    machine.events().scheduleAt(5000, [&] {
        flag = true;
        machine.wake(&flag);
    });
    machine.startPaced(100.0);
    EXPECT_TRUE(machine.waitForFlag([&] { return flag.load(); }, std::nullopt, "the flag", WaitKeys{&flag}));
    EXPECT_GE(machine.now(), 5000);
    std::atomic<bool> never{false};
    const Ticks deadline = machine.now() + 20000;
    EXPECT_FALSE(machine.waitForFlag([&] { return never.load(); }, deadline, "nothing", WaitKeys{&never}));
    EXPECT_GE(machine.now(), deadline);
    EXPECT_FALSE(machine.lock().heldByCurrentThread());
    machine.stopPaced();
    EXPECT_EQ(machine.missedWakes(), 0u);
}

TEST(PacedKeyedWait, AChangeThatWakesNobodyIsFoundLateAndCounted)
{
    Machine machine;
    machine.startPaced(1.0);
    // Once machine time has moved, the pacer is running: its start woke everyone before this.
    std::atomic<bool> never{false};
    machine.waitForFlag([&] { return never.load(); }, machine.now() + 1000, "the pacer", WaitKeys{&never});
    std::atomic<bool> flag{false};
    // Set without a wake-up: a signal that forgot its waiters. Only the safety interval finds it.
    machine.events().scheduleAfter(50000, [&] { flag = true; });
    EXPECT_TRUE(machine.waitForFlag([&] { return flag.load(); }, std::nullopt, "the flag", WaitKeys{&flag}));
    machine.stopPaced();
    EXPECT_EQ(machine.missedWakes(), 1u);
}

TEST(PacedKeyedWait, AWaitOfTheSteppedMachineRunsItAsBefore)
{
    Machine machine;
    bool flag = false;
    machine.events().scheduleAt(70, [&] { flag = true; }); // no wake-up needed: the waiter runs it
    EXPECT_TRUE(machine.waitForFlag([&] { return flag; }, std::nullopt, "flag", WaitKeys{&flag}));
    EXPECT_EQ(machine.now(), 70);
}

} // namespace
