// Dispatcher objects (events, semaphores, mutexes, timers as objects) and the waits on them;
// fast mutexes; delays, stalls and the system time.
#include "kernel_state.h"
#include "lock_order.h"
#include "routine_frames.h"

using namespace koru::kernel;

namespace {

// The simulated thread: one per host thread.
thread_local char g_threadTag;

// A set or release with Wait TRUE returns at DISPATCH_LEVEL; the wait that must follow
// drops back to the level the call was made at (kept here until then).
thread_local bool g_waitFollows = false;
// Kernel mutexes this thread owns: each keeps normal kernel APCs off while it is owned.
thread_local int g_ownedMutexes = 0;
thread_local KIRQL g_irqlBeforeSignal = PASSIVE_LEVEL;

PKTHREAD currentThread()
{
    return reinterpret_cast<PKTHREAD>(&g_threadTag);
}

PDISPATCHER_HEADER header(PVOID object, const char *call)
{
    if (object == nullptr)
        badArgument(call, "null object");
    auto *h = static_cast<PDISPATCHER_HEADER>(object);
    // Zeroed memory reads as a notification event's type; KeInitializeEvent also sets the size.
    if (h->Type == EventNotificationObject && h->Size == 0)
        badArgument(call, "object " + hex(object) + " is not an initialised dispatcher object");
    switch (h->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case SemaphoreObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return h;
    default:
        badArgument(call, "object " + hex(object) + " is not an initialised dispatcher object");
    }
}

bool signaled(PDISPATCHER_HEADER h)
{
    if (h->Type == MutantObject) {
        auto *mutex = reinterpret_cast<PKMUTEX>(h);
        return h->SignalState > 0 || mutex->OwnerThread == currentThread();
    }
    return h->SignalState > 0;
}

// Consumes what a satisfied wait takes from the object.
void satisfy(PDISPATCHER_HEADER h)
{
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        break;
    case SemaphoreObject:
        --h->SignalState;
        break;
    case MutantObject: {
        auto *mutex = reinterpret_cast<PKMUTEX>(h);
        if (h->SignalState == 1)
            ++g_ownedMutexes; // taken, not taken again by its owner
        --h->SignalState;
        mutex->OwnerThread = currentThread();
        lockTaken(mutex, LockKind::KernelMutex, PASSIVE_LEVEL, "KeWaitForSingleObject");
        break;
    }
    default:
        break;
    }
}

const char *kindName(PDISPATCHER_HEADER h)
{
    switch (h->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
        return "event";
    case MutantObject:
        return "mutex";
    case SemaphoreObject:
        return "semaphore";
    default:
        return "timer";
    }
}

// The checks every blocking call makes before it may wait.
void checkMayWait(const char *call, bool zeroTimeout)
{
    KernelState &s = ks();
    if (!s.heldSpinLocks.empty())
        violation(stop::VerifierViolation, WaitHoldingSpinLock,
                  std::string(call) + " waits while spin lock " + hex(s.heldSpinLocks.back()) + " is held",
                  reinterpret_cast<ULONG_PTR>(s.heldSpinLocks.back()));
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !zeroTimeout))
        violation(stop::VerifierViolation, WaitAtDispatch,
                  std::string(call) + " waits at IRQL " + std::to_string(irql) +
                      "; waiting is allowed only below DISPATCH_LEVEL (or with a zero time-out at it)",
                  irql);
}

// KeSetEvent, KeReleaseMutex and KeReleaseSemaphore: with Wait TRUE the caller (at
// APC_LEVEL or below) gets back control at DISPATCH_LEVEL and must call a KeWaitXxx routine
// next, which restores the IRQL the call began at.
void signalled(const char *call, BOOLEAN wait)
{
    if (!wait)
        return;
    requireIrqlAtMost(call, APC_LEVEL);
    g_irqlBeforeSignal = cpu().raiseIrql(DISPATCH_LEVEL);
    g_waitFollows = true;
}

