// Stepped and paced driving of the machine, and the processor lock they share.
#include <koru_machine/machine.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using namespace koru::machine;

TEST(Stepped, RunForRunsWhatIsDueAndLeavesTheClockAtTheEnd)
{
    Machine machine;
    std::vector<Ticks> ran;
    for (Ticks t : {5, 15, 25})
        machine.events().scheduleAt(t, [&, t] { ran.push_back(machine.now()); });
    machine.runFor(20);
    EXPECT_EQ(ran, (std::vector<Ticks>{5, 15}));
    EXPECT_EQ(machine.now(), 20);
    machine.runFor(20);
    EXPECT_EQ(ran, (std::vector<Ticks>{5, 15, 25}));
    EXPECT_EQ(machine.now(), 40);
}

TEST(Stepped, RunUntilStopsWhenTheConditionHoldsOrTheMachineIsIdle)
{
    Machine machine;
    int count = 0;
    for (Ticks t = 10; t <= 100; t += 10)
        machine.events().scheduleAt(t, [&] { ++count; });
    EXPECT_TRUE(machine.runUntil([&] { return count == 3; }));
    EXPECT_EQ(machine.now(), 30);
    EXPECT_FALSE(machine.runUntil([&] { return count == 100; }, 25));
    EXPECT_EQ(machine.now(), 55);
    EXPECT_FALSE(machine.runUntil([&] { return count == 100; }));
    EXPECT_EQ(count, 10);
}

TEST(Stepped, WaitRunsTheMachineUntilSatisfiedOrTheDeadline)
{
    Machine machine;
    bool flag = false;
    machine.events().scheduleAt(70, [&] { flag = true; });
    EXPECT_FALSE(machine.waitUntil([&] { return flag; }, Ticks(50), "flag"));
    EXPECT_EQ(machine.now(), 50);
    EXPECT_TRUE(machine.waitUntil([&] { return flag; }, std::nullopt, "flag"));
    EXPECT_EQ(machine.now(), 70);
}

TEST(SteppedDeathTest, WaitOnAnIdleMachineReportsADeadlock)
{
    EXPECT_DEATH(
        {
            Machine machine;
            machine.waitUntil([] { return false; }, std::nullopt, "the flag nobody sets");
        },
        "machine idle, thread waits on the flag nobody sets");
}

TEST(Paced, EventsRunInOrderAsTheWallClockReachesThem)
{
    Machine machine;
    std::vector<Ticks> ran;
    std::atomic<int> count{0};
    for (Ticks t : {3000, 1000, 2000})
        machine.events().scheduleAt(t, [&, t] {
            ran.push_back(t);
            ++count;
        });
    machine.startPaced(1000.0);
    EXPECT_TRUE(machine.paced());
    EXPECT_TRUE(machine.waitUntil([&] { return count == 3; }, std::nullopt, "three events"));
    machine.stopPaced();
    EXPECT_EQ(ran, (std::vector<Ticks>{1000, 2000, 3000}));
    EXPECT_GE(machine.now(), 3000);
}

TEST(Paced, ClockFollowsTheWallClockWithoutEvents)
{
    Machine machine;
    machine.startPaced(1000.0);
    // Machine time reaches 10 ms (10 us of wall time at this scale) with nothing scheduled.
    EXPECT_TRUE(machine.waitUntil([&] { return machine.now() >= 100000; }, std::nullopt, "time"));
    machine.stopPaced();
}

TEST(ProcessorLock, WaitForChangeHandsTheLockToAnotherThread)
{
    ProcessorLock lock;
    std::atomic<bool> otherRan{false};
    lock.lock();
    lock.lock(); // recursive
    std::thread other([&] {
        ProcessorGuard guard(lock);
        otherRan = true;
        lock.notifyAll();
    });
    while (!otherRan)
        lock.waitForChange(std::chrono::milliseconds(20));
    EXPECT_TRUE(lock.heldByCurrentThread());
    lock.unlock();
    EXPECT_TRUE(lock.heldByCurrentThread());
    lock.unlock();
    EXPECT_FALSE(lock.heldByCurrentThread());
    other.join();
}

// Simulated threads: the machine runs an event only when every simulated thread is blocked in a
// wait that has looked at its condition since the last change. The wall-clock pauses below stand
// for work a simulated program does between two waits; the results cannot depend on them.
namespace {

// A simulated thread of `machine` running `body`, registered before it starts.
std::thread simulated(Machine &machine, const char *name, std::function<void()> body)
{
    auto thread = machine.addSimulatedThread(name);
    return std::thread([&machine, thread, body] {
        SimulatedThreadScope scope(machine, thread);
        body();
    });
}

void work() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

} // namespace

