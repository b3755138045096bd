// Stepped and paced driving of the machine.
#include <koru_machine/bug_check.h>
#include <koru_machine/machine.h>

#include <koru_hw/model_assert.h>

#include <algorithm>
#include <string>

namespace koru::machine {

struct SimulatedThread {
    std::string name;
    Machine *machine = nullptr;
    bool waiting = false;        // blocked in a machine wait
    std::uint64_t checked = ~0ull; // the change its wait last looked at its condition after
    const WaitRecord *record = nullptr; // the record of that wait
};

namespace {

thread_local SimulatedThread *t_simulated = nullptr;

// The simulated thread the caller is, if it is one of `machine`.
SimulatedThread *simulatedSelf(const Machine *machine)
{
    return t_simulated != nullptr && t_simulated->machine == machine ? t_simulated : nullptr;
}

// The processor goes to whoever runs next at passive level while `fn` waits; this thread's
// IRQL (APC level inside a fast mutex) comes back with it.
template <typename Fn>
void waitAtPassiveLevel(Processor &processor, Fn fn)
{
    const Irql saved = processor.irql();
    processor.restoreIrql(PassiveLevel);
    fn();
    processor.restoreIrql(saved);
}

// The longest a paced loop sleeps before looking at the clock again.
constexpr auto PacerTick = std::chrono::milliseconds(1);
// Events due within this much wall time are run at once rather than slept for: a sleep that
// short would cost the pacer a context switch per event (tens of thousands a second on busy
// lines), while machine time this far ahead of the wall clock is nothing a program can see.
constexpr double PacerSlackSeconds = 0.0005;
// At a large scale the slack is bounded in machine time instead.
constexpr Ticks PacerSlackLimit = koru::hw::TicksPerMillisecond;
// The longest a blocked wait sleeps without a wake-up before it looks at its condition again.
constexpr auto WaitSafetyInterval = std::chrono::milliseconds(50);

// A broken invariant of a card model stops the machine, as a verifier stop.
[[noreturn]] void CardModelAssertionFailed(const char *expression, const char *file, int line)
{
    bugCheck(stop::AssertionFailed, std::string("card model assertion failed: ") + expression + " at " + file + ":" +
                                        std::to_string(line));
}

} // namespace

Machine::Machine()
{
    koru::hw::assertionHandler = CardModelAssertionFailed;
    // An event scheduled before the pacer would wake up anyway wakes it; a later one waits for
    // its turn.
    events_.setScheduleObserver([this](Ticks at) {
        if (at < pacerSleepsUntil_.load())
            lock_.wakePacer();
    });
}

Machine::~Machine()
{
    stopPaced();
    events_.setScheduleObserver(nullptr);
}

bool Machine::runOneEvent(Ticks limit)
{
    if (!events_.runNext(limit))
        return false;
    processor_.checkInterrupts();
    lock_.wakeWatchers();
    return true;
}

void Machine::runFor(Ticks duration)
{
    const Ticks end = duration >= Forever - now() ? Forever : now() + duration;
    if (paced_) {
        waitUntil([] { return false; }, end, "runFor", WaitKeys{});
        return;
    }
    ProcessorGuard guard(lock_);
    for (;;) {
        settleSimulatedThreads();
        if (!runOneEvent(end))
            break;
    }
    if (end != Forever)
        events_.advanceTo(end);
    settleSimulatedThreads();
}

bool Machine::runUntil(const std::function<bool()> &condition, Ticks limit)
{
    const Ticks end = limit >= Forever - now() ? Forever : now() + limit;
    if (paced_)
        return waitUntil(condition, end == Forever ? std::nullopt : std::optional<Ticks>(end), "runUntil");
    ProcessorGuard guard(lock_);
    for (;;) {
        settleSimulatedThreads();
        if (condition())
            return true;
        if (!runOneEvent(end)) {
            if (end != Forever)
                events_.advanceTo(end);
            settleSimulatedThreads();
            return condition();
        }
    }
}

std::shared_ptr<SimulatedThread> Machine::addSimulatedThread(std::string name)
{
    auto thread = std::make_shared<SimulatedThread>();
    thread->name = std::move(name);
    thread->machine = this;
    ProcessorGuard guard(lock_);
    simulated_.push_back(thread);
    return thread;
}

void Machine::removeSimulatedThread(const std::shared_ptr<SimulatedThread> &thread)
{
    {
        ProcessorGuard guard(lock_);
        simulated_.erase(std::remove(simulated_.begin(), simulated_.end(), thread), simulated_.end());
    }
    lock_.notifySettled();
}

std::size_t Machine::simulatedThreads() const
{
    ProcessorGuard guard(const_cast<ProcessorLock &>(lock_));
    return simulated_.size();
}

bool Machine::onSimulatedThread() const
{
    return simulatedSelf(this) != nullptr;
}

bool Machine::simulatedThreadsSettled() const
{
    const std::uint64_t now = lock_.generation();
    const SimulatedThread *self = simulatedSelf(this);
    for (const auto &thread : simulated_) {
        if (thread.get() == self || (thread->waiting && thread->checked == now))
            continue;
        // A keyed wait has looked since anything it watches changed unless its record has been
        // woken since (its thread holds the processor lock from its wait's start to its first
        // look, so a waiting thread has looked at least once).
        if (thread->waiting && thread->record != nullptr && thread->record->watchesKeysOnly() &&
            !lock_.woken(*thread->record))
            continue;
        return false;
    }
    return true;
}

void Machine::settleSimulatedThreads()
{
    if (simulatedSelf(this) != nullptr)
        return;
    while (!simulatedThreadsSettled())
        waitAtPassiveLevel(processor_, [this] { lock_.waitForSettled(std::chrono::milliseconds(50)); });
}

SimulatedThreadScope::SimulatedThreadScope(Machine &machine, std::shared_ptr<SimulatedThread> thread)
    : machine_(machine), thread_(std::move(thread)), previous_(t_simulated)
{
    t_simulated = thread_.get();
}

SimulatedThreadScope::~SimulatedThreadScope()
{
    t_simulated = previous_;
    machine_.removeSimulatedThread(thread_);
}

bool Machine::onPacerThread() const
{
    return pacerRunning_ && std::this_thread::get_id() == pacerId_;
}

Ticks Machine::pacedTarget() const
{
    const auto elapsed = std::chrono::steady_clock::now() - originWall_;
    const double ticks =
        std::chrono::duration<double>(elapsed).count() * static_cast<double>(koru::hw::TicksPerSecond) * scale_;
    return originTicks_ + static_cast<Ticks>(ticks);
}

void Machine::pacedStep(WaitRecord &sleepOn)
{
    const Ticks target = pacedTarget();
    const double ticksPerWallSecond = static_cast<double>(koru::hw::TicksPerSecond) * scale_;
    const Ticks slack = std::min(static_cast<Ticks>(PacerSlackSeconds * ticksPerWallSecond), PacerSlackLimit);
    if (runOneEvent(target + slack))
        return;
    events_.advanceTo(target);
    auto sleep = std::chrono::steady_clock::duration(PacerTick);
    // From here an event scheduled before the longest sleep's end wakes the pacer; one scheduled
    // before this store is seen by the look at the queue below.
    pacerSleepsUntil_.store(target + static_cast<Ticks>(std::chrono::duration<double>(sleep).count() *
                                                         ticksPerWallSecond));
    if (auto next = events_.nextEventTime()) {
        // Woken when the next event comes within the slack.
        const double seconds = static_cast<double>(*next - slack - target) / ticksPerWallSecond;
        const auto untilNext = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds));
        if (untilNext < sleep)
            sleep = untilNext;
    }
    if (sleep.count() <= 0) {
        pacerSleepsUntil_.store(PacerAwake);
        return;
    }
    lock_.waitForWake(sleepOn, sleep);
    pacerSleepsUntil_.store(PacerAwake);
}

