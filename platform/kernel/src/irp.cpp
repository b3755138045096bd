// I/O request packets: allocation, passing down, completion with completion routines, cancel,
// and the requests the I/O manager builds for a caller.
#include "kernel_state.h"
#include "routine_frames.h"

#include <cstdlib>
#include <cstring>

using namespace koru::kernel;

namespace {

// A freed request's memory is kept this many frees long, so that a driver that completes or
// frees it again is stopped with a clear report rather than touching freed memory.
constexpr std::size_t FinishedKept = 64;

// The record of a request, finished or not.
IrpRecord *findAnyIrp(PIRP irp)
{
    auto it = ks().irps.find(irp);
    return it == ks().irps.end() ? nullptr : &it->second;
}

IrpRecord *findIrp(PIRP irp)
{
    auto it = ks().irps.find(irp);
    return it == ks().irps.end() || it->second.finished ? nullptr : &it->second;
}

IrpRecord &liveIrp(PIRP irp, const char *call)
{
    if (irp == nullptr)
        badArgument(call, "null IRP");
    auto it = ks().irps.find(irp);
    if (it != ks().irps.end() && it->second.finished)
        violation(stop::MultipleIrpCompleteRequests, reinterpret_cast<ULONG_PTR>(irp),
                  std::string(call) + ": request " + hex(irp) + " was already completed twice or freed " +
                      "(it is finished; this call came after its completion)");
    IrpRecord *record = findIrp(irp);
    if (record == nullptr)
        violation(stop::MultipleIrpCompleteRequests, reinterpret_cast<ULONG_PTR>(irp),
                  std::string(call) + ": " + hex(irp) +
                      " is not an outstanding request (already completed and freed, or never allocated)");
    return *record;
}

[[noreturn]] void pendingNotMarked(PDEVICE_OBJECT device, PIRP irp)
{
    violation(stop::IoManagerViolation, PendingNotMarked,
              "dispatch routine of " + hex(device) + " returned STATUS_PENDING for request " + hex(irp) +
                  " without marking it pending (IoMarkIrpPending)",
              reinterpret_cast<ULONG_PTR>(device), reinterpret_cast<ULONG_PTR>(irp));
}

PIO_STACK_LOCATION stackBase(PIRP irp)
{
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
}

// A request made ready again (IoReuseIrp, IoInitializeIrp) starts its location records afresh.
void forgetLocations(IrpRecord &record, int stackSize)
{
    for (int location = 0; location <= stackSize; ++location) {
        record.completedStatus[location] = STATUS_SUCCESS;
        record.sentFrom[location] = nullptr;
    }
    record.pendingMarks = 0;
    record.returnedPending = 0;
    record.inheritedPending = 0;
    record.dispatched = 0;
    record.completedPast = 0;
    record.sent = false;
}

[[noreturn]] void apcStateChanged(const std::string &routine, PDEVICE_OBJECT device, int before, int after)
{
    violation(stop::IoManagerViolation, ApcStateChanged,
              routine + " of " + hex(device) + " returned with the thread's APC-disable count " +
                  std::to_string(after) + " but was called with " + std::to_string(before) +
                  " (a critical region or a kernel mutex entered and not left, or left and not entered)",
              reinterpret_cast<ULONG_PTR>(device), static_cast<ULONG_PTR>(before), static_cast<ULONG_PTR>(after));
}

// A dispatch routine returned `status` (not STATUS_PENDING) for the request it got at
// `location`: it must have completed the request past its location (itself, or the drivers
// below before they returned), with that very status, and not have marked it pending.
void verifyReturnedStatus(PDEVICE_OBJECT device, PIRP irp, const IrpRecord &record, int location, NTSTATUS status)
{
    const std::string statusText = hex(static_cast<ULONG_PTR>(static_cast<ULONG>(status)));
    const bool completed = (record.completedPast & locationBit(location)) != 0 &&
                           (record.dispatched & locationBit(location)) == 0;
    if (!completed) {
        PDEVICE_OBJECT holder =
            irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
        violation(stop::IoManagerViolation, ReturnedWithoutCompleting,
                  "dispatch routine of " + hex(device) + " returned status " + statusText + " for request " +
                      hex(irp) + " without completing it, passing it down or marking it pending (it is still "
                      "uncompleted at " + hex(holder) + ")",
                  reinterpret_cast<ULONG_PTR>(device), reinterpret_cast<ULONG_PTR>(irp), static_cast<ULONG>(status));
    }
    // A request marked pending at this location and completed past it must be answered with
    // STATUS_PENDING.
    if ((record.pendingMarks & ~record.inheritedPending & locationBit(location)) != 0)
        violation(stop::IoManagerViolation, MarkedPendingNotReturned,
                  "dispatch routine of " + hex(device) + " returned status " + statusText + " for request " +
                      hex(irp) + " although the request was marked pending at its stack location",
                  reinterpret_cast<ULONG_PTR>(device), reinterpret_cast<ULONG_PTR>(irp));
    const NTSTATUS completedWith = record.completedStatus[location];
    if (status != completedWith)
        violation(stop::IoManagerViolation, ReturnedOtherStatus,
                  "dispatch routine of " + hex(device) + " returned status " + statusText + " for request " +
                      hex(irp) + ", which it completed with status " +
                      hex(static_cast<ULONG_PTR>(static_cast<ULONG>(completedWith))),
                  reinterpret_cast<ULONG_PTR>(device), static_cast<ULONG>(status), static_cast<ULONG>(completedWith));
}

void initialize(PIRP irp, USHORT size, CHAR stackSize)
{
    std::memset(irp, 0, size);
    irp->Type = IO_TYPE_IRP;
    irp->Size = size;
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = stackBase(irp) + stackSize;
    irp->Tail.Overlay.Thread = KeGetCurrentThread();
    InitializeListHead(&irp->ThreadListEntry);
}

void finishAtTop(PIRP irp)
{
    KernelState &s = ks();
    IrpRecord &record = s.irps.at(irp);
    verifyPowerFinished(irp, record);
    switch (record.origin) {
    case IrpOrigin::Allocated:
        violation(stop::IoManagerViolation, AllocatedIrpCompletedToTop,
                  "request " + hex(irp) +
                      " allocated with IoAllocateIrp completed to the top: its owner's completion routine must "
                      "return STATUS_MORE_PROCESSING_REQUIRED and free it",
                  reinterpret_cast<ULONG_PTR>(irp));
    default: {
        std::function<void(PIRP)> finish = std::move(record.finish);
        if (finish)
            finish(irp);
        koru::kernel::freeIrp(irp);
        break;
    }
    }
}

} // namespace

