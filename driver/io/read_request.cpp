// Read requests: dispatch, start, completion and cancel. A started read is handed to the
// interrupt side, which fills it; the timeout DPCs (read_timeouts.cpp) end it early.
#include "../lifecycle/card_extension.h"
#include "isr_handoff.h"
#include "port_requests.h"
#include "uart_program.h"

namespace {

constexpr ULONG NoTimeout = MAXULONG;

struct ReadPlan {
    bool Immediate;
    bool UseTotal;
    ULONG Multiplier;
    ULONG Constant;
};

// The read-timeout table.
ReadPlan PlanRead(const SERIAL_TIMEOUTS &t)
{
    ReadPlan plan = {false, false, 0, 0};
    ULONG ri = t.ReadIntervalTimeout;
    ULONG rm = t.ReadTotalTimeoutMultiplier;
    ULONG rc = t.ReadTotalTimeoutConstant;
    if (ri == NoTimeout) {
        if (rc == 0 && rm == 0) {
            plan.Immediate = true;
        } else if (rc != NoTimeout) {
            plan.UseTotal = true;
            plan.Multiplier = rm == NoTimeout ? 0 : rm;
            plan.Constant = rc;
        }
    } else if (rc != 0 || rm != 0) {
        plan.UseTotal = true;
        plan.Multiplier = rm;
        plan.Constant = rc;
    }
    return plan;
}

// Moves the request from ReadToStart to CurrentRead and sets its cursor.
PIRP TakeReadToStart(PortExtension *port)
{
    if (port->CurrentRead != nullptr)
        return port->CurrentRead;
    PIRP irp = static_cast<PIRP>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&port->ReadToStart), nullptr));
    if (irp == nullptr)
        return nullptr;
    port->ReadCursor = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    port->ReadRemaining = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
    port->CurrentRead = irp;
    return irp;
}

struct ReadStart {
    PortExtension *Port;
    ULONG Remaining; // what the read still wants once the data on hand has been taken
};

BOOLEAN ReadStartSync(PVOID context)
{
    ReadStart *start = static_cast<ReadStart *>(context);
    PortExtension *port = start->Port;
    start->Remaining = 0;
    if (TakeReadToStart(port) == nullptr)
        return FALSE;
    // Unless one byte is wanted, data is taken at start only when all of it is on hand.
    if (port->ReadRemaining == 1 || RxFifoLevel(port) + port->RxCount >= port->ReadRemaining)
        (void)TakeAvailableIntoRead(port);
    if (port->ReadRemaining == 0) {
        CompleteCurrentRead(port, STATUS_SUCCESS);
        return FALSE;
    }
    // Bytes that flow control held in the FIFO while the buffer was full go into the buffer
    // now: the UART then releases the sender, and the interrupt service delivers them to this
    // read ahead of the bytes that follow. Left in the FIFO, nothing would move them. When the
    // buffer has no room for all of them, its bytes go into the read first to make that room.
    if (!port->NinthBitMode) {
        ULONG held = RxFifoLevel(port);
        if (held > RxBufferLimit - port->RxCount)
            (void)DrainBufferIntoRead(port);
        (void)AppendFifoToBuffer(port, held);
    }
    start->Remaining = port->ReadRemaining;
    return FALSE;
}

BOOLEAN ReadImmediateSync(PVOID context)
{
    PortExtension *port = static_cast<PortExtension *>(context);
    if (TakeReadToStart(port) == nullptr)
        return FALSE;
    (void)TakeAvailableIntoRead(port);
    CompleteCurrentRead(port, STATUS_SUCCESS);
    return FALSE;
}

BOOLEAN ReadCancelSync(PVOID context)
{
    CompleteCurrentRead(static_cast<PortExtension *>(context), STATUS_CANCELLED);
    return FALSE;
}

void CancelReadTimers(PortExtension *port)
{
    KeCancelTimer(&port->ReadTotalTimer);
    KeCancelTimer(&port->ReadIntervalTimer);
}

} // namespace

ULONG TakeAvailableIntoRead(PortExtension *port)
{
    (void)DrainBufferIntoRead(port);
    if (port->ReadRemaining == 0 || port->RxCount != 0 || port->NinthBitMode || port->Registers == nullptr)
        return 0;
    return DrainFifoIntoRead(port, RxFifoLevel(port));
}

