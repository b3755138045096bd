// The machine clock and its ordered event queue. Time is virtual, in 100-ns ticks; it moves
// only when an event runs (or when the driver of the machine advances it). Events due at the
// same time run in the order they were scheduled. Thread-safe.
#pragma once

#include <koru_hw/host.h>

#include <functional>
#include <map>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace koru::machine {

using Ticks = koru::hw::Ticks;
using EventHandle = koru::hw::EventHandle;

class EventQueue : public koru::hw::Scheduler
{
public:
    Ticks now() const override;
    // An event asked for in the past runs at now(), after the events already due then.
    EventHandle scheduleAt(Ticks at, std::function<void()> fn) override;
    EventHandle scheduleAfter(Ticks delay, std::function<void()> fn);
    void cancel(EventHandle event) override;
    bool isScheduled(EventHandle event) const;

    // Time of the earliest pending event, if any.
    std::optional<Ticks> nextEventTime() const;
    // Runs the earliest event if it is due at or before `limit`: the clock moves to its time
    // first. Returns false (and runs nothing) otherwise. The event runs without the queue's
    // lock held, so it may schedule and cancel events.
    bool runNext(Ticks limit);
    // Moves the clock forward to `time` (never backwards, and never past a pending event)
    // without running anything.
    void advanceTo(Ticks time);

    std::size_t pendingCount() const;
    std::uint64_t eventsRun() const;

    // Called (without the queue's lock) with the due time whenever an event is scheduled, so
    // that a sleeping pacer can wake up for an earlier deadline.
    void setScheduleObserver(std::function<void(Ticks)> observer);

private:
    using Key = std::pair<Ticks, EventHandle>;

    mutable std::mutex mutex_;
    std::atomic<Ticks> now_{0};
    EventHandle nextHandle_ = 1;
    std::uint64_t eventsRun_ = 0;
    std::map<Key, std::function<void()>> events_;
    std::unordered_map<EventHandle, Ticks> dueTimes_;
    std::function<void(Ticks)> observer_;
};

} // namespace koru::machine
