// DPCs and timers. A DPC runs at DISPATCH_LEVEL as soon as the IRQL drops below it; a timer
// expires on the first clock tick (15.625 ms) at or after its due time, signals and queues its
// DPC, as on Windows.
#include "interleaving_points.h"
#include "kernel_state.h"
#include "lock_order.h"
#include "routine_frames.h"

#include <algorithm>
#include <vector>

using namespace koru::kernel;

namespace {

// Marks a DPC as queued (the documented meaning of a non-null DpcData).
PVOID const QueuedMark = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(1));

void runDpc(PKDPC dpc)
{
    KernelState &s = ks();
    dpc->DpcData = nullptr;
    PDRIVER_OBJECT owner = nullptr;
    if (auto it = s.dpcs.find(dpc); it != s.dpcs.end())
        owner = it->second;
    const std::size_t locksBefore = s.heldSpinLocks.size();
    // The other processor may take one of the DPCs still queued meanwhile.
    preemptionPoint(koru::kernel::PreemptionPoint::Between);
    if (tracing())
        traceLine("DPC " + std::to_string(s.dpcOrdinals[dpc]) + " runs");
    {
        DriverScope scope(owner);
        RoutineScope frame({RoutineKind::Dpc, nullptr, 0, nullptr, false, 0});
        dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
    }
    if (s.heldSpinLocks.size() != locksBefore)
        violation(stop::SpinLockAlreadyOwned, reinterpret_cast<ULONG_PTR>(s.heldSpinLocks.back()),
                  "DPC routine of " + hex(dpc) + " returned holding spin lock " + hex(s.heldSpinLocks.back()));
}

void clockTick(koru::machine::Ticks tick);

// The clock tick a due time expires on: the first tick at or after it, as the clock interrupt
// looks at the timers only then. A due time already reached expires at once.
koru::machine::Ticks expiryOf(koru::machine::Ticks due)
{
    const koru::machine::Ticks now = ks().machine.now();
    if (due <= now)
        return now;
    return (due / ClockTickPeriod + (due % ClockTickPeriod != 0 ? 1 : 0)) * ClockTickPeriod;
}

void armTimer(PKTIMER timer, koru::machine::Ticks due, PDRIVER_OBJECT driver)
{
    KernelState &s = ks();
    TimerRecord record;
    record.driver = driver;
    record.due = due;
    record.expiry = expiryOf(due);
    record.order = s.nextTimerOrder++;
    auto tick = s.clockTicks.find(record.expiry);
    if (tick == s.clockTicks.end()) {
        const koru::machine::Ticks at = record.expiry;
        tick = s.clockTicks.emplace(at, s.machine.events().scheduleAt(at, [at] { clockTick(at); })).first;
    }
    record.event = tick->second;
    timer->Header.SignalState = 0;
    timer->Header.Inserted = 1;
    timer->DueTime.QuadPart = static_cast<ULONGLONG>(due);
    s.timers[timer] = record;
}

// Takes a timer out of the set ones; a tick left without timers is not kept.
void disarmTimer(std::map<PKTIMER, TimerRecord>::iterator it)
{
    KernelState &s = ks();
    const koru::machine::Ticks expiry = it->second.expiry;
    it->first->Header.Inserted = 0;
    s.timers.erase(it);
    for (const auto &[timer, record] : s.timers)
        if (record.expiry == expiry)
            return;
    if (auto tick = s.clockTicks.find(expiry); tick != s.clockTicks.end()) {
        s.machine.events().cancel(tick->second);
        s.clockTicks.erase(tick);
    }
}