NTSTATUS waitFor(ULONG count, PDISPATCHER_HEADER *objects, WAIT_TYPE type, PLARGE_INTEGER timeout,
                 const char *call)
{
    if (g_waitFollows) {
        g_waitFollows = false;
        cpu().lowerIrql(g_irqlBeforeSignal);
    }
    const bool zero = timeout != nullptr && timeout->QuadPart == 0;
    checkMayWait(call, zero);
    // Waiting for a mutex takes it: its place in the lock order is checked before the wait (a
    // look with a zero time-out never waits, so it cannot deadlock).
    for (ULONG i = 0; i < count && !zero; ++i)
        if (objects[i]->Type == MutantObject && reinterpret_cast<PKMUTEX>(objects[i])->OwnerThread != currentThread())
            checkLockOrder(objects[i], LockKind::KernelMutex, call);
    auto ready = [&]() -> int {
        if (type == WaitAny) {
            for (ULONG i = 0; i < count; ++i)
                if (signaled(objects[i]))
                    return static_cast<int>(i);
            return -1;
        }
        for (ULONG i = 0; i < count; ++i)
            if (!signaled(objects[i]))
                return -1;
        return 0;
    };
    int index = ready();
    if (index < 0 && !zero) {
        std::optional<koru::machine::Ticks> deadline;
        if (timeout != nullptr)
            deadline = dueTimeToTicks(timeout->QuadPart);
        std::string what = std::string(call) + " on " + kindName(objects[0]) + " " + hex(objects[0]);
        if (count > 1)
            what += " and " + std::to_string(count - 1) + " more";
        // Only a change of one of the objects can end the wait: it wakes that object's waits.
        ks().machine.waitUntil([&] { return ready() >= 0; }, deadline, what,
                               koru::machine::WaitKeys(reinterpret_cast<const void *const *>(objects), count));
        index = ready();
    }
    if (index < 0)
        return STATUS_TIMEOUT;
    if (type == WaitAny) {
        satisfy(objects[index]);
        return STATUS_WAIT_0 + index;
    }
    for (ULONG i = 0; i < count; ++i)
        satisfy(objects[i]);
    return STATUS_WAIT_0;
}

} // namespace

int koru::kernel::ownedKernelMutexes()
{
    return g_ownedMutexes;
}

extern "C" PKTHREAD KeGetCurrentThread(VOID)
{
    return currentThread();
}

extern "C" VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    if (Event == nullptr)
        badArgument("KeInitializeEvent", "null event");
    if (Type != NotificationEvent && Type != SynchronizationEvent)
        badArgument("KeInitializeEvent", "unknown event type " + std::to_string(Type));
    Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

extern "C" LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Increment);
    PDISPATCHER_HEADER h = header(Event, "KeSetEvent");
    requireIrqlAtMost("KeSetEvent", DISPATCH_LEVEL);
    const LONG previous = h->SignalState;
    h->SignalState = 1;
    wakeWaiters(h);
    signalled("KeSetEvent", Wait);
    return previous;
}

extern "C" LONG KeResetEvent(PRKEVENT Event)
{
    PDISPATCHER_HEADER h = header(Event, "KeResetEvent");
    requireIrqlAtMost("KeResetEvent", DISPATCH_LEVEL);
    const LONG previous = h->SignalState;
    h->SignalState = 0;
    return previous;
}

extern "C" VOID KeClearEvent(PRKEVENT Event)
{
    header(Event, "KeClearEvent")->SignalState = 0;
}

extern "C" LONG KeReadStateEvent(PRKEVENT Event)
{
    return header(Event, "KeReadStateEvent")->SignalState;
}

extern "C" VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    if (Semaphore == nullptr)
        badArgument("KeInitializeSemaphore", "null semaphore");
    if (Count < 0 || Limit <= 0 || Count > Limit)
        badArgument("KeInitializeSemaphore",
                    "count " + std::to_string(Count) + " and limit " + std::to_string(Limit) + " do not fit");
    Semaphore->Header.Type = SemaphoreObject;
    Semaphore->Header.SignalState = Count;
    InitializeListHead(&Semaphore->Header.WaitListHead);
    Semaphore->Limit = Limit;
}

extern "C" LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    UNREFERENCED_PARAMETER(Increment);
    PDISPATCHER_HEADER h = header(Semaphore, "KeReleaseSemaphore");
    requireIrqlAtMost("KeReleaseSemaphore", DISPATCH_LEVEL);
    const LONG previous = h->SignalState;
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment)
        violation(stop::VerifierViolation, MutexMisuse,
                  "KeReleaseSemaphore: releasing " + std::to_string(Adjustment) + " exceeds the limit " +
                      std::to_string(Semaphore->Limit) + " of semaphore " + hex(Semaphore));
    h->SignalState += Adjustment;
    wakeWaiters(h);
    signalled("KeReleaseSemaphore", Wait);
    return previous;
}

