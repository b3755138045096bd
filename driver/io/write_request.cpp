// Write requests: dispatch, start, total timeout, completion and cancel. A started write is
// handed to the interrupt side, which fills the transmit FIFO from it.
#include "../lifecycle/card_extension.h"
#include "isr_handoff.h"
#include "port_requests.h"
#include "uart_program.h"
#include "uart_registers.h"

namespace {

constexpr UCHAR IerTransmit = 0x02;

BOOLEAN WriteStartSync(PVOID context)
{
    PortExtension *port = static_cast<PortExtension *>(context);
    if (port->CurrentWrite == nullptr) {
        PIRP irp = static_cast<PIRP>(
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&port->WriteToStart), nullptr));
        if (irp == nullptr)
            return FALSE;
        port->WriteCursor = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
        port->WriteRemaining = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
        port->CurrentWrite = irp;
    }
    if (port->Registers != nullptr) {
        // Dropping and restoring the transmit enable makes the UART raise a transmit
        // interrupt, on which the interrupt service fills the FIFO.
        WriteUart(port, UartReg::IER, static_cast<UCHAR>(port->IerShadow & ~IerTransmit));
        WriteUart(port, UartReg::IER, port->IerShadow);
    }
    if ((port->HandFlow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE)
        SetRts(port, true);
    return FALSE;
}

BOOLEAN WriteTimeoutSync(PVOID context)
{
    PortExtension *port = static_cast<PortExtension *>(context);
    if (port->CurrentWrite != nullptr)
        CompleteCurrentWrite(port, STATUS_TIMEOUT);
    return FALSE;
}

BOOLEAN WriteCancelSync(PVOID context)
{
    PortExtension *port = static_cast<PortExtension *>(context);
    if (port->CurrentWrite != nullptr)
        CompleteCurrentWrite(port, STATUS_CANCELLED);
    return FALSE;
}

} // namespace

NTSTATUS DispatchWrite(PDEVICE_OBJECT device, PIRP irp)
{
    if (!KindIsPort(DeviceKind(device))) {
        CompleteWithInformation(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    PortExtension *port = PortOf(device);
    irp->IoStatus.Information = 0;
    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    if (length == 0 || !port->IsOpen || SerQelVexGlobals.WriteDummy != 0 || port->DevicePowerState != 1) {
        CompleteWithInformation(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    if (port->NinthBitMode && (length & 1) != 0) {
        // Nine-bit writes are pairs of data byte and ninth-bit byte.
        CompleteWithInformation(irp, STATUS_INVALID_BUFFER_SIZE, 0);
        return STATUS_INVALID_BUFFER_SIZE;
    }
    IoMarkIrpPending(irp);
    (void)StartRequest(&port->WriteQueue, device, irp, WriteCancel);
    return STATUS_PENDING;
}

NTSTATUS StartWrite(PDEVICE_OBJECT device, PIRP irp)
{
    PortExtension *port = PortOf(device);
    KeCancelTimer(&port->WriteTotalTimer);
    // An expiry of the previous write's timer may still be queued; it must not end this one.
    KeRemoveQueueDpc(&port->WriteTotalDpc);

    ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
    if (length == 0 || irp->Cancel) {
        irp->IoStatus.Information = 0;
        irp->IoStatus.Status = irp->Cancel ? STATUS_CANCELLED : STATUS_SUCCESS;
        KeInsertQueueDpc(&port->WriteDoneDpc, nullptr, nullptr);
        return STATUS_PENDING;
    }

    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&port->WriteToStart), irp);
    (void)SynchronizeWithIsr(port, WriteStartSync, port);

    ULONG multiplier = port->Timeouts.WriteTotalTimeoutMultiplier;
    ULONG constant = port->Timeouts.WriteTotalTimeoutConstant;
    if (multiplier != 0 || constant != 0) {
        // The whole request counts: the interrupt service may already have taken its first
        // bytes into the FIFO by now.
        LARGE_INTEGER due = RelativeTimeout(length, multiplier, constant);
        KeSetTimer(&port->WriteTotalTimer, due, &port->WriteTotalDpc);
    }
    return STATUS_PENDING;
}

VOID WriteTotalDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    PortExtension *port = static_cast<PortExtension *>(context);
    (void)SynchronizeWithIsr(port, WriteTimeoutSync, port);
}

VOID WriteDoneDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    PortExtension *port = static_cast<PortExtension *>(context);

    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeCancelTimer(&port->WriteTotalTimer);
    IoReleaseCancelSpinLock(cancelIrql);

    PIRP finished = StartNextRequest(&port->WriteQueue, port->Self);
    if (finished != nullptr)
        CompleteFinishedRequest(finished);
}

VOID WriteCancel(PDEVICE_OBJECT device, PIRP irp)
{
    PortExtension *port = PortOf(device);
    if (irp != QueueCurrentRequest(&port->WriteQueue)) {
        CancelWaitingRequest(&port->WriteQueue, irp);
        return;
    }
    KeCancelTimer(&port->WriteTotalTimer);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    (void)SynchronizeWithIsr(port, WriteCancelSync, port);
}