namespace koru::kernel {

PIRP allocateIrp(CHAR stackSize, IrpOrigin origin, std::function<void(PIRP)> finish)
{
    if (stackSize < 1 || stackSize > 63)
        badArgument("IoAllocateIrp", "stack size " + std::to_string(stackSize) + " (1 to 63)");
    const ULONG size = IoSizeOfIrp(stackSize);
    auto *irp = static_cast<PIRP>(std::malloc(size));
    if (irp == nullptr)
        return nullptr;
    initialize(irp, static_cast<USHORT>(size), stackSize);
    KernelState &s = ks();
    // Built in place: the record is large (its per-location arrays).
    IrpRecord &record = s.irps.try_emplace(irp).first->second;
    record.id = s.nextIrpId++;
    record.origin = origin;
    record.builtBy = s.currentDriver;
    record.finish = std::move(finish);
    forgetLocations(record, stackSize);
    return irp;
}

void freeIrp(PIRP irp)
{
    KernelState &s = ks();
    IrpRecord &record = s.irps.at(irp);
    record.finished = true;
    record.finish = nullptr;
    s.finishedIrps.push_back(irp);
    while (s.finishedIrps.size() > FinishedKept) {
        PIRP oldest = s.finishedIrps.front();
        s.finishedIrps.pop_front();
        s.irps.erase(oldest);
        std::free(oldest);
    }
}

} // namespace koru::kernel

