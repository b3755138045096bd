// The processor lock: kernel code of the machine runs only on the thread that holds it. It is
// recursive, and a thread that blocks on a machine wait gives it up entirely and gets it back
// (at the same depth) when it resumes.
//
// A blocked wait sleeps on a WaitRecord of its own that says what it watches: the keys of the
// objects its condition depends on (a dispatcher object, a request, a signal), or every change.
// A change wakes only the records that watch it, so a thread waiting for its request to complete
// is not woken, and does not compete for the lock, whenever some other event runs.
//
// Every wake-up is also a change of the lock's generation, and the thread that drives the machine
// is also woken by notifySettled() (see Machine's simulated threads).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace koru::machine {

// The keys a wait watches: addresses of what its condition depends on. One key is held here;
// several are the caller's array, which must outlive the wait.
class WaitKeys
{
public:
    WaitKeys() = default;
    WaitKeys(const void *key) : count_(1), one_(key) {}
    WaitKeys(const void *const *keys, std::size_t count) : keys_(keys), count_(count) {}
    bool contains(const void *key) const
    {
        if (keys_ == nullptr)
            return count_ == 1 && one_ == key;
        for (std::size_t i = 0; i < count_; ++i)
            if (keys_[i] == key)
                return true;
        return false;
    }

private:
    const void *const *keys_ = nullptr;
    std::size_t count_ = 0;
    const void *one_ = nullptr;
};

// One blocked wait's registration. Fields after the constructor's are guarded by the lock's
// internal mutex.
class WaitRecord
{
public:
    enum class Watch {
        Everything, // woken by every change and after every machine event
        Keys,       // woken only by a wake of one of its keys, of itself, or of everything
        Settling,   // as Everything, and by notifySettled()
    };
    // Watches every change.
    WaitRecord() = default;
    // Watches `keys` only (none: only its own wake-up, a deadline's).
    explicit WaitRecord(WaitKeys keys) : watch_(Watch::Keys), keys_(keys) {}
    explicit WaitRecord(Watch watch) : watch_(watch) {}
    bool watchesKeysOnly() const { return watch_ == Watch::Keys; }
    WaitRecord(const WaitRecord &) = delete;
    WaitRecord &operator=(const WaitRecord &) = delete;

private:
    friend class ProcessorLock;
    const Watch watch_ = Watch::Everything;
    const WaitKeys keys_{};
    bool woken_ = false;
    bool enlisted_ = false;
    std::condition_variable wake_;
    WaitRecord *prev_ = nullptr;
    WaitRecord *next_ = nullptr;
    // Woken while the processor lock was held: told when it is given up (see markWoken).
    bool deferred_ = false;
    WaitRecord *deferredNext_ = nullptr;
};

class ProcessorLock
{
public:
    void lock();
    void unlock();
    bool heldByCurrentThread() const;

    // A wait's record is enlisted before its condition is first looked at and withdrawn after
    // the last look, so no wake-up in between is lost.
    void enlist(WaitRecord &record);
    void withdraw(WaitRecord &record);
    // Forgets earlier wake-ups: called before the condition is looked at again. Returns whether
    // the record had been woken since it was last rearmed.
    bool rearm(WaitRecord &record);
    // Whether the record has been woken since it was last rearmed.
    bool woken(const WaitRecord &record) const;
    // Gives the lock up (whatever its depth), sleeps until the record is woken or `wallTimeout`
    // passes, then takes the lock back at the same depth. True when woken.
    bool waitForWake(WaitRecord &record, std::chrono::steady_clock::duration wallTimeout);

    // Wakes the records watching `key` and those watching every change. A record's own address
    // is always one of its keys, so a wake-up by address finds it only while it is enlisted.
    void wake(const void *key);
    // Wakes this record only (it must be enlisted).
    void wake(WaitRecord &record);
    // Wakes the records watching every change (after a machine event).
    void wakeWatchers();
    // Wakes every record.
    void notifyAll();

    // The one record a pacer sleeps on (null: none); wakePacer() wakes it, and nothing else.
    void setPacerRecord(WaitRecord *record);
    void wakePacer();

    // Gives the lock up, waits until any wake-up (or `wallTimeout`), takes it back: a wait
    // that watches every change, for callers with no record of their own.
    void waitForChange(std::chrono::steady_clock::duration wallTimeout);

    // How many wake-ups there have been (a waiter that looked at its condition after reading
    // this knows whether a later change could have satisfied it).
    std::uint64_t generation() const { return generation_.load(); }
    // A second, quieter signal for the thread that drives the machine: a simulated thread that
    // has looked at its condition again says so with notifySettled(), which wakes only
    // waitForSettled() and leaves the generation as it is (so the other waiters do not wake).
    void notifySettled();
    // As waitForChange, but also woken by notifySettled().
    void waitForSettled(std::chrono::steady_clock::duration wallTimeout);

    // Gives the lock up entirely if this thread holds it (returns the depth it had, 0 if it
    // did not hold it), and takes it back at that depth.
    unsigned releaseAll();
    void reacquire(unsigned depth);

private:
    // Takes the lock at depth 1: at once when it is free, after a short spin when it is given
    // back soon (an event or a request is a few microseconds), else asleep until it is free.
    void acquire();
    // Gives the lock up (depth 0): the waits woken meanwhile and one sleeper are told.
    void release();
    // Under mutex_: marks the record woken and tells it, at once or, when the caller holds the
    // processor lock, when the caller gives it up.
    void markWoken(WaitRecord &record);

    // The owner and depth. The owner is a token of its thread (0: free), changed by
    // compare-and-swap; the depth is touched only by the owner.
    std::atomic<std::uintptr_t> owner_{0};
    unsigned depth_ = 0;
    std::atomic<unsigned> sleepers_{0}; // threads asleep in acquire()
    // Set by the owner when it defers a wake-up (below); looked at when it gives the lock up.
    std::atomic<bool> deferredPending_{false};
    std::atomic<unsigned> everythingWatchers_{0}; // enlisted records that watch every change
    std::atomic<std::uint64_t> generation_{0};

    // Guards the records, the deferred list, the pacer record and the sleeps.
    mutable std::mutex mutex_;
    std::condition_variable free_; // sleepers in acquire()
    WaitRecord *records_ = nullptr;  // enlisted records, a list through prev_/next_
    WaitRecord *deferred_ = nullptr; // woken records not yet told, a list through deferredNext_
    WaitRecord *pacer_ = nullptr;
};

// Holds the processor lock for a scope.
class ProcessorGuard
{
public:
    explicit ProcessorGuard(ProcessorLock &lock) : lock_(lock) { lock_.lock(); }
    ~ProcessorGuard() { lock_.unlock(); }
    ProcessorGuard(const ProcessorGuard &) = delete;
    ProcessorGuard &operator=(const ProcessorGuard &) = delete;

private:
    ProcessorLock &lock_;
};

} // namespace koru::machine