extern "C" LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    return header(Semaphore, "KeReadStateSemaphore")->SignalState;
}

extern "C" VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    UNREFERENCED_PARAMETER(Level);
    if (Mutex == nullptr)
        badArgument("KeInitializeMutex", "null mutex");
    forgetLock(Mutex);
    Mutex->Header.Type = MutantObject;
    Mutex->Header.SignalState = 1;
    InitializeListHead(&Mutex->Header.WaitListHead);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
}

extern "C" LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    PDISPATCHER_HEADER h = header(Mutex, "KeReleaseMutex");
    if (Mutex->OwnerThread != currentThread() || h->SignalState > 0)
        violation(stop::VerifierViolation, MutexMisuse,
                  "KeReleaseMutex: mutex " + hex(Mutex) + " is not owned by the releasing thread");
    const LONG previous = h->SignalState;
    lockReleased(Mutex);
    if (++h->SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        --g_ownedMutexes;
    }
    wakeWaiters(h);
    signalled("KeReleaseMutex", Wait);
    return previous;
}

extern "C" LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    return header(Mutex, "KeReadStateMutex")->SignalState;
}

extern "C" NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                          BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    PDISPATCHER_HEADER h = header(Object, "KeWaitForSingleObject");
    return waitFor(1, &h, WaitAny, Timeout, "KeWaitForSingleObject");
}

extern "C" NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                             KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                             BOOLEAN Alertable, PLARGE_INTEGER Timeout, PVOID WaitBlockArray)
{
    UNREFERENCED_PARAMETER(WaitReason);
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    if (Count == 0 || Object == nullptr)
        badArgument("KeWaitForMultipleObjects", "no objects to wait on");
    if (Count > 64)
        badArgument("KeWaitForMultipleObjects", std::to_string(Count) + " objects exceed the limit of 64");
    // The thread's own wait blocks serve three objects; more need the caller's array.
    if (Count > 3 && WaitBlockArray == nullptr)
        badArgument("KeWaitForMultipleObjects",
                    std::to_string(Count) + " objects need a WaitBlockArray (the thread has wait blocks for 3)");
    PDISPATCHER_HEADER headers[64];
    for (ULONG i = 0; i < Count; ++i)
        headers[i] = header(Object[i], "KeWaitForMultipleObjects");
    return waitFor(Count, headers, WaitType, Timeout, "KeWaitForMultipleObjects");
}

extern "C" NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    UNREFERENCED_PARAMETER(WaitMode);
    UNREFERENCED_PARAMETER(Alertable);
    if (Interval == nullptr)
        badArgument("KeDelayExecutionThread", "null interval");
    checkMayWait("KeDelayExecutionThread", false);
    if (KeGetCurrentIrql() > APC_LEVEL)
        violation(stop::VerifierViolation, WaitAtDispatch, "KeDelayExecutionThread called at DISPATCH_LEVEL");
    const koru::machine::Ticks deadline = dueTimeToTicks(Interval->QuadPart);
    ks().machine.waitUntil([] { return false; }, deadline, "KeDelayExecutionThread", koru::machine::WaitKeys{});
    return STATUS_SUCCESS;
}

extern "C" VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    ks().machine.stall(static_cast<koru::machine::Ticks>(MicroSeconds) * 10);
}

extern "C" VOID ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    if (FastMutex == nullptr)
        badArgument("ExInitializeFastMutex", "null fast mutex");
    requireIrqlAtMost("ExInitializeFastMutex", DISPATCH_LEVEL);
    forgetLock(FastMutex);
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
    FastMutex->OldIrql = 0;
}