void expireTimer(PKTIMER timer)
{
    KernelState &s = ks();
    auto it = s.timers.find(timer);
    if (it == s.timers.end())
        return;
    if (tracing())
        traceLine(timer->Dpc != nullptr && s.dpcOrdinals.count(timer->Dpc) != 0
                      ? "timer expires, queues DPC " + std::to_string(s.dpcOrdinals[timer->Dpc])
                      : "timer expires");
    const PDRIVER_OBJECT driver = it->second.driver;
    disarmTimer(it);
    timer->Header.SignalState = 1;
    if (timer->Period > 0) {
        armTimer(timer, s.machine.now() + static_cast<koru::machine::Ticks>(timer->Period) * 10000, driver);
        timer->Header.SignalState = 1;
    }
    if (timer->Dpc != nullptr) {
        const LONGLONG now = systemTimeNow();
        KeInsertQueueDpc(timer->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now & 0xFFFFFFFF)),
                         reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(now >> 32)));
    }
    wakeWaiters(timer);
}

// The clock interrupt of one tick: every timer due by now expires, in order of due time (and of
// setting, for equal ones), at dispatch level; their DPCs run once all of them have expired.
void clockTick(koru::machine::Ticks tick)
{
    KernelState &s = ks();
    s.clockTicks.erase(tick);
    std::vector<std::pair<std::pair<koru::machine::Ticks, std::uint64_t>, PKTIMER>> due;
    for (const auto &[timer, record] : s.timers)
        if (record.expiry == tick)
            due.push_back({{record.due, record.order}, timer});
    std::sort(due.begin(), due.end());
    const KIRQL before = KeGetCurrentIrql();
    if (before < DISPATCH_LEVEL)
        cpu().raiseIrql(DISPATCH_LEVEL);
    for (const auto &entry : due)
        expireTimer(entry.second);
    // The clock interrupt may come on another processor, which then runs these DPCs there.
    preemptionPoint(koru::kernel::PreemptionPoint::Between);
    if (before < DISPATCH_LEVEL)
        cpu().lowerIrql(before);
}

void requireTimer(PKTIMER timer, const char *call)
{
    if (timer == nullptr)
        badArgument(call, "null timer");
    if (timer->Header.Type != TimerNotificationObject && timer->Header.Type != TimerSynchronizationObject)
        badArgument(call, "timer " + hex(timer) + " is not initialised");
}

} // namespace

extern "C" VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    if (Dpc == nullptr)
        badArgument("KeInitializeDpc", "null DPC");
    if (DeferredRoutine == nullptr)
        badArgument("KeInitializeDpc", "null deferred routine");
    KernelState &s = ks();
    if (Dpc->DpcData != nullptr && cpu().isDpcQueued(Dpc))
        badArgument("KeInitializeDpc", "DPC " + hex(Dpc) + " is queued");
    Dpc->Type = DpcObject;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
    s.dpcs[Dpc] = s.currentDriver;
    if (s.dpcOrdinals.count(Dpc) == 0)
        s.dpcOrdinals[Dpc] = s.nextDpcOrdinal++;
}

extern "C" BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    if (Dpc == nullptr)
        badArgument("KeInsertQueueDpc", "null DPC");
    if (Dpc->Type != DpcObject || Dpc->DeferredRoutine == nullptr)
        badArgument("KeInsertQueueDpc", "DPC " + hex(Dpc) + " is not initialised");
    if (Dpc->DpcData != nullptr)
        return FALSE;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    Dpc->DpcData = QueuedMark;
    cpu().queueDpc(Dpc, [Dpc] { runDpc(Dpc); }, Dpc->Importance == HighImportance);
    // Below dispatch level the DPC interrupt is taken at once.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        cpu().checkInterrupts();
    return TRUE;
}

extern "C" BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    if (Dpc == nullptr)
        badArgument("KeRemoveQueueDpc", "null DPC");
    if (Dpc->DpcData == nullptr)
        return FALSE;
    cpu().removeDpc(Dpc);
    Dpc->DpcData = nullptr;
    return TRUE;
}

extern "C" VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance)
{
    if (Dpc == nullptr)
        badArgument("KeSetImportanceDpc", "null DPC");
    Dpc->Importance = static_cast<UCHAR>(Importance);
}

extern "C" VOID KeFlushQueuedDpcs(VOID)
{
    requireIrqlAtMost("KeFlushQueuedDpcs", PASSIVE_LEVEL);
    // DPCs that have begun on the other processor end first, as the call waits for them.
    finishAllBegunDpcs();
    cpu().runPendingDpcs();
}

