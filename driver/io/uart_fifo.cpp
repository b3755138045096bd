// The FIFOs of a UART channel: burst-window transfers, fill levels, purges and the bounded
// waits for a FIFO to empty.
#include "isr_handoff.h"
#include "uart_program.h"
#include "uart_registers.h"

namespace {

// Purge rounds before a FIFO that keeps refilling is left to the receive path.
constexpr ULONG DrainRounds = 16;
// The longest a transmit purge lets the FIFO empty by itself: a full FIFO at 115200 bit/s.
constexpr ULONG PurgeDrainMicroseconds = 20000;

ULONG LimitedLevel(PortExtension *port, ULONG offset)
{
    if (port->Registers == nullptr)
        return 0;
    ULONG level = ReadUart(port, offset);
    return level > UartFifoSize ? UartFifoSize : level;
}

// Microseconds one character needs on the line at the current rate (12 bit times covers
// start, 8 data, parity and two stop bits).
ULONG CharacterMicroseconds(const PortExtension *port)
{
    ULONG baud = port->CurrentBaud < 50 ? 50 : port->CurrentBaud;
    ULONG us = 12000000u / baud;
    return us == 0 ? 1 : us;
}

bool FlowControlInUse(const PortExtension *port)
{
    ULONG replace = port->HandFlow.FlowReplace;
    return (replace & SERIAL_RTS_MASK) != 0 || (replace & (SERIAL_AUTO_RECEIVE | SERIAL_AUTO_TRANSMIT)) != 0;
}

void ResetTransmitUntilEmpty(PortExtension *port, UCHAR command)
{
    for (ULONG round = 0; round < DrainRounds; ++round) {
        FifoCommand(port, command);
        if (TxFifoLevel(port) == 0)
            return;
    }
}

} // namespace

void ReadFifoBlock(PortExtension *port, PUCHAR destination, ULONG count)
{
    NT_ASSERT(count <= UartFifoSize);
    ULONG words = count / 4;
    for (ULONG i = 0; i < words; ++i) {
        ULONG value = READ_REGISTER_ULONG(reinterpret_cast<PULONG>(port->Registers + UartReg::FIFO + i * 4));
        RtlCopyMemory(destination + i * 4, &value, 4);
    }
    if (words != 0)
        RegisterBarrier();
    ULONG rest = count % 4;
    for (ULONG i = 0; i < rest; ++i)
        destination[words * 4 + i] = READ_REGISTER_UCHAR(port->Registers + UartReg::FIFO + i);
    if (rest != 0)
        RegisterBarrier();
}

void WriteFifoBlock(PortExtension *port, const UCHAR *source, ULONG count)
{
    NT_ASSERT(count <= UartFifoSize);
    ULONG words = count / 4;
    for (ULONG i = 0; i < words; ++i) {
        ULONG value;
        RtlCopyMemory(&value, source + i * 4, 4);
        WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(port->Registers + UartReg::FIFO + i * 4), value);
    }
    if (words != 0)
        RegisterBarrier();
    ULONG rest = count % 4;
    for (ULONG i = 0; i < rest; ++i)
        WRITE_REGISTER_UCHAR(port->Registers + UartReg::FIFO + i, source[words * 4 + i]);
    if (rest != 0)
        RegisterBarrier();
}

ULONG RxFifoLevel(PortExtension *port)
{
    if (port->Registers == nullptr)
        return 0;
    // No UART holds more than its FIFO: a level above it is a card that no longer answers (taken
    // out, its window reading all ones), whose "bytes" are not data.
    ULONG level = ReadUart(port, UartReg::RXLVL);
    return level > UartFifoSize ? 0 : level;
}

ULONG TxFifoLevel(PortExtension *port)
{
    return LimitedLevel(port, UartReg::TXLVL);
}

bool WaitTransmitFifoEmpty(PortExtension *port)
{
    // Long enough for a full FIFO to leave twice over; a line held by flow control does not
    // keep the caller forever.
    return WaitTransmitFifoEmptyFor(port, 2 * (UartFifoSize + 2) * CharacterMicroseconds(port));
}

bool WaitTransmitFifoEmptyFor(PortExtension *port, ULONG limitMicroseconds)
{
    if (port->Registers == nullptr)
        return true;
    ULONG step = CharacterMicroseconds(port);
    if (step > limitMicroseconds)
        step = limitMicroseconds == 0 ? 1 : limitMicroseconds;
    for (ULONG waited = 0;; waited += step) {
        if (TxFifoLevel(port) == 0)
            return true;
        if (waited >= limitMicroseconds)
            return false;
        KeStallExecutionProcessor(step);
    }
}

void DrainReceiveFifo(PortExtension *port, UCHAR command)
{
    if (port->Registers == nullptr)
        return;
    for (ULONG round = 0; round < DrainRounds && RxFifoLevel(port) != 0; ++round)
        FifoCommand(port, command);
}

void PurgeReceiveFifo(PortExtension *port)
{
    DrainReceiveFifo(port, FcrResetReceive);
    port->RxCount = 0;
}

namespace {

struct TransmitPurge {
    PortExtension *Port;
    bool Drain; // the FIFO is left to empty by itself, then reset
};

KSYNCHRONIZE_ROUTINE PurgeTransmitSync;
KSYNCHRONIZE_ROUTINE ResetDrainedTransmitSync;

BOOLEAN PurgeTransmitSync(PVOID context)
{
    TransmitPurge *purge = static_cast<TransmitPurge *>(context);
    PortExtension *port = purge->Port;
    if (port->Registers == nullptr)
        return FALSE;
    (void)ReadUart(port, UartReg::TXLVL);
    if (port->CurrentWrite != nullptr)
        CompleteCurrentWrite(port, STATUS_CANCELLED);

    if (FlowControlInUse(port)) {
        // Flow control may hold the FIFO; override it while the FIFO is reset. Both rounds
        // reset the transmit FIFO only: resetting both would discard what the peer has sent
        // and the receive FIFO still holds.
        WriteUart(port, UartReg::TXOVR1, TxOverrideOn1);
        WriteUart(port, UartReg::TXOVR2, TxOverrideOn2);
        ResetTransmitUntilEmpty(port, FcrResetTransmit);
        ResetTransmitUntilEmpty(port, FcrResetTransmit);
        WriteUart(port, UartReg::TXOVR1, TxOverrideOff1);
        WriteUart(port, UartReg::TXOVR2, TxOverrideOff2);
    } else {
        purge->Drain = true;
    }
    return FALSE;
}

BOOLEAN ResetDrainedTransmitSync(PVOID context)
{
    PortExtension *port = static_cast<PortExtension *>(context);
    // A write started meanwhile owns what the FIFO holds now.
    if (port->Registers != nullptr && port->CurrentWrite == nullptr && port->WriteToStart == nullptr)
        FifoCommand(port, FcrResetTransmit);
    return FALSE;
}

} // namespace

void PurgeTransmit(PortExtension *port)
{
    TransmitPurge purge = {port, false};
    (void)SynchronizeWithIsr(port, PurgeTransmitSync, &purge);
    if (!purge.Drain)
        return;
    // Without flow control the FIFO empties by itself at the line's rate; the wait for it runs
    // outside the interrupt lock (the other ports of the card are served meanwhile) and is
    // bounded, so that a low rate does not hold the caller for seconds. What is left then is
    // discarded, as the purge asks.
    (void)WaitTransmitFifoEmptyFor(port, PurgeDrainMicroseconds);
    (void)SynchronizeWithIsr(port, ResetDrainedTransmitSync, port);
}