extern "C" PIRP IoAllocateIrp(CHAR StackSize, BOOLEAN ChargeQuota)
{
    UNREFERENCED_PARAMETER(ChargeQuota);
    requireIrqlAtMost("IoAllocateIrp", DISPATCH_LEVEL);
    if (injectedFault(FaultyCall::AllocateIrp, __builtin_return_address(0)))
        return nullptr;
    return allocateIrp(StackSize, IrpOrigin::Allocated, nullptr);
}

extern "C" VOID IoFreeIrp(PIRP Irp)
{
    IrpRecord &record = liveIrp(Irp, "IoFreeIrp");
    requireIrqlAtMost("IoFreeIrp", DISPATCH_LEVEL);
    if (record.origin != IrpOrigin::Allocated)
        badArgument("IoFreeIrp", "request " + hex(Irp) + " was not allocated with IoAllocateIrp");
    if (Irp->CancelRoutine != nullptr)
        badArgument("IoFreeIrp", "request " + hex(Irp) + " still has a cancel routine");
    if (record.dispatched != 0) {
        int location = Irp->StackCount;
        while (location > 1 && (record.dispatched & locationBit(location)) == 0)
            --location;
        PDEVICE_OBJECT holder = stackEntry(Irp, location)->DeviceObject;
        violation(stop::IoManagerViolation, FreedInUse,
                  "IoFreeIrp of request " + hex(Irp) + " while it is in use: " + hex(holder) +
                      " holds it and has not completed it",
                  reinterpret_cast<ULONG_PTR>(Irp), reinterpret_cast<ULONG_PTR>(holder));
    }
    freeIrp(Irp);
}

extern "C" VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CHAR StackSize)
{
    IrpRecord &record = liveIrp(Irp, "IoInitializeIrp");
    if (PacketSize < IoSizeOfIrp(StackSize) || PacketSize > Irp->Size)
        badArgument("IoInitializeIrp", "packet size " + std::to_string(PacketSize) + " does not fit");
    initialize(Irp, PacketSize, StackSize);
    forgetLocations(record, StackSize);
}

extern "C" VOID IoReuseIrp(PIRP Irp, NTSTATUS Status)
{
    forgetLocations(liveIrp(Irp, "IoReuseIrp"), Irp->StackCount);
    if (Irp->CancelRoutine != nullptr)
        badArgument("IoReuseIrp", "request " + hex(Irp) + " still has a cancel routine");
    const USHORT size = Irp->Size;
    const CHAR stackSize = Irp->StackCount;
    initialize(Irp, size, stackSize);
    Irp->IoStatus.Status = Status;
}

