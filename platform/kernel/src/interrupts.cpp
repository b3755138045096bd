// Interrupt objects: connection to a vector (shared or not, level or latched), the service
// path at device level, and KeSynchronizeExecution.
#include "interleaving_points.h"
#include "kernel_state.h"
#include "lock_order.h"
#include "routine_frames.h"

using namespace koru::kernel;

namespace {

// A service or synchronize routine must give back every spin lock it took.
void requireLocksGiven(std::size_t before, const char *routine)
{
    KernelState &s = ks();
    if (s.heldSpinLocks.size() > before)
        violation(stop::SpinLockAlreadyOwned, reinterpret_cast<ULONG_PTR>(s.heldSpinLocks.back()),
                  std::string(routine) + " returned holding spin lock " + hex(s.heldSpinLocks.back()));
}

// Runs the service routine as the processor delivers the interrupt (already at Irql).
bool service(PKINTERRUPT interrupt)
{
    const KIRQL deviceLevel = KeGetCurrentIrql();
    const KIRQL runLevel = interrupt->SynchronizeIrql > deviceLevel ? interrupt->SynchronizeIrql : deviceLevel;
    cpu().raiseIrql(runLevel);
    BOOLEAN claimed;
    {
        // The service holds locks of its own, not those of the code it interrupted.
        RoutineScope frame({RoutineKind::Interrupt, nullptr, 0, nullptr, false, 0});
        takeInterruptLock(interrupt, "interrupt service");
        if (tracing())
            traceLine("interrupt on vector " + std::to_string(interrupt->Vector) + " at IRQL " +
                      std::to_string(KeGetCurrentIrql()));
        const std::size_t locksBefore = ks().heldSpinLocks.size();
        {
            DriverScope scope(interrupt->Driver);
            claimed = interrupt->ServiceRoutine(interrupt, interrupt->ServiceContext);
        }
        requireLocksGiven(locksBefore, "interrupt service routine");
        dropInterruptLock(interrupt, "interrupt service");
    }
    if (KeGetCurrentIrql() != runLevel)
        violation(stop::IrqlNotLessOrEqual, KeGetCurrentIrql(),
                  "interrupt service routine of vector " + std::to_string(interrupt->Vector) +
                      " changed the IRQL");
    // Back to the device level without delivering anything: the processor does that.
    cpu().restoreIrql(deviceLevel);
    return claimed != FALSE;
}

PKINTERRUPT requireInterrupt(PKINTERRUPT interrupt, const char *call)
{
    if (interrupt == nullptr)
        badArgument(call, "null interrupt object");
    if (ks().interrupts.count(interrupt) == 0)
        badArgument(call, hex(interrupt) + " is not a connected interrupt object");
    return interrupt;
}

} // namespace

