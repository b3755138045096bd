// The UART channel's 512-byte register window as the driver uses it, and the single-byte,
// fenced accesses through which every register is read and written. Callers check that the
// port is mapped before any access.
#pragma once

#include "port_extension.h"

namespace UartReg {
constexpr ULONG DATA = 0x00;    // transmit holding register
constexpr ULONG IER = 0x01;     // interrupt enable
constexpr ULONG FCR = 0x02;     // FIFO control
constexpr ULONG LCR = 0x03;     // line control
constexpr ULONG MCR = 0x04;     // modem control
constexpr ULONG LSR = 0x05;     // line status
constexpr ULONG MSR = 0x06;     // modem status
constexpr ULONG MODE = 0x07;
constexpr ULONG DLL = 0x08;
constexpr ULONG DLM = 0x09;
constexpr ULONG EFR = 0x0A;     // enhanced features
constexpr ULONG XON1 = 0x0B;
constexpr ULONG XON2 = 0x0C;
constexpr ULONG XOFF1 = 0x0D;
constexpr ULONG XOFF2 = 0x0E;
constexpr ULONG FCTL = 0x0F;
constexpr ULONG TXTRIG = 0x10;
constexpr ULONG RXTRIG = 0x11;
constexpr ULONG FCL = 0x12;
constexpr ULONG FCH = 0x13;
constexpr ULONG CLKSEL = 0x14;
constexpr ULONG RXLVL = 0x15;
constexpr ULONG SAMPLE = 0x16;  // written
constexpr ULONG TXLVL = 0x16;   // read
constexpr ULONG XSTAT = 0x17;
constexpr ULONG INTGATE = 0x18;
constexpr ULONG INTSRC = 0x1C;
constexpr ULONG TXOVR1 = 0x24;
constexpr ULONG TXOVR2 = 0x25;
constexpr ULONG SPCHAR = 0x28;
constexpr ULONG SPCTL = 0x2C;
constexpr ULONG RS485 = 0x2F;
constexpr ULONG FIFO = 0x100;   // burst data window, 0x100 to 0x17F
constexpr ULONG FIFOLSR = 0x180;
} // namespace UartReg

// FCR commands; each is written twice in a row.
constexpr UCHAR FcrResetBoth = 0x5F;
constexpr UCHAR FcrResetReceive = 0x5B;
constexpr UCHAR FcrResetTransmit = 0x5D;

// LSR bits.
constexpr UCHAR LsrDataReady = 0x01;
constexpr UCHAR LsrOverrun = 0x02;
constexpr UCHAR LsrParity = 0x04;
constexpr UCHAR LsrFraming = 0x08;
constexpr UCHAR LsrBreak = 0x10;
constexpr UCHAR LsrTransmitterEmpty = 0x60;

// MCR bits.
constexpr UCHAR McrDtr = 0x01;
constexpr UCHAR McrRts = 0x02;
constexpr UCHAR McrLoopback = 0x10;

constexpr ULONG UartFifoSize = 128;

inline UCHAR ReadUart(PortExtension *port, ULONG offset)
{
    UCHAR value = READ_REGISTER_UCHAR(port->Registers + offset);
    RegisterBarrier();
    return value;
}

inline void WriteUart(PortExtension *port, ULONG offset, UCHAR value)
{
    WRITE_REGISTER_UCHAR(port->Registers + offset, value);
    RegisterBarrier();
}

inline void SetUartBits(PortExtension *port, ULONG offset, UCHAR bits)
{
    WriteUart(port, offset, static_cast<UCHAR>(ReadUart(port, offset) | bits));
}

inline void ClearUartBits(PortExtension *port, ULONG offset, UCHAR bits)
{
    WriteUart(port, offset, static_cast<UCHAR>(ReadUart(port, offset) & ~bits));
}

inline void AndUart(PortExtension *port, ULONG offset, UCHAR mask)
{
    WriteUart(port, offset, static_cast<UCHAR>(ReadUart(port, offset) & mask));
}

// An FCR command, written twice as the UART expects.
inline void FifoCommand(PortExtension *port, UCHAR command)
{
    WriteUart(port, UartReg::FCR, command);
    WriteUart(port, UartReg::FCR, command);
}

// Moves a block between memory and the burst window: count / 4 32-bit accesses at ascending
// addresses from the window's start, then count % 4 byte accesses again from its start, with a
// barrier after each run. count is at most the FIFO size.
void ReadFifoBlock(PortExtension *port, PUCHAR destination, ULONG count);
void WriteFifoBlock(PortExtension *port, const UCHAR *source, ULONG count);
