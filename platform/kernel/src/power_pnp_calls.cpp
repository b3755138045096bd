// Calls to the power manager and the Plug and Play manager: power requests, power state
// records, device relation invalidations (recorded for the PnP manager), work items.
#include "kernel_state.h"

#include <algorithm>
#include "routine_frames.h"

using namespace koru::kernel;

namespace {

// Hands a power request to a device as the power manager does: a stack that is not pageable
// (no DO_POWER_PAGABLE) gets it at dispatch level, a pageable one at the level of the caller.
NTSTATUS callPowerDriver(PDEVICE_OBJECT device, PIRP irp)
{
    ks().poCallNext = true;
    // A caller already at dispatch level needs no raise, so the request is passed on directly in
    // that case as well.
    if ((device->Flags & DO_POWER_PAGABLE) != 0 || KeGetCurrentIrql() >= DISPATCH_LEVEL)
        return IofCallDriver(device, irp);
    KIRQL previous;
    KeRaiseIrql(DISPATCH_LEVEL, &previous);
    NTSTATUS status = IofCallDriver(device, irp);
    // Restores the caller's level before returning; the status is kept in a local across the
    // change.
    KeLowerIrql(previous);
    return status;
}

} // namespace

extern "C" NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                      PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp)
{
    if (DeviceObject == nullptr || findDevice(DeviceObject) == nullptr)
        badArgument("PoRequestPowerIrp", hex(DeviceObject) + " is not a live device object");
    requireIrqlAtMost("PoRequestPowerIrp", DISPATCH_LEVEL);
    // Other minor codes are turned down before an IRP exists, so *Irp is not written and
    // CompletionFunction is not called.
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER;
    // The request enters at the top of the stack, while the completion function is later given the
    // device the caller named.
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    PIRP irp = allocateIrp(top->StackSize, IrpOrigin::Power,
                           [DeviceObject, MinorFunction, PowerState, CompletionFunction, Context](PIRP done) {
                               if (CompletionFunction != nullptr) {
                                   // Makes the requesting driver the current one while its
                                   // completion function runs.
                                   DriverScope scope(DeviceObject->DriverObject);
                                   CompletionFunction(DeviceObject, MinorFunction, PowerState, Context,
                                                      &done->IoStatus);
                               }
                           });
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // This is the status the request ends with if no driver on the stack sets another.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    // A wait-wake request carries a system power state; set and query requests made here carry a
    // device power state.
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        next->Parameters.WaitWake.PowerState = PowerState.SystemState;
    } else {
        next->Parameters.Power.Type = DevicePowerState;
        next->Parameters.Power.State = PowerState;
    }
    // Stored before the request is sent, because it may complete within the call below, and the
    // completion function may already need the pointer.
    if (Irp != nullptr)
        *Irp = irp;
    // Only a pageable stack above passive level takes this path. At DISPATCH_LEVEL, for example,
    // the request is put off to an event instead of being sent under the caller.
    if ((top->Flags & DO_POWER_PAGABLE) != 0 && KeGetCurrentIrql() > PASSIVE_LEVEL) {
        // A pageable stack gets its power requests at passive level: from a raised level the
        // request waits for a system worker, as the power manager queues it.
        ObReferenceObject(top);
        ks().machine.events().scheduleAfter(0, [top, irp] {
            callPowerDriver(top, irp);
            ObDereferenceObject(top);
        });
        return STATUS_PENDING;
    }
    callPowerDriver(top, irp);
    // Returned even if the request has already completed; its real status reaches the caller
    // through CompletionFunction.
    return STATUS_PENDING;
}

extern "C" NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (Irp == nullptr)
        badArgument("PoCallDriver", "null IRP");
    // Looks at the next location because the caller has prepared it for the driver being called.
    if (IoGetNextIrpStackLocation(Irp)->MajorFunction != IRP_MJ_POWER)
        badArgument("PoCallDriver", "request " + hex(Irp) + " is not a power request");
    if (DeviceObject == nullptr || findDevice(DeviceObject) == nullptr)
        badArgument("PoCallDriver", hex(DeviceObject) + " is not a live device object");
    // Goes to exactly the device given, not to the top of its stack, so that a driver can pass the
    // request down.
    return callPowerDriver(DeviceObject, Irp);
}

extern "C" VOID PoStartNextPowerIrp(PIRP Irp)
{
    if (Irp == nullptr)
        badArgument("PoStartNextPowerIrp", "null IRP");
    ++ks().startNextPowerIrpCalls;
    notePowerStarted(Irp);
}

extern "C" POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    DeviceRecord *record = DeviceObject != nullptr ? findDevice(DeviceObject) : nullptr;
    if (record == nullptr)
        badArgument("PoSetPowerState", hex(DeviceObject) + " is not a live device object");
    POWER_STATE previous;
    // The returned state is the recorded device state, whichever Type is asked for.
    previous.DeviceState = record->power;
    // Only a device state is stored; a system state leaves the record unchanged.
    if (Type == DevicePowerState)
        record->power = State.DeviceState;
    return previous;
}