namespace {

// The rules Plug and Play requests keep on their way down a stack: they travel at passive level
// only; a new one starts as STATUS_NOT_SUPPORTED (so that "nobody handled it" can be told from
// a result), and a capabilities query carries a structure initialised as the PnP manager does;
// a driver that passes one down has either left the status alone or set a success (a driver
// that fails a request completes it instead).
void checkPnpRequest(PDEVICE_OBJECT device, PIRP irp, bool fresh)
{
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (next->MajorFunction != IRP_MJ_PNP)
        return;
    const KIRQL irql = KeGetCurrentIrql();
    if (irql != PASSIVE_LEVEL)
        violation(stop::IoManagerViolation, PnpAbovePassive,
                  "IoCallDriver of Plug and Play request " + hex(irp) + " (minor " +
                      std::to_string(next->MinorFunction) + ") to " + hex(device) + " at IRQL " +
                      std::to_string(irql) + "; Plug and Play requests are sent at passive level only",
                  reinterpret_cast<ULONG_PTR>(irp));
    const NTSTATUS status = irp->IoStatus.Status;
    if (fresh) {
        if (status != STATUS_NOT_SUPPORTED)
            violation(stop::IoManagerViolation, NotStartedUnsupported,
                      "new Plug and Play request " + hex(irp) + " (minor " + std::to_string(next->MinorFunction) +
                          ") sent to " + hex(device) + " with status " + hex(static_cast<ULONG_PTR>(status)) +
                          "; it must start as STATUS_NOT_SUPPORTED",
                      reinterpret_cast<ULONG_PTR>(irp));
        if (next->MinorFunction == IRP_MN_QUERY_CAPABILITIES) {
            const PDEVICE_CAPABILITIES caps = next->Parameters.DeviceCapabilities.Capabilities;
            if (caps == nullptr || caps->Version != 1 || caps->Size < sizeof(DEVICE_CAPABILITIES) ||
                caps->Address != 0xFFFFFFFF || caps->UINumber != 0xFFFFFFFF)
                violation(stop::IoManagerViolation, CapabilitiesNotInitialised,
                          "capabilities query " + hex(irp) + " to " + hex(device) +
                              " with a structure not initialised as the PnP manager does (version 1, its "
                              "full size, address and UI number -1)",
                          reinterpret_cast<ULONG_PTR>(irp));
        }
    } else if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) {
        violation(stop::IoManagerViolation, PnpFailedPassedDown,
                  "Plug and Play request " + hex(irp) + " (minor " + std::to_string(next->MinorFunction) +
                      ") passed down to " + hex(device) + " with the failure " + hex(static_cast<ULONG_PTR>(status)) +
                      "; a driver that fails a request completes it",
                  reinterpret_cast<ULONG_PTR>(irp));
    }
}

} // namespace

extern "C" NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    IrpRecord &record = liveIrp(Irp, "IoCallDriver");
    if (DeviceObject == nullptr || findDevice(DeviceObject) == nullptr)
        badArgument("IoCallDriver", hex(DeviceObject) + " is not a live device object");
    requireIrqlAtMost("IoCallDriver", DISPATCH_LEVEL);
    const bool viaPoCall = ks().poCallNext;
    ks().poCallNext = false;
    PDEVICE_OBJECT sender = verifyForward(Irp, record, DeviceObject);
    verifyPowerSend(Irp, record, DeviceObject, sender, viaPoCall);
    checkPnpRequest(DeviceObject, Irp, !record.sent);
    record.sent = true;
    const std::uint64_t id = record.id;
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0)
        violation(stop::NoMoreIrpStackLocations, reinterpret_cast<ULONG_PTR>(Irp),
                  "IoCallDriver to " + hex(DeviceObject) + ": request " + hex(Irp) +
                      " has no stack location left (its stack size was too small for the device stack)");
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
    const int location = Irp->CurrentLocation;
    stack->DeviceObject = DeviceObject;
    record.dispatched |= locationBit(location);
    record.completedPast &= ~locationBit(location);
    record.sentFrom[location] = sender;
    // A driver that marked its location pending and later skips it to pass the request on
    // leaves its mark to the driver below; that driver may still complete at once.
    if ((stack->Control & SL_PENDING_RETURNED) != 0)
        record.inheritedPending |= locationBit(location);
    else
        record.inheritedPending &= ~locationBit(location);
    const bool userRequest = record.origin == IrpOrigin::Native;
    const UCHAR major = stack->MajorFunction;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    PDRIVER_DISPATCH dispatch = driver->MajorFunction[stack->MajorFunction];
    const KIRQL before = KeGetCurrentIrql();
    if (tracing())
        traceLine("request " + std::to_string(id) + " major " + std::to_string(stack->MajorFunction) + " minor " +
                  std::to_string(stack->MinorFunction) + " to " + deviceName(DeviceObject));
    NTSTATUS status;
    int apcBefore = 0;
    {
        DriverScope scope(driver);
        RoutineScope routine({RoutineKind::Dispatch, Irp, location, DeviceObject, userRequest, 0});
        apcBefore = routine.frame().apcDisable;
        if (dispatch == nullptr) {
            Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
            Irp->IoStatus.Information = 0;
            IofCompleteRequest(Irp, IO_NO_INCREMENT);
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else {
            status = dispatch(DeviceObject, Irp);
        }
    }
    // The location itself is cleared once the completion has passed it.
    if (KeGetCurrentIrql() != before)
        violation(stop::IoManagerViolation, DispatchChangedIrql,
                  "dispatch routine for major function " + std::to_string(major) + " of " + hex(DeviceObject) +
                      " returned at IRQL " + std::to_string(KeGetCurrentIrql()) + " but was called at IRQL " +
                      std::to_string(before),
                  reinterpret_cast<ULONG_PTR>(DeviceObject));
    if (apcDisableCount() != apcBefore)
        apcStateChanged("dispatch routine for major function " + std::to_string(major), DeviceObject, apcBefore,
                        apcDisableCount());
    if (status == STATUS_PENDING) {
        // Returning STATUS_PENDING needs the location marked pending by the time completion
        // passes it (the mark may be set later, by a completion routine that propagates it).
        IrpRecord *now = findAnyIrp(Irp);
        if (now != nullptr && now->id == id) {
            if (Irp->CurrentLocation == location) {
                // Held here: nothing below can mark it later.
                if ((stackBase(Irp)[location - 1].Control & SL_PENDING_RETURNED) == 0)
                    pendingNotMarked(DeviceObject, Irp);
            } else if (Irp->CurrentLocation < location) {
                now->returnedPending |= 1ull << location;
            } else if ((now->pendingMarks & (1ull << location)) == 0) {
                pendingNotMarked(DeviceObject, Irp);
            }
        }
    } else {
        IrpRecord *now = findAnyIrp(Irp);
        if (now != nullptr && now->id == id)
            verifyReturnedStatus(DeviceObject, Irp, *now, location, status);
    }
    return status;
}

