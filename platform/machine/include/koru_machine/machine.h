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
// processor delivers pending interrupts and DPCs and every blocked wait re-checks itself.
#pragma once

#include <koru_machine/address_map.h>
#include <koru_machine/event_queue.h>
#include <koru_machine/processor.h>
#include <koru_machine/processor_lock.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace koru::machine {

constexpr Ticks Forever = INT64_MAX;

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
    // Busy-waits on the processor: machine time moves on by `duration` on this thread,
    // running the events that fall due (interrupts are still delivered if the IRQL allows).
    void stall(Ticks duration);
    // Every change that may satisfy a blocked wait calls this.
    void notifyWaiters() { lock_.notifyAll(); }

private:
    bool runOneEvent(Ticks limit);
    bool onPacerThread() const;
    Ticks pacedTarget() const;
    void pacedStep();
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
};

} // namespace koru::machine