extern "C" NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT DeviceObject)
{
    if (DeviceObject == nullptr || findDevice(DeviceObject) == nullptr)
        badArgument("IoRegisterShutdownNotification", hex(DeviceObject) + " is not a live device object");
    requireIrqlAtMost("IoRegisterShutdownNotification", PASSIVE_LEVEL);
    auto &list = ks().shutdownNotifications;
    // Registering a device twice keeps a single entry, so one unregister is enough.
    if (std::find(list.begin(), list.end(), DeviceObject) == list.end())
        list.push_back(DeviceObject);
    return STATUS_SUCCESS;
}

extern "C" VOID IoUnregisterShutdownNotification(PDEVICE_OBJECT DeviceObject)
{
    auto &list = ks().shutdownNotifications;
    // Removing a device that is not in the list does nothing. The pointer is only compared, so the
    // device need not be live.
    list.erase(std::remove(list.begin(), list.end(), DeviceObject), list.end());
}

namespace {

void record(PDEVICE_OBJECT device, DEVICE_RELATION_TYPE type, bool deviceState, const char *call)
{
    if (device == nullptr || findDevice(device) == nullptr)
        badArgument(call, hex(device) + " is not a live device object");
    requireIrqlAtMost(call, DISPATCH_LEVEL);
    KernelState &s = ks();
    RelationsInvalidation entry{device, type, deviceState};
    // Added to the list before the observer is called, so the observer finds its own entry there.
    s.invalidations.push_back(entry);
    if (s.invalidationObserver)
        s.invalidationObserver(entry);
}

} // namespace

extern "C" VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
    record(DeviceObject, Type, false, "IoInvalidateDeviceRelations");
}

extern "C" VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject)
{
    // The true flag marks a state change; the relation type passed with it does not mean that bus
    // relations were invalidated.
    record(PhysicalDeviceObject, BusRelations, true, "IoInvalidateDeviceState");
}

// Work items run at passive level as machine events, in the order queued.

extern "C" PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    if (DeviceObject == nullptr || findDevice(DeviceObject) == nullptr)
        badArgument("IoAllocateWorkItem", hex(DeviceObject) + " is not a live device object");
    requireIrqlAtMost("IoAllocateWorkItem", DISPATCH_LEVEL);
    // A fault can be injected here, so drivers must be ready for a null work item.
    if (injectedFault(FaultyCall::AllocateWorkItem, __builtin_return_address(0)))
        return nullptr;
    return new _IO_WORKITEM{DeviceObject, false};
}

extern "C" VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    if (IoWorkItem == nullptr)
        badArgument("IoFreeWorkItem", "null work item");
    // The pending event holds this pointer, so deleting a queued item would leave the event with
    // freed memory.
    if (IoWorkItem->Queued)
        badArgument("IoFreeWorkItem", "work item " + hex(IoWorkItem) + " is still queued");
    delete IoWorkItem;
}

extern "C" VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                                PVOID Context)
{
    UNREFERENCED_PARAMETER(QueueType);
    if (IoWorkItem == nullptr || WorkerRoutine == nullptr)
        badArgument("IoQueueWorkItem", "null work item or routine");
    requireIrqlAtMost("IoQueueWorkItem", DISPATCH_LEVEL);
    if (IoWorkItem->Queued)
        badArgument("IoQueueWorkItem", "work item " + hex(IoWorkItem) + " is already queued");
    IoWorkItem->Queued = true;
    // Keeps the device object alive until the worker routine has returned.
    ObReferenceObject(IoWorkItem->Device);
    KernelState &s = ks();
    // Keyed by the work item, which can be queued only once at a time, so each entry stands for
    // one pending event.
    KernelState::QueuedWork &work = s.queuedWorkItems[IoWorkItem];
    work.driver = IoWorkItem->Device->DriverObject;
    work.event = s.machine.events().scheduleAfter(0, [IoWorkItem, WorkerRoutine, Context] {
        // The item leaves the queue before its routine runs, so the routine may free it or queue
        // it again.
        IoWorkItem->Queued = false;
        ks().queuedWorkItems.erase(IoWorkItem);
        // Copied out first because the routine may free the work item; nothing after the call may
        // touch IoWorkItem.
        PDEVICE_OBJECT device = IoWorkItem->Device;
        {
            DriverScope scope(device->DriverObject);
            RoutineScope frame({RoutineKind::WorkItem, nullptr, 0, device, false, 0});
            WorkerRoutine(device, Context);
        }
        // Drops the reference taken when the item was queued, once the routine no longer needs the
        // device.
        ObDereferenceObject(device);
    });
}