extern "C" VOID IofCompleteRequest(PIRP Irp, CHAR PriorityBoost)
{
    UNREFERENCED_PARAMETER(PriorityBoost);
    IrpRecord &record = liveIrp(Irp, "IoCompleteRequest");
    requireIrqlAtMost("IoCompleteRequest", DISPATCH_LEVEL);
    if (Irp->CurrentLocation > Irp->StackCount)
        violation(stop::MultipleIrpCompleteRequests, reinterpret_cast<ULONG_PTR>(Irp),
                  "request " + hex(Irp) + " completed twice (it has no stack location in use)");
    if (Irp->IoStatus.Status == STATUS_PENDING)
        violation(stop::IoManagerViolation, CompletedWithPendingStatus,
                  "request " + hex(Irp) + " completed with status STATUS_PENDING", reinterpret_cast<ULONG_PTR>(Irp));
    if (Irp->CancelRoutine != nullptr)
        violation(stop::IoManagerViolation, CompletedWithCancelRoutine,
                  "request " + hex(Irp) + " completed with its cancel routine " +
                      hex(reinterpret_cast<const void *>(Irp->CancelRoutine)) + " still set",
                  reinterpret_cast<ULONG_PTR>(Irp));

    verifyCompleter(Irp, record);
    verifyPowerComplete(Irp, record);

    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (tracing())
        traceLine("request " + std::to_string(record.id) + " completed by " + deviceName(stack->DeviceObject) +
                  " status " + hex(static_cast<ULONG_PTR>(static_cast<ULONG>(Irp->IoStatus.Status))) +
                  " information " + std::to_string(Irp->IoStatus.Information));
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    for (; Irp->CurrentLocation <= Irp->StackCount + 1;
         ++stack, Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++) {
        const int location = Irp->CurrentLocation - 1;
        record.dispatched &= ~locationBit(location);
        record.sentFrom[location] = nullptr;
        record.completedPast |= locationBit(location);
        record.completedStatus[location] = Irp->IoStatus.Status;
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        if (Irp->PendingReturned)
            record.pendingMarks |= 1ull << location;
        else if ((record.returnedPending & (1ull << location)) != 0)
            pendingNotMarked(stack->DeviceObject, Irp);
        const NTSTATUS status = Irp->IoStatus.Status;
        const bool invoke = ((NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS) != 0) ||
                             (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR) != 0) ||
                             (Irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL) != 0)) &&
                            stack->CompletionRoutine != nullptr;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        std::memset(stack, 0, sizeof(IO_STACK_LOCATION));
        if (invoke) {
            PDEVICE_OBJECT device =
                Irp->CurrentLocation == Irp->StackCount + 1 ? nullptr : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            const std::uint64_t id = record.id;
            NTSTATUS result;
            int apcBefore = 0;
            {
                DriverScope scope(device != nullptr ? device->DriverObject : nullptr);
                RoutineScope frame({RoutineKind::Completion, Irp, location + 1, device, false, 0});
                apcBefore = frame.frame().apcDisable;
                result = routine(device, Irp, context);
            }
            if (apcDisableCount() != apcBefore)
                apcStateChanged("completion routine", device, apcBefore, apcDisableCount());
            if (result == STATUS_MORE_PROCESSING_REQUIRED)
                return;
            IrpRecord *still = findIrp(Irp);
            if (still == nullptr || still->id != id)
                violation(stop::IoManagerViolation, NotAnOutstandingIrp,
                          "a completion routine freed request " + hex(Irp) +
                              " but did not return STATUS_MORE_PROCESSING_REQUIRED");
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
    }
    finishAtTop(Irp);
}