TEST(SimulatedThreads, TakeNoMachineTimeBetweenTheirWaits)
{
    Machine machine;
    std::vector<Ticks> seen;
    std::thread t = simulated(machine, "sleeper", [&] {
        for (Ticks at : {100, 200, 300}) {
            machine.waitUntil([] { return false; }, at, "sleep");
            work();
            seen.push_back(machine.now());
        }
    });
    machine.runFor(1000);
    t.join();
    EXPECT_EQ(seen, (std::vector<Ticks>{100, 200, 300}));
    EXPECT_EQ(machine.now(), 1000);
    EXPECT_EQ(machine.simulatedThreads(), 0u);
}

TEST(SimulatedThreads, AWokenThreadActsBeforeTheNextEvent)
{
    Machine machine;
    bool flag = false;
    int written = 0;
    int readAt60 = -1;
    machine.events().scheduleAt(50, [&] { flag = true; });
    machine.events().scheduleAt(60, [&] { readAt60 = written; });
    Ticks wokeAt = -1;
    std::thread t = simulated(machine, "waiter", [&] {
        machine.waitUntil([&] { return flag; }, std::nullopt, "flag");
        wokeAt = machine.now();
        work();
        ProcessorGuard guard(machine.lock());
        written = 1;
    });
    machine.runFor(100);
    t.join();
    EXPECT_EQ(wokeAt, 50);
    EXPECT_EQ(readAt60, 1);
}

// A simulated thread's keyed wait holds the stepped machine back only when what it watches
// changes: a hundred events that wake nothing run without it looking, the one that wakes its key
// is looked at before the next event runs.
TEST(SimulatedThreads, AKeyedWaitHoldsTheSteppedMachineOnlyWhenWhatItWatchesChanges)
{
    using Wait = bool (*)(Machine &, const std::function<bool()> &, const void *);
    const std::pair<const char *, Wait> waits[] = {
        {"keyed", [](Machine &m, const std::function<bool()> &c, const void *key) {
             return m.waitUntil(c, std::nullopt, "flag", WaitKeys{key});
         }},
        {"flag", [](Machine &m, const std::function<bool()> &c, const void *key) {
             return m.waitForFlag(c, std::nullopt, "flag", WaitKeys{key});
         }},
    };
    for (const auto &[name, wait] : waits) {
        SCOPED_TRACE(name);
        Machine machine;
        bool flag = false;
        int others = 0;
        int written = 0;
        int readAt60 = -1;
        for (Ticks at = 1; at <= 100; ++at)
            machine.events().scheduleAt(at * 49 / 100, [&] { ++others; });
        machine.events().scheduleAt(50, [&] {
            flag = true;
            machine.wake(&flag);
        });
        machine.events().scheduleAt(60, [&] { readAt60 = written; });
        Ticks wokeAt = -1;
        int looks = 0;
        std::thread t = simulated(machine, "waiter", [&, wait = wait] {
            EXPECT_TRUE(wait(
                machine,
                [&] {
                    ++looks;
                    return flag;
                },
                &flag));
            wokeAt = machine.now();
            work();
            ProcessorGuard guard(machine.lock());
            written = 1;
        });
        machine.runFor(100);
        t.join();
        EXPECT_EQ(others, 100);
        EXPECT_EQ(wokeAt, 50);
        EXPECT_EQ(readAt60, 1);
        EXPECT_LT(looks, 20); // one look per event would be over a hundred
        EXPECT_EQ(machine.missedWakes(), 0u);
    }
}

TEST(SimulatedThreads, AThreadRegisteredBeforeItStartsHoldsTheMachineBack)
{
    Machine machine;
    auto registration = machine.addSimulatedThread("late starter");
    Ticks started = -1;
    std::thread t([&] {
        work();
        SimulatedThreadScope scope(machine, registration);
        started = machine.now();
        machine.waitUntil([] { return false; }, Ticks(10), "sleep");
    });
    machine.events().scheduleAt(5, [] {});
    machine.runFor(100);
    t.join();
    EXPECT_EQ(started, 0);
}

TEST(SimulatedThreads, RunUntilLooksAtItsConditionOnlyOnceTheThreadsHaveSettled)
{
    Machine machine;
    std::atomic<int> step{0};
    std::thread t = simulated(machine, "worker", [&] {
        machine.waitUntil([] { return false; }, Ticks(20), "sleep");
        work();
        step = 1;
        work();
        step = 2;
        machine.waitUntil([] { return false; }, Ticks(40), "sleep");
    });
    EXPECT_TRUE(machine.runUntil([&] { return step != 0; }));
    EXPECT_EQ(step, 2);
    EXPECT_EQ(machine.now(), 20);
    machine.runFor(100);
    t.join();
}