NTSTATUS DispatchRead(PDEVICE_OBJECT device, PIRP irp)
{
    irp->IoStatus.Information = 0;
    if (!KindIsPort(DeviceKind(device))) {
        CompleteWithInformation(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    PortExtension *port = PortOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.Read.Length == 0 || !port->IsOpen || port->DevicePowerState != 1) {
        CompleteWithInformation(irp, STATUS_SUCCESS, 0);
        return STATUS_SUCCESS;
    }
    if (port->NinthBitMode) {
        // A nine-bit read always takes whole pairs.
        stack->Parameters.Read.Length &= ~1ul;
        if (stack->Parameters.Read.Length == 0) {
            CompleteWithInformation(irp, STATUS_INVALID_BUFFER_SIZE, 0);
            return STATUS_INVALID_BUFFER_SIZE;
        }
    }
    IoMarkIrpPending(irp);
    (void)StartRequest(&port->ReadQueue, device, irp, ReadCancel);
    return STATUS_PENDING;
}

NTSTATUS StartRead(PDEVICE_OBJECT device, PIRP irp)
{
    PortExtension *port = PortOf(device);
    SERIAL_TIMEOUTS timeouts = port->Timeouts;

    CancelReadTimers(port);
    // An expiry of the previous read's timers may still be queued; it must not end this read.
    KeRemoveQueueDpc(&port->ReadTotalDpc);
    KeRemoveQueueDpc(&port->ReadIntervalDpc);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile *>(&port->ReadToStart), irp);

    ULONG interval = timeouts.ReadIntervalTimeout;
    bool useInterval = interval != 0 && interval != NoTimeout;
    if (useInterval) {
        port->ReadInterval = static_cast<LONGLONG>(interval) * 10000;
        port->IntervalDelay =
            port->ReadInterval < port->IntervalCutOver ? &port->ShortIntervalDelay : &port->LongIntervalDelay;
    }
    ReadPlan plan = PlanRead(timeouts);

    if (plan.Immediate) {
        (void)SynchronizeWithIsr(port, ReadImmediateSync, port);
        return STATUS_PENDING;
    }

    if (irp->Cancel) {
        port->ReadCursor = nullptr;
        port->ReadRemaining = 0;
        port->CurrentRead = nullptr;
        port->ReadToStart = nullptr;
        irp->IoStatus.Information = 0;
        irp->IoStatus.Status = STATUS_CANCELLED;
        KeInsertQueueDpc(&port->ReadDoneDpc, nullptr, nullptr);
        return STATUS_PENDING;
    }

    ReadStart start = {port, 0};
    (void)SynchronizeWithIsr(port, ReadStartSync, &start);

    if (start.Remaining != 0) {
        if (plan.UseTotal) {
            LARGE_INTEGER due = RelativeTimeout(start.Remaining, plan.Multiplier, plan.Constant);
            KeSetTimer(&port->ReadTotalTimer, due, &port->ReadTotalDpc);
        }
        if (useInterval) {
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
            port->LastReadTime = now.QuadPart;
            LARGE_INTEGER delay;
            delay.QuadPart = *port->IntervalDelay;
            KeSetTimer(&port->ReadIntervalTimer, delay, &port->ReadIntervalDpc);
        }
    }
    return STATUS_PENDING;
}

VOID ReadDoneDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    PortExtension *port = static_cast<PortExtension *>(context);

    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    CancelReadTimers(port);
    IoReleaseCancelSpinLock(cancelIrql);

    PIRP finished = StartNextRequest(&port->ReadQueue, port->Self);
    if (finished != nullptr)
        CompleteFinishedRequest(finished);
}

VOID ReadCancel(PDEVICE_OBJECT device, PIRP irp)
{
    PortExtension *port = PortOf(device);
    if (irp != QueueCurrentRequest(&port->ReadQueue)) {
        CancelWaitingRequest(&port->ReadQueue, irp);
        return;
    }
    CancelReadTimers(port);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (port->CurrentRead != nullptr)
        (void)SynchronizeWithIsr(port, ReadCancelSync, port);
}