extern "C" BOOLEAN IoCancelIrp(PIRP Irp)
{
    liveIrp(Irp, "IoCancelIrp");
    requireIrqlAtMost("IoCancelIrp", DISPATCH_LEVEL);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (routine == nullptr) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                                                     : nullptr;
    {
        DriverScope scope(device != nullptr ? device->DriverObject : nullptr);
        RoutineScope frame({RoutineKind::Cancel, Irp, Irp->CurrentLocation, device, false, 0});
        routine(device, Irp);
    }
    if (!KeTestSpinLock(&ks().cancelLock))
        violation(stop::IoManagerViolation, CancelRoutineKeptLock,
                  "cancel routine " + hex(reinterpret_cast<const void *>(routine)) +
                      " returned without releasing the cancel spin lock (IoReleaseCancelSpinLock)");
    return TRUE;
}

namespace {

struct BuiltRequest {
    PVOID userOutput = nullptr;
    ULONG outputLength = 0;
    PVOID systemBuffer = nullptr;
    bool copyOut = false;
};

// What the I/O manager does when a built request's completion reaches the top.
std::function<void(PIRP)> finishBuilt(std::shared_ptr<BuiltRequest> built, PKEVENT event, PIO_STATUS_BLOCK iosb)
{
    return [built, event, iosb](PIRP done) {
        if (built->copyOut && NT_SUCCESS(done->IoStatus.Status)) {
            const ULONG_PTR count = done->IoStatus.Information;
            if (count > built->outputLength)
                violation(stop::IoManagerViolation, TooManyBytesReported,
                          "request " + hex(done) + " reports " + std::to_string(count) +
                              " bytes for an output buffer of " + std::to_string(built->outputLength));
            std::memcpy(built->userOutput, built->systemBuffer, count);
        }
        std::free(built->systemBuffer);
        *iosb = done->IoStatus;
        if (event != nullptr)
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    };
}

} // namespace

