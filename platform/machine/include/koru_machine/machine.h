// The simulated machine's core: clock and event queue, the one processor, the physical address
// map, and the two ways of driving them.
//
// Stepped: the thread that calls runFor/runUntil (a test) runs the events itself; time jumps
// from event to event. A blocking wait made on such a thread runs the machine until the wait is
// satisfied, and stops the machine with a deadlock report if nothing is left to run.
// Paced: startPaced() starts a pacer thread that runs the events as the wall clock (optionally
// scaled) reaches their time; other threads block in their waits until the loop wakes them.
//
// Events run, and kernel code executes, only under the processor lock. After every event the
// processor delivers pending interrupts and DPCs. A blocked wait that names what it waits on
// (its keys) re-checks itself only when one of those is woken (wake(key)) or its deadline comes;
// one that names nothing re-checks itself after every event and every wake-up.
//
// Simulated threads (the threads of the user-mode layer's processes) take part in stepped
// driving without driving: the machine runs an event only once every one of them is blocked in a
// machine wait and has looked at its condition since the last change, so a simulated program
// takes no machine time of its own and sees the machine at the moment its wait ended, whatever
// the host's threads do. Their waits never run events; the thread that drives the machine (a
// test's runFor/runUntil or a wait of its own) does, and before it looks at its own condition
// it lets them settle. A keyed wait of theirs counts as settled until one of its keys is woken,
// so events that concern no program run without a look; one that watches every change looks
// after each. In paced mode they wait like any other thread.
#pragma once

#include <koru_machine/address_map.h>
#include <koru_machine/event_queue.h>
#include <koru_machine/processor.h>
#include <koru_machine/processor_lock.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace koru::machine {

constexpr Ticks Forever = INT64_MAX;

// One simulated thread of the machine (see above); owned by the machine and by the thread.
struct SimulatedThread;

class Machine
{
public:
    Machine();
    ~Machine();
    Machine(const Machine &) = delete;
    Machine &operator=(const Machine &) = delete;

    EventQueue &events() { return events_; }
    koru::hw::Scheduler &scheduler() { return events_; }
    Processor &processor() { return processor_; }
    AddressMap &addressMap() { return addressMap_; }
    ProcessorLock &lock() { return lock_; }
    Ticks now() const { return events_.now(); }

    // Stepped driving. runFor runs every event due within `duration` and leaves the clock at
    // now + duration. runUntil runs events until `condition` holds (true), the machine is idle
    // or `limit` (relative) has passed (false). In paced mode both wait instead of running.
    void runFor(Ticks duration);
    bool runUntil(const std::function<bool()> &condition, Ticks limit = Forever);

    // Paced driving: machine time follows the wall clock times `scale`.
    void startPaced(double scale = 1.0);
    void stopPaced();
    bool paced() const { return paced_; }

    // A blocking wait of kernel code: true once `condition` holds, false when machine time
    // reaches `deadline` (absolute) first. `what` names the wait in a deadlock report. Called
    // with or without the processor lock; returns holding it as it was held on entry.
    bool waitUntil(const std::function<bool()> &condition, std::optional<Ticks> deadline,
                   const std::string &what);
    // The same wait, re-checked in paced mode only when one of `keys` is woken, at the
    // deadline, or by notifyWaiters(): every change its condition depends on must wake one of
    // its keys.
    bool waitUntil(const std::function<bool()> &condition, std::optional<Ticks> deadline,
                   const std::string &what, WaitKeys keys);
    // A keyed wait whose condition reads only state that may be looked at without the processor
    // lock (an atomic flag: a request's end, a signal). In paced mode a thread that does not hold
    // the lock waits without ever taking it, so a woken thread never queues for the processor
    // just to look at its flag; otherwise it is waitUntil.
    bool waitForFlag(const std::function<bool()> &condition, std::optional<Ticks> deadline, const std::string &what,
                     WaitKeys keys);
    // Busy-waits on the processor: machine time moves on by `duration` on this thread,
    // running the events that fall due (interrupts are still delivered if the IRQL allows).
    void stall(Ticks duration);
    // A change that may satisfy the waits on `key` (the object, request or signal their
    // condition looks at): wakes them, and the waits that watch every change.
    void wake(const void *key) { lock_.wake(key); }
    // A change that any blocked wait may depend on: wakes them all.
    void notifyWaiters() { lock_.notifyAll(); }

    // Simulated threads. addSimulatedThread registers one that is about to start; call it on
    // the creating thread, before the new thread runs, so that the machine never runs ahead of
    // the new thread's first step. The new thread then enters with SimulatedThreadScope and
    // leaves (is forgotten) when the scope ends.
    std::shared_ptr<SimulatedThread> addSimulatedThread(std::string name);
    // Simulated threads now registered.
    std::size_t simulatedThreads() const;
    // Whether the calling thread is a simulated thread of this machine.
    bool onSimulatedThread() const;

    // Keyed waits that found their condition satisfied without having been woken for it (a
    // change that woke no key): each cost the wait its safety interval. 0 when every signal
    // wakes its waiters.
    std::uint64_t missedWakes() const { return missedWakes_.load(); }

private:
    friend class SimulatedThreadScope;
    bool runOneEvent(Ticks limit);
    // Stepped driving on a thread that is not simulated: until every simulated thread is
    // blocked and settled, hand the processor over (the processor lock held).
    void settleSimulatedThreads();
    bool simulatedThreadsSettled() const;
    void removeSimulatedThread(const std::shared_ptr<SimulatedThread> &thread);
    bool onPacerThread() const;
    Ticks pacedTarget() const;
    // One step of the pacer: the next due event, or a sleep on `sleepOn` until the next one is
    // due or earlier work is scheduled.
    void pacedStep(WaitRecord &sleepOn);
    bool wait(const std::function<bool()> &condition, std::optional<Ticks> deadline, const std::string &what,
              WaitRecord &record);
    // A keyed wait found its condition satisfied after sleeping out its safety interval: counts
    // it unless a wake-up for it was on its way.
    void countIfMissed(const WaitRecord &record);
    void pacerMain();

    EventQueue events_;
    Processor processor_;
    AddressMap addressMap_;
    ProcessorLock lock_;

    std::atomic<bool> paced_{false};
    std::atomic<bool> pacerRunning_{false};
    std::thread pacer_;
    std::thread::id pacerId_;
    double scale_ = 1.0;
    std::chrono::steady_clock::time_point originWall_;
    Ticks originTicks_ = 0;
    WaitRecord pacerRecord_{WaitKeys{}}; // what the pacer sleeps on between events
    // The machine time the sleeping pacer wakes up at by itself; PacerAwake while it runs
    // events (it then looks at the queue before it sleeps, so nothing needs to wake it).
    static constexpr Ticks PacerAwake = INT64_MIN;
    std::atomic<Ticks> pacerSleepsUntil_{PacerAwake};
    std::atomic<std::uint64_t> missedWakes_{0};

    std::vector<std::shared_ptr<SimulatedThread>> simulated_; // guarded by the processor lock
};

// Entered on a simulated thread at its start, with what addSimulatedThread returned; the thread
// is forgotten when the scope ends.
class SimulatedThreadScope
{
public:
    SimulatedThreadScope(Machine &machine, std::shared_ptr<SimulatedThread> thread);
    ~SimulatedThreadScope();
    SimulatedThreadScope(const SimulatedThreadScope &) = delete;
    SimulatedThreadScope &operator=(const SimulatedThreadScope &) = delete;

private:
    Machine &machine_;
    std::shared_ptr<SimulatedThread> thread_;
    SimulatedThread *previous_;
};

} // namespace koru::machine
