// The recursive processor lock: taken and given back by depth, handed over entirely while a
// thread sleeps in a wait, and the wait records that say which wake-ups reach which sleeper.
#include <koru_machine/processor_lock.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace koru::machine {

namespace {

// A token of the calling thread: the address of a thread-local, unique among live threads.
std::uintptr_t selfToken()
{
    thread_local char tag;
    return reinterpret_cast<std::uintptr_t>(&tag);
}

// How often a taker looks at a held lock before it sleeps: about as long as a context switch
// would cost it.
constexpr int SpinLooks = 200;

void spinPause()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

} // namespace

void ProcessorLock::acquire()
{
    const std::uintptr_t self = selfToken();
    for (int look = 0; look < SpinLooks; ++look) {
        std::uintptr_t expected = 0;
        if (owner_.load(std::memory_order_relaxed) == 0 &&
            owner_.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        spinPause();
    }
    std::unique_lock<std::mutex> guard(mutex_);
    // Counted before the last try, so that a release after it sees this sleeper and tells it.
    sleepers_.fetch_add(1);
    for (;;) {
        std::uintptr_t expected = 0;
        if (owner_.compare_exchange_strong(expected, self))
            break;
        free_.wait(guard);
    }
    sleepers_.fetch_sub(1);
}

void ProcessorLock::release()
{
    depth_ = 0;
    owner_.store(0);
    if (!deferredPending_.load(std::memory_order_relaxed) && sleepers_.load() == 0)
        return;
    std::lock_guard<std::mutex> guard(mutex_);
    // The waits woken while this thread held the lock are told now that they can take it.
    // (Telling them after the mutex is let go was tried: the woken thread then has to wait
    // for its waker to be done with its record, which costs more than the mutex.)
    deferredPending_.store(false, std::memory_order_relaxed);
    while (deferred_ != nullptr) {
        WaitRecord *record = deferred_;
        deferred_ = record->deferredNext_;
        record->deferredNext_ = nullptr;
        record->deferred_ = false;
        record->wake_.notify_one();
    }
    // One taker is enough: whoever takes the lock gives it back and tells the next one. (A
    // sleeper counted before it looked at the owner is asleep or sees the lock free: the
    // mutex orders the two.)
    if (sleepers_.load() > 0)
        free_.notify_one();
}

void ProcessorLock::lock()
{
    if (owner_.load(std::memory_order_relaxed) == selfToken()) {
        ++depth_;
        return;
    }
    acquire();
    depth_ = 1;
}

void ProcessorLock::unlock()
{
    if (owner_.load(std::memory_order_relaxed) != selfToken() || depth_ == 0)
        return;
    if (--depth_ == 0)
        release();
}

bool ProcessorLock::heldByCurrentThread() const
{
    return owner_.load(std::memory_order_relaxed) == selfToken();
}

void ProcessorLock::enlist(WaitRecord &record)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (record.enlisted_)
        return;
    record.enlisted_ = true;
    record.woken_ = false;
    record.prev_ = nullptr;
    record.next_ = records_;
    if (records_ != nullptr)
        records_->prev_ = &record;
    records_ = &record;
    if (record.watch_ != WaitRecord::Watch::Keys)
        everythingWatchers_.fetch_add(1);
}

void ProcessorLock::withdraw(WaitRecord &record)
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (!record.enlisted_)
        return;
    if (record.prev_ != nullptr)
        record.prev_->next_ = record.next_;
    else
        records_ = record.next_;
    if (record.next_ != nullptr)
        record.next_->prev_ = record.prev_;
    record.prev_ = record.next_ = nullptr;
    record.enlisted_ = false;
    if (record.watch_ != WaitRecord::Watch::Keys)
        everythingWatchers_.fetch_sub(1);
    if (record.deferred_) {
        WaitRecord **link = &deferred_;
        while (*link != &record)
            link = &(*link)->deferredNext_;
        *link = record.deferredNext_;
        record.deferredNext_ = nullptr;
        record.deferred_ = false;
    }
    if (pacer_ == &record)
        pacer_ = nullptr;
}