extern "C" VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    if (Timer == nullptr)
        badArgument("KeInitializeTimerEx", "null timer");
    KernelState &s = ks();
    if (s.timers.count(Timer) != 0)
        badArgument("KeInitializeTimerEx", "timer " + hex(Timer) + " is set");
    Timer->Header.Type = Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.SignalState = 0;
    Timer->Header.Inserted = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    InitializeListHead(&Timer->TimerListEntry);
    Timer->DueTime.QuadPart = 0;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
}

extern "C" VOID KeInitializeTimer(PKTIMER Timer)
{
    KeInitializeTimerEx(Timer, NotificationTimer);
}

extern "C" BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    requireTimer(Timer, "KeSetTimerEx");
    requireIrqlAtMost("KeSetTimer", DISPATCH_LEVEL);
    if (Period < 0)
        badArgument("KeSetTimerEx", "negative period");
    if (Dpc != nullptr && (Dpc->Type != DpcObject || Dpc->DeferredRoutine == nullptr))
        badArgument("KeSetTimer", "DPC " + hex(Dpc) + " is not initialised");
    const BOOLEAN wasSet = KeCancelTimer(Timer);
    Timer->Period = Period;
    Timer->Dpc = Dpc;
    armTimer(Timer, dueTimeToTicks(DueTime.QuadPart), ks().currentDriver);
    return wasSet;
}

extern "C" BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

extern "C" BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    requireTimer(Timer, "KeCancelTimer");
    KernelState &s = ks();
    auto it = s.timers.find(Timer);
    if (it == s.timers.end())
        return FALSE;
    disarmTimer(it);
    return TRUE;
}

extern "C" BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    requireTimer(Timer, "KeReadStateTimer");
    return Timer->Header.SignalState != 0;
}

namespace koru::kernel {

void runDpcRoutine(PKDPC dpc)
{
    runDpc(dpc);
}

void checkNoQueuedObjectsIn(const void *base, std::size_t size, const char *what)
{
    KernelState &s = ks();
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    const auto end = begin + size;
    for (const auto &[dpc, owner] : s.dpcs) {
        const auto at = reinterpret_cast<std::uintptr_t>(dpc);
        if (at >= begin && at < end && dpc->DpcData != nullptr)
            violation(stop::VerifierViolation, FreedWithQueuedDpc,
                      std::string(what) + " " + hex(base) + " frees memory holding DPC " + hex(dpc) +
                          " while it is queued",
                      reinterpret_cast<ULONG_PTR>(dpc), begin, size);
    }
    if (PKDPC running = nullptr; isBegunDpcIn(begin, end, &running))
        violation(stop::VerifierViolation, FreedWithQueuedDpc,
                  std::string(what) + " " + hex(base) + " frees memory holding DPC " + hex(running) +
                      " while it runs on the other processor (KeFlushQueuedDpcs waits for it)",
                  reinterpret_cast<ULONG_PTR>(running), begin, size);
    for (const auto &[timer, record] : s.timers) {
        const auto at = reinterpret_cast<std::uintptr_t>(timer);
        if (at >= begin && at < end)
            violation(stop::VerifierViolation, FreedWithSetTimer,
                      std::string(what) + " " + hex(base) + " frees memory holding timer " + hex(timer) +
                          " while it is set",
                      reinterpret_cast<ULONG_PTR>(timer), begin, size);
    }
    // Forget the locks, remove locks and DPCs that lived there.
    forgetLocksIn(base, size);
    for (auto it = s.removeLocks.begin(); it != s.removeLocks.end();) {
        const auto at = reinterpret_cast<std::uintptr_t>(it->first);
        it = at >= begin && at < end ? s.removeLocks.erase(it) : std::next(it);
    }
    for (auto it = s.dpcs.begin(); it != s.dpcs.end();) {
        const auto at = reinterpret_cast<std::uintptr_t>(it->first);
        if (at >= begin && at < end) {
            s.dpcOrdinals.erase(it->first);
            it = s.dpcs.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace koru::kernel
