// The wait-on-mask queue: start, cancel and completion of IOCTL_SERIAL_WAIT_ON_MASK requests.
// The interrupt side completes a pending wait when an event in the mask occurs.
#include "isr_handoff.h"
#include "port_requests.h"

namespace {

struct WaitContext {
    PortExtension *Port;
    PIRP Irp;
};

void ReportEvents(PortExtension *port, PIRP irp, ULONG events)
{
    *static_cast<ULONG *>(irp->AssociatedIrp.SystemBuffer) = events;
    irp->IoStatus.Information = sizeof(ULONG);
    CompleteWait(port, irp, STATUS_SUCCESS);
}

BOOLEAN StartWaitSync(PVOID context)
{
    WaitContext *wait = static_cast<WaitContext *>(context);
    PortExtension *port = wait->Port;
    if (port->WaitMask == 0) {
        ReportEvents(port, wait->Irp, 0);
        return FALSE;
    }
    if (port->ExtraFlagEvents > 0) {
        --port->ExtraFlagEvents;
        port->PendingEvents |= SERIAL_EV_RXFLAG;
    }
    if (port->PendingEvents != 0) {
        ULONG events = port->PendingEvents;
        port->PendingEvents = 0;
        ReportEvents(port, wait->Irp, events);
        return FALSE;
    }
    port->PendingWait = wait->Irp;
    return FALSE;
}

BOOLEAN CancelWaitSync(PVOID context)
{
    WaitContext *wait = static_cast<WaitContext *>(context);
    // Only a wait still pending is cancelled; one the interrupt side has completed keeps its
    // events.
    if (wait->Port->PendingWait == wait->Irp)
        CompleteWait(wait->Port, wait->Irp, STATUS_CANCELLED);
    return FALSE;
}

} // namespace

NTSTATUS StartWait(PDEVICE_OBJECT device, PIRP irp)
{
    WaitContext wait = {PortOf(device), irp};
    (void)SynchronizeWithIsr(wait.Port, StartWaitSync, &wait);
    return STATUS_PENDING;
}

VOID WaitCancel(PDEVICE_OBJECT device, PIRP irp)
{
    PortExtension *port = PortOf(device);
    if (irp != QueueCurrentRequest(&port->MaskQueue)) {
        CancelWaitingRequest(&port->MaskQueue, irp);
        return;
    }
    IoReleaseCancelSpinLock(irp->CancelIrql);
    WaitContext wait = {port, irp};
    (void)SynchronizeWithIsr(port, CancelWaitSync, &wait);
}

VOID WaitDoneDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    PortExtension *port = static_cast<PortExtension *>(context);
    PIRP finished = StartNextRequest(&port->MaskQueue, port->Self);
    if (finished != nullptr)
        CompleteFinishedRequest(finished);
}
