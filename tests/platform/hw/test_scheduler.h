// A small machine clock for the card tests: an ordered queue of events run until a time or a
// condition, equal times in the order they were scheduled.
#pragma once

#include <functional>
#include <map>
#include <unordered_map>
#include <utility>

#include <koru_hw/host.h>

namespace koru::hw::test {

class TestScheduler final : public Scheduler
{
public:
    Ticks now() const override { return now_; }

    EventHandle scheduleAt(Ticks at, std::function<void()> fn) override
    {
        if (at < now_)
            at = now_;
        const EventHandle id = next_++;
        events_.emplace(std::make_pair(at, id), std::move(fn));
        when_[id] = at;
        return id;
    }

    void cancel(EventHandle id) override
    {
        auto it = when_.find(id);
        if (it == when_.end())
            return;
        events_.erase({it->second, id});
        when_.erase(it);
    }

    // Runs every event due up to `until`, then sets the clock to `until`.
    void runUntil(Ticks until)
    {
        while (!events_.empty() && events_.begin()->first.first <= until)
            step();
        if (now_ < until)
            now_ = until;
    }
    void runFor(Ticks d) { runUntil(now_ + d); }

    // Runs events until `done()` holds (checked after each event) or `limit` is reached.
    template <typename Pred>
    bool runUntilTrue(Pred done, Ticks limit)
    {
        while (!done()) {
            if (events_.empty() || events_.begin()->first.first > limit) {
                now_ = std::max(now_, limit);
                return done();
            }
            step();
        }
        return true;
    }

    std::size_t pendingEvents() const { return events_.size(); }

private:
    void step()
    {
        auto it = events_.begin();
        now_ = it->first.first;
        auto fn = std::move(it->second);
        when_.erase(it->first.second);
        events_.erase(it);
        fn();
    }

    Ticks now_ = 0;
    EventHandle next_ = 1;
    std::map<std::pair<Ticks, EventHandle>, std::function<void()>> events_;
    std::unordered_map<EventHandle, Ticks> when_;
};

} // namespace koru::hw::test