extern "C" NTSTATUS IoConnectInterrupt(PKINTERRUPT *InterruptObject, PKSERVICE_ROUTINE ServiceRoutine,
                                       PVOID ServiceContext, PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql,
                                       KIRQL SynchronizeIrql, KINTERRUPT_MODE InterruptMode,
                                       BOOLEAN ShareVector, KAFFINITY ProcessorEnableMask,
                                       BOOLEAN FloatingSave)
{
    UNREFERENCED_PARAMETER(FloatingSave);
    if (InterruptObject == nullptr)
        badArgument("IoConnectInterrupt", "null InterruptObject");
    if (ServiceRoutine == nullptr)
        badArgument("IoConnectInterrupt", "null service routine");
    requireIrqlAtMost("IoConnectInterrupt", PASSIVE_LEVEL);
    *InterruptObject = nullptr;
    if (Irql <= DISPATCH_LEVEL || Irql > HIGH_LEVEL || SynchronizeIrql < Irql || SynchronizeIrql > HIGH_LEVEL ||
        (InterruptMode != LevelSensitive && InterruptMode != Latched) || (ProcessorEnableMask & 1) == 0)
        return STATUS_INVALID_PARAMETER;
    if (injectedFault(FaultyCall::ConnectInterrupt, __builtin_return_address(0)))
        return STATUS_INSUFFICIENT_RESOURCES;
    KernelState &s = ks();
    for (PKINTERRUPT other : s.interrupts) {
        if (other->Vector != Vector)
            continue;
        if (!ShareVector || !other->ShareVector || other->Irql != Irql || other->Mode != InterruptMode)
            return STATUS_INVALID_PARAMETER;
    }
    auto *interrupt = new _KINTERRUPT();
    interrupt->Vector = Vector;
    interrupt->Irql = Irql;
    interrupt->SynchronizeIrql = SynchronizeIrql;
    interrupt->Mode = InterruptMode;
    interrupt->ShareVector = ShareVector;
    interrupt->ServiceRoutine = ServiceRoutine;
    interrupt->ServiceContext = ServiceContext;
    interrupt->OwnLock = 0;
    interrupt->Lock = SpinLock != nullptr ? SpinLock : &interrupt->OwnLock;
    interrupt->Driver = s.currentDriver;
    koru::machine::Processor::Connection connection;
    connection.vector = Vector;
    connection.irql = Irql;
    connection.latched = InterruptMode == Latched;
    connection.service = [interrupt] { return service(interrupt); };
    interrupt->Connection = cpu().connect(std::move(connection));
    s.interrupts.insert(interrupt);
    *InterruptObject = interrupt;
    // A line already asserted is serviced at once.
    cpu().checkInterrupts();
    return STATUS_SUCCESS;
}

extern "C" VOID IoDisconnectInterrupt(PKINTERRUPT InterruptObject)
{
    requireInterrupt(InterruptObject, "IoDisconnectInterrupt");
    requireIrqlAtMost("IoDisconnectInterrupt", PASSIVE_LEVEL);
    cpu().disconnect(InterruptObject->Connection);
    ks().interrupts.erase(InterruptObject);
    forgetLock(&InterruptObject->OwnLock);
    delete InterruptObject;
}

extern "C" BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                                          PVOID SynchronizeContext)
{
    requireInterrupt(Interrupt, "KeSynchronizeExecution");
    if (SynchronizeRoutine == nullptr)
        badArgument("KeSynchronizeExecution", "null synchronize routine");
    requireIrqlAtMost("KeSynchronizeExecution", Interrupt->SynchronizeIrql);
    const KIRQL old = cpu().raiseIrql(Interrupt->SynchronizeIrql);
    takeInterruptLock(Interrupt, "KeSynchronizeExecution");
    const std::size_t locksBefore = ks().heldSpinLocks.size();
    const BOOLEAN result = SynchronizeRoutine(SynchronizeContext);
    requireLocksGiven(locksBefore, "synchronize routine of KeSynchronizeExecution");
    dropInterruptLock(Interrupt, "KeSynchronizeExecution");
    if (KeGetCurrentIrql() != Interrupt->SynchronizeIrql)
        violation(stop::IrqlNotLessOrEqual, KeGetCurrentIrql(),
                  "synchronize routine changed the IRQL inside KeSynchronizeExecution");
    cpu().lowerIrql(old);
    preemptionPoint(PreemptionPoint::IrqlDrop);
    return result;
}

extern "C" KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT Interrupt)
{
    requireInterrupt(Interrupt, "KeAcquireInterruptSpinLock");
    requireIrqlAtMost("KeAcquireInterruptSpinLock", Interrupt->SynchronizeIrql);
    const KIRQL old = cpu().raiseIrql(Interrupt->SynchronizeIrql);
    takeInterruptLock(Interrupt, "KeAcquireInterruptSpinLock");
    return old;
}

extern "C" VOID KeReleaseInterruptSpinLock(PKINTERRUPT Interrupt, KIRQL OldIrql)
{
    requireInterrupt(Interrupt, "KeReleaseInterruptSpinLock");
    checkReleaseLevel(Interrupt->Lock, OldIrql, "KeReleaseInterruptSpinLock");
    dropInterruptLock(Interrupt, "KeReleaseInterruptSpinLock");
    cpu().lowerIrql(OldIrql);
    preemptionPoint(PreemptionPoint::LockRelease);
}
