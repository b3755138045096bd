// IRP_MJ_POWER by device kind: the port and the card run their power machines under their
// remove locks (the port first deletes the new board-ID file and refreshes the old one when
// the request is a power-down); a child acknowledges set and query requests and refuses
// wait-wake, as the bus driver of devices that cannot wake the system.
#include "power.h"
#include "board_id.h"
#include "card_extension.h"

namespace {

NTSTATUS CompletePower(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PassPowerDown(PDEVICE_OBJECT lower, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(lower, irp);
}

NTSTATUS ChildPower(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
        irp->IoStatus.Information = 0;
        return CompletePower(irp, STATUS_NOT_SUPPORTED);
    case IRP_MN_SET_POWER:
        if (stack->Parameters.Power.Type == DevicePowerState)
            PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
        return CompletePower(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_POWER:
        return CompletePower(irp, STATUS_SUCCESS);
    default:
        return CompletePower(irp, irp->IoStatus.Status);
    }
}

// A query or set request through the machine; any other passed down as it is.
NTSTATUS MachinePower(CardExtension *card, PortExtension *port, PDEVICE_OBJECT lower, PIRP irp)
{
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor != IRP_MN_QUERY_POWER && minor != IRP_MN_SET_POWER)
        return PassPowerDown(lower, irp);
    if (port != nullptr)
        BoardIdOnPowerRequest(port, irp);
    PowerContext *context = NewPowerContext(card, port, irp);
    if (context != nullptr)
        return RunPowerMachine(context, PowerEventNew);
    // Without memory a query is refused. A set-power request, which must not fail, has the
    // device's reserve; only when that is taken too (a second refusal while the first request
    // is still followed) does it go down untracked.
    if (minor == IRP_MN_SET_POWER)
        return PassPowerDown(lower, irp);
    PoStartNextPowerIrp(irp);
    return CompletePower(irp, STATUS_INSUFFICIENT_RESOURCES);
}

NTSTATUS LockedPower(PIO_REMOVE_LOCK lock, CardExtension *card, PortExtension *port, PDEVICE_OBJECT lower, PIRP irp)
{
    NTSTATUS status = IoAcquireRemoveLock(lock, irp);
    if (!NT_SUCCESS(status)) {
        PoStartNextPowerIrp(irp);
        return CompletePower(irp, status);
    }
    status = MachinePower(card, port, lower, irp);
    IoReleaseRemoveLock(lock, irp);
    return status;
}

} // namespace

NTSTATUS DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    const ULONG kind = DeviceKind(DeviceObject);
    if (KindIsPort(kind)) {
        PortExtension *port = PortOf(DeviceObject);
        return LockedPower(&port->RemoveLock, nullptr, port, port->LowerDevice, Irp);
    }
    if (KindIsCard(kind)) {
        CardExtension *card = CardOf(DeviceObject);
        return LockedPower(&card->RemoveLock, card, nullptr, card->LowerDevice, Irp);
    }
    return ChildPower(DeviceObject, Irp);
}