bool ProcessorLock::rearm(WaitRecord &record)
{
    std::lock_guard<std::mutex> guard(mutex_);
    const bool was = record.woken_;
    record.woken_ = false;
    return was;
}

bool ProcessorLock::woken(const WaitRecord &record) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return record.woken_;
}

bool ProcessorLock::waitForWake(WaitRecord &record, std::chrono::steady_clock::duration wallTimeout)
{
    unsigned savedDepth = 0;
    if (heldByCurrentThread()) {
        savedDepth = depth_;
        release();
    }
    bool woken = false;
    {
        std::unique_lock<std::mutex> guard(mutex_);
        woken = record.wake_.wait_for(guard, wallTimeout, [&] { return record.woken_; });
    }
    if (savedDepth > 0) {
        acquire();
        depth_ = savedDepth;
    }
    return woken;
}

void ProcessorLock::markWoken(WaitRecord &record)
{
    if (record.woken_)
        return;
    record.woken_ = true;
    // A sleeper woken by the lock's holder would find the lock held (the holder runs on) and
    // fall asleep again at once for it: it is told when the holder gives the lock up.
    if (owner_.load(std::memory_order_relaxed) == selfToken()) {
        if (!record.deferred_) {
            record.deferred_ = true;
            record.deferredNext_ = deferred_;
            deferred_ = &record;
            deferredPending_.store(true, std::memory_order_relaxed);
        }
        return;
    }
    record.wake_.notify_one();
}

void ProcessorLock::wake(const void *key)
{
    generation_.fetch_add(1);
    std::lock_guard<std::mutex> guard(mutex_);
    for (WaitRecord *r = records_; r != nullptr; r = r->next_)
        if (r->watch_ != WaitRecord::Watch::Keys || r == key || r->keys_.contains(key))
            markWoken(*r);
}

void ProcessorLock::wake(WaitRecord &record)
{
    std::lock_guard<std::mutex> guard(mutex_);
    markWoken(record);
}

void ProcessorLock::wakeWatchers()
{
    generation_.fetch_add(1);
    if (everythingWatchers_.load() == 0)
        return;
    std::lock_guard<std::mutex> guard(mutex_);
    for (WaitRecord *r = records_; r != nullptr; r = r->next_)
        if (r->watch_ != WaitRecord::Watch::Keys)
            markWoken(*r);
}

void ProcessorLock::notifyAll()
{
    generation_.fetch_add(1);
    std::lock_guard<std::mutex> guard(mutex_);
    for (WaitRecord *r = records_; r != nullptr; r = r->next_)
        markWoken(*r);
}

void ProcessorLock::setPacerRecord(WaitRecord *record)
{
    std::lock_guard<std::mutex> guard(mutex_);
    pacer_ = record;
}

void ProcessorLock::wakePacer()
{
    std::lock_guard<std::mutex> guard(mutex_);
    if (pacer_ != nullptr)
        markWoken(*pacer_);
}

void ProcessorLock::waitForChange(std::chrono::steady_clock::duration wallTimeout)
{
    WaitRecord record;
    enlist(record);
    waitForWake(record, wallTimeout);
    withdraw(record);
}

void ProcessorLock::notifySettled()
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (WaitRecord *r = records_; r != nullptr; r = r->next_)
        if (r->watch_ == WaitRecord::Watch::Settling)
            markWoken(*r);
}

void ProcessorLock::waitForSettled(std::chrono::steady_clock::duration wallTimeout)
{
    WaitRecord record(WaitRecord::Watch::Settling);
    enlist(record);
    waitForWake(record, wallTimeout);
    withdraw(record);
}

unsigned ProcessorLock::releaseAll()
{
    if (!heldByCurrentThread() || depth_ == 0)
        return 0;
    const unsigned depth = depth_;
    release();
    return depth;
}

void ProcessorLock::reacquire(unsigned depth)
{
    if (depth == 0)
        return;
    acquire();
    depth_ = depth;
}

} // namespace koru::machine