namespace {

// `tried`: ExTryToAcquireFastMutex, which never waits and so cannot deadlock.
void acquireFast(PFAST_MUTEX m, const char *call, bool raise, bool tried = false)
{
    if (m == nullptr)
        badArgument(call, "null fast mutex");
    requireIrqlAtMost(call, APC_LEVEL);
    if ((m->Count != 0 && m->Count != 1) || m->Event.Header.Size == 0)
        badArgument(call, "fast mutex " + hex(m) + " is not initialised");
    if (m->Count == 0 && m->Owner == currentThread())
        violation(stop::VerifierViolation, MutexMisuse,
                  std::string(call) + ": fast mutex " + hex(m) +
                      " is already held by this thread (fast mutexes are not recursive)");
    if (!tried)
        checkLockOrder(m, LockKind::FastMutex, call);
    if (m->Count == 0) {
        checkMayWait(call, false);
        ++m->Contention;
        ks().machine.waitUntil([m] { return m->Count == 1; }, std::nullopt,
                               std::string(call) + " on fast mutex " + hex(m), {m});
    }
    m->Count = 0;
    m->Owner = currentThread();
    m->OldIrql = raise ? cpu().raiseIrql(APC_LEVEL) : KeGetCurrentIrql();
    lockTaken(m, LockKind::FastMutex, raise ? APC_LEVEL : PASSIVE_LEVEL, call);
}

void releaseFast(PFAST_MUTEX m, const char *call, bool lower)
{
    if (m == nullptr)
        badArgument(call, "null fast mutex");
    if (m->Count != 0 || m->Owner != currentThread())
        violation(stop::VerifierViolation, MutexMisuse,
                  std::string(call) + ": fast mutex " + hex(m) + " is not held by this thread");
    // ExAcquireFastMutex raised to APC_LEVEL; the release is made there.
    if (lower && KeGetCurrentIrql() != APC_LEVEL)
        violation(KeGetCurrentIrql() > APC_LEVEL ? stop::IrqlNotLessOrEqual : stop::IrqlNotGreaterOrEqual,
                  KeGetCurrentIrql(),
                  std::string(call) + " called at IRQL " + std::to_string(KeGetCurrentIrql()) +
                      "; a fast mutex is released at APC_LEVEL",
                  APC_LEVEL);
    if (lower)
        checkReleaseLevel(m, static_cast<KIRQL>(m->OldIrql), call);
    lockReleased(m);
    m->Count = 1;
    m->Owner = nullptr;
    wakeWaiters(m);
    if (lower)
        cpu().lowerIrql(static_cast<KIRQL>(m->OldIrql));
}

} // namespace

extern "C" VOID ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    acquireFast(FastMutex, "ExAcquireFastMutex", true);
}

extern "C" VOID ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    releaseFast(FastMutex, "ExReleaseFastMutex", true);
}

extern "C" BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    if (FastMutex == nullptr)
        badArgument("ExTryToAcquireFastMutex", "null fast mutex");
    requireIrqlAtMost("ExTryToAcquireFastMutex", APC_LEVEL);
    if (FastMutex->Event.Header.Size == 0)
        badArgument("ExTryToAcquireFastMutex", "fast mutex " + hex(FastMutex) + " is not initialised");
    if (FastMutex->Count != 1)
        return FALSE;
    acquireFast(FastMutex, "ExTryToAcquireFastMutex", true, true);
    return TRUE;
}

extern "C" VOID ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex)
{
    acquireFast(FastMutex, "ExAcquireFastMutexUnsafe", false);
}

extern "C" VOID ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex)
{
    releaseFast(FastMutex, "ExReleaseFastMutexUnsafe", false);
}

extern "C" VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    if (CurrentTime == nullptr)
        badArgument("KeQuerySystemTime", "null CurrentTime");
    CurrentTime->QuadPart = systemTimeNow();
}

extern "C" ULONGLONG KeQueryInterruptTime(VOID)
{
    return static_cast<ULONGLONG>(ks().machine.now());
}

// The clock interrupt ticks every 15.625 ms.
static constexpr ULONG TimeIncrement = static_cast<ULONG>(ClockTickPeriod);

extern "C" VOID KeQueryTickCount(PLARGE_INTEGER TickCount)
{
    if (TickCount == nullptr)
        badArgument("KeQueryTickCount", "null TickCount");
    TickCount->QuadPart = ks().machine.now() / TimeIncrement;
}

extern "C" ULONG KeQueryTimeIncrement(VOID)
{
    return TimeIncrement;
}

extern "C" LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency != nullptr)
        PerformanceFrequency->QuadPart = koru::hw::TicksPerSecond;
    LARGE_INTEGER counter;
    counter.QuadPart = ks().machine.now();
    return counter;
}

extern "C" VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime)
{
    if (SystemTime == nullptr || LocalTime == nullptr)
        badArgument("ExSystemTimeToLocalTime", "null time");
    // The machine's time zone is UTC.
    LocalTime->QuadPart = SystemTime->QuadPart;
}