void Machine::pacerMain()
{
    lock_.enlist(pacerRecord_);
    lock_.setPacerRecord(&pacerRecord_);
    while (paced_) {
        ProcessorGuard guard(lock_);
        lock_.rearm(pacerRecord_);
        pacedStep(pacerRecord_);
    }
    lock_.withdraw(pacerRecord_);
}

void Machine::startPaced(double scale)
{
    if (paced_)
        return;
    {
        ProcessorGuard guard(lock_);
        scale_ = scale > 0 ? scale : 1.0;
        originWall_ = std::chrono::steady_clock::now();
        originTicks_ = now();
        paced_ = true;
    }
    pacer_ = std::thread([this] {
        pacerId_ = std::this_thread::get_id();
        pacerRunning_ = true;
        lock_.notifyAll();
        pacerMain();
        pacerRunning_ = false;
    });
}

void Machine::stopPaced()
{
    if (!paced_)
        return;
    paced_ = false;
    lock_.notifyAll();
    // The pacer may need the processor to finish its step.
    const unsigned depth = lock_.releaseAll();
    if (pacer_.joinable())
        pacer_.join();
    lock_.reacquire(depth);
}

bool Machine::waitUntil(const std::function<bool()> &condition, std::optional<Ticks> deadline,
                        const std::string &what)
{
    WaitRecord record;
    return wait(condition, deadline, what, record);
}

