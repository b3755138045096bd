// The machine clock and ordered event queue.
#include <koru_machine/event_queue.h>

namespace koru::machine {

// Read on every register access: a load, not a lock. The time only moves forward, and only
// under the lock.
Ticks EventQueue::now() const
{
    return now_.load(std::memory_order_acquire);
}

EventHandle EventQueue::scheduleAt(Ticks at, std::function<void()> fn)
{
    EventHandle handle;
    std::function<void(Ticks)> observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Ticks current = now_.load(std::memory_order_relaxed);
        if (at < current)
            at = current;
        handle = nextHandle_++;
        events_.emplace(Key{at, handle}, std::move(fn));
        dueTimes_.emplace(handle, at);
        observer = observer_;
    }
    if (observer)
        observer(at);
    return handle;
}

EventHandle EventQueue::scheduleAfter(Ticks delay, std::function<void()> fn)
{
    return scheduleAt(now() + (delay < 0 ? 0 : delay), std::move(fn));
}

void EventQueue::cancel(EventHandle event)
{
    std::function<void()> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto due = dueTimes_.find(event);
        if (due == dueTimes_.end())
            return;
        auto it = events_.find(Key{due->second, event});
        if (it != events_.end()) {
            dropped = std::move(it->second);
            events_.erase(it);
        }
        dueTimes_.erase(due);
    }
    // `dropped` is destroyed here, outside the lock: its captures may cancel other events.
}

bool EventQueue::isScheduled(EventHandle event) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dueTimes_.count(event) != 0;
}

std::optional<Ticks> EventQueue::nextEventTime() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (events_.empty())
        return std::nullopt;
    return events_.begin()->first.first;
}

bool EventQueue::runNext(Ticks limit)
{
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (events_.empty())
            return false;
        auto it = events_.begin();
        if (it->first.first > limit)
            return false;
        if (it->first.first > now_.load(std::memory_order_relaxed))
            now_.store(it->first.first, std::memory_order_release);
        fn = std::move(it->second);
        dueTimes_.erase(it->first.second);
        events_.erase(it);
        ++eventsRun_;
    }
    fn();
    return true;
}

void EventQueue::advanceTo(Ticks time)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!events_.empty() && events_.begin()->first.first < time)
        time = events_.begin()->first.first;
    if (time > now_.load(std::memory_order_relaxed))
        now_.store(time, std::memory_order_release);
}

std::size_t EventQueue::pendingCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

std::uint64_t EventQueue::eventsRun() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return eventsRun_;
}

void EventQueue::setScheduleObserver(std::function<void(Ticks)> observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

} // namespace koru::machine