extern "C" PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                              ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                              BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                              PIO_STATUS_BLOCK IoStatusBlock)
{
    if (DeviceObject == nullptr || findDevice(DeviceObject) == nullptr)
        badArgument("IoBuildDeviceIoControlRequest", hex(DeviceObject) + " is not a live device object");
    if (IoStatusBlock == nullptr)
        badArgument("IoBuildDeviceIoControlRequest", "null IoStatusBlock");
    requireIrqlAtMost("IoBuildDeviceIoControlRequest", PASSIVE_LEVEL);
    const ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    if (method == METHOD_IN_DIRECT || method == METHOD_OUT_DIRECT)
        badArgument("IoBuildDeviceIoControlRequest", "direct I/O is not offered by this kernel layer");
    if (injectedFault(FaultyCall::AllocateIrp, __builtin_return_address(0)))
        return nullptr;
    auto built = std::make_shared<BuiltRequest>();
    PIRP irp = allocateIrp(DeviceObject->StackSize, IrpOrigin::Built, finishBuilt(built, Event, IoStatusBlock));
    if (irp == nullptr)
        return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    next->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    next->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    irp->UserBuffer = OutputBuffer;
    irp->RequestorMode = KernelMode;
    if (method == METHOD_BUFFERED) {
        const ULONG length = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        if (length != 0) {
            built->systemBuffer = std::calloc(1, length);
            if (InputBuffer != nullptr)
                std::memcpy(built->systemBuffer, InputBuffer, InputBufferLength);
        }
        irp->AssociatedIrp.SystemBuffer = built->systemBuffer;
        built->userOutput = OutputBuffer;
        built->outputLength = OutputBufferLength;
        built->copyOut = OutputBuffer != nullptr && OutputBufferLength != 0;
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (built->copyOut ? IRP_INPUT_OPERATION : 0);
    } else {
        next->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    return irp;
}

extern "C" PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                             ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                             PIO_STATUS_BLOCK IoStatusBlock)
{
    if (DeviceObject == nullptr || findDevice(DeviceObject) == nullptr)
        badArgument("IoBuildSynchronousFsdRequest", hex(DeviceObject) + " is not a live device object");
    if (IoStatusBlock == nullptr)
        badArgument("IoBuildSynchronousFsdRequest", "null IoStatusBlock");
    if (MajorFunction != IRP_MJ_READ && MajorFunction != IRP_MJ_WRITE && MajorFunction != IRP_MJ_FLUSH_BUFFERS &&
        MajorFunction != IRP_MJ_SHUTDOWN && MajorFunction != IRP_MJ_PNP && MajorFunction != IRP_MJ_POWER)
        badArgument("IoBuildSynchronousFsdRequest", "major function " + std::to_string(MajorFunction) + " not allowed");
    requireIrqlAtMost("IoBuildSynchronousFsdRequest", PASSIVE_LEVEL);
    if (injectedFault(FaultyCall::AllocateIrp, __builtin_return_address(0)))
        return nullptr;
    auto built = std::make_shared<BuiltRequest>();
    const bool buffered = (DeviceObject->Flags & DO_BUFFERED_IO) != 0 &&
                          (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) && Length != 0;
    PIRP irp = allocateIrp(DeviceObject->StackSize, IrpOrigin::Built, finishBuilt(built, Event, IoStatusBlock));
    if (irp == nullptr)
        return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(MajorFunction);
    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        next->Parameters.Read.Length = Length;
        if (StartingOffset != nullptr)
            next->Parameters.Read.ByteOffset = *StartingOffset;
    }
    irp->UserBuffer = Buffer;
    irp->RequestorMode = KernelMode;
    if (buffered) {
        built->systemBuffer = std::calloc(1, Length);
        if (MajorFunction == IRP_MJ_WRITE && Buffer != nullptr)
            std::memcpy(built->systemBuffer, Buffer, Length);
        built->userOutput = Buffer;
        built->outputLength = Length;
        built->copyOut = MajorFunction == IRP_MJ_READ;
        irp->AssociatedIrp.SystemBuffer = built->systemBuffer;
        irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (built->copyOut ? IRP_INPUT_OPERATION : 0);
    }
    // The status starts as the allocation leaves it (0): a driver that sends a Plug and Play or
    // power request built here sets STATUS_NOT_SUPPORTED itself, as on Windows.
    return irp;
}