bool Machine::waitUntil(const std::function<bool()> &condition, std::optional<Ticks> deadline,
                        const std::string &what, WaitKeys keys)
{
    WaitRecord record(keys);
    return wait(condition, deadline, what, record);
}

bool Machine::waitForFlag(const std::function<bool()> &condition, std::optional<Ticks> deadline,
                          const std::string &what, WaitKeys keys)
{
    if (!paced_ || onPacerThread() || lock_.heldByCurrentThread())
        return waitUntil(condition, deadline, what, keys);
    WaitRecord record(keys);
    lock_.enlist(record);
    // The deadline wakes the record by its address: once the record is withdrawn, a wake-up
    // already on its way finds nothing (it may run on the pacer while this thread returns).
    EventHandle wake = koru::hw::NoEvent;
    if (deadline)
        wake = events_.scheduleAt(*deadline, [this, key = static_cast<const void *>(&record)] { lock_.wake(key); });
    bool satisfied = false;
    bool stepped = false;
    bool sleptOut = false;
    for (;;) {
        const bool wokenMeanwhile = lock_.rearm(record);
        if (condition()) {
            if (sleptOut && !wokenMeanwhile)
                countIfMissed(record);
            satisfied = true;
            break;
        }
        if (deadline && now() >= *deadline)
            break;
        if (!paced_) {
            stepped = true; // the machine is driven by its callers now: this one takes part
            break;
        }
        sleptOut = !lock_.waitForWake(record, WaitSafetyInterval);
    }
    if (wake != koru::hw::NoEvent)
        events_.cancel(wake);
    lock_.withdraw(record);
    if (stepped)
        return waitUntil(condition, deadline, what, keys);
    return satisfied;
}

void Machine::countIfMissed(const WaitRecord &record)
{
    // Signals are raised and woken under the processor lock: once it is free, a wake-up that was
    // on its way (raised after the record was rearmed) has arrived.
    ProcessorGuard settle(lock_);
    if (!lock_.woken(record))
        ++missedWakes_;
}

bool Machine::wait(const std::function<bool()> &condition, std::optional<Ticks> deadline, const std::string &what,
                   WaitRecord &record)
{
    ProcessorGuard guard(lock_);
    // Enlisted before the first look, so that a change after it wakes the wait.
    lock_.enlist(record);
    // A wake-up event at the deadline, so that both loops stop there.
    EventHandle wake = koru::hw::NoEvent;
    if (deadline)
        wake = events_.scheduleAt(*deadline, [this, &record] { lock_.wake(record); });
    // A wait on the pacer thread paces the machine itself, sleeping on its own record: the
    // pacer's wake-ups (an earlier event scheduled) must reach that record meanwhile.
    const bool onPacer = onPacerThread();
    if (onPacer)
        lock_.setPacerRecord(&record);
    SimulatedThread *self = simulatedSelf(this);
    if (self != nullptr) {
        self->waiting = true;
        self->record = &record;
    }
    bool satisfied = false;
    bool sleptOut = false; // the last sleep ended by its safety interval, not by a wake-up
    for (;;) {
        if (self == nullptr && !paced_)
            settleSimulatedThreads();
        const bool wokenMeanwhile = lock_.rearm(record);
        const std::uint64_t seen = lock_.generation();
        if (condition()) {
            if (sleptOut && !wokenMeanwhile)
                countIfMissed(record);
            satisfied = true;
            break;
        }
        sleptOut = false;
        if (deadline && now() >= *deadline)
            break;
        if (self != nullptr) {
            // A simulated thread never runs the machine: it says that it has looked, and looks
            // again when its record is woken.
            self->checked = seen;
            lock_.notifySettled();
            waitAtPassiveLevel(processor_, [&] { sleptOut = !lock_.waitForWake(record, WaitSafetyInterval); });
        } else if (!paced_) {
            if (!runOneEvent(Forever))
                bugCheck(stop::MachineDeadlock, "machine idle, thread waits on " + what);
        } else if (onPacerThread()) {
            pacedStep(record);
        } else {
            // The safety interval bounds what a change that wakes nobody can cost.
            waitAtPassiveLevel(processor_, [&] { sleptOut = !lock_.waitForWake(record, WaitSafetyInterval); });
        }
    }
    if (self != nullptr) {
        self->waiting = false;
        self->record = nullptr;
    }
    if (onPacer)
        lock_.setPacerRecord(&pacerRecord_);
    if (wake != koru::hw::NoEvent)
        events_.cancel(wake);
    lock_.withdraw(record);
    return satisfied;
}

void Machine::stall(Ticks duration)
{
    ProcessorGuard guard(lock_);
    const Ticks end = now() + (duration < 0 ? 0 : duration);
    while (runOneEvent(end)) {
    }
    events_.advanceTo(end);
}

} // namespace koru::machine
