// The two read timeouts: the interval between bytes, polled by a re-armed timer, and the
// total time of a read.
#include "isr_handoff.h"
#include "port_requests.h"

namespace {

BOOLEAN ReadIntervalSync(PVOID context)
{
    PortExtension *port = static_cast<PortExtension *>(context);
    PIRP read = port->CurrentRead;
    if (read == nullptr)
        return FALSE;
    ULONG fromFifo = TakeAvailableIntoRead(port);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    if (port->ReadRemaining == 0) {
        CompleteCurrentRead(port, STATUS_SUCCESS);
    } else if (read->IoStatus.Information != 0 && port->RxCount == 0) {
        // The interval runs from the start of the read and restarts only when a check itself
        // finds new bytes in the FIFO; it does not run before the first byte.
        if (fromFifo != 0)
            port->LastReadTime = now.QuadPart;
        else if (now.QuadPart - port->LastReadTime >= port->ReadInterval)
            CompleteCurrentRead(port, STATUS_TIMEOUT);
    }
    return FALSE;
}

BOOLEAN ReadTotalSync(PVOID context)
{
    PortExtension *port = static_cast<PortExtension *>(context);
    if (port->CurrentRead == nullptr)
        return FALSE;
    (void)TakeAvailableIntoRead(port);
    // A read that the last take satisfied has not timed out.
    bool satisfied = port->ReadRemaining == 0 || port->RxCount != 0;
    CompleteCurrentRead(port, satisfied ? STATUS_SUCCESS : STATUS_TIMEOUT);
    return FALSE;
}

} // namespace

VOID ReadIntervalDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    PortExtension *port = static_cast<PortExtension *>(context);
    if (!port->IsOpen || port->CurrentRead == nullptr)
        return;

    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (port->CurrentRead != nullptr)
        (void)SynchronizeWithIsr(port, ReadIntervalSync, port);
    if (port->CurrentRead != nullptr) {
        LARGE_INTEGER delay;
        delay.QuadPart = *port->IntervalDelay;
        KeSetTimer(&port->ReadIntervalTimer, delay, &port->ReadIntervalDpc);
    }
    IoReleaseCancelSpinLock(cancelIrql);
}

VOID ReadTotalDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2)
{
    UNREFERENCED_PARAMETER(dpc);
    UNREFERENCED_PARAMETER(argument1);
    UNREFERENCED_PARAMETER(argument2);
    PortExtension *port = static_cast<PortExtension *>(context);
    if (port->IsOpen && port->CurrentRead != nullptr)
        (void)SynchronizeWithIsr(port, ReadTotalSync, port);
}
