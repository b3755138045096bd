// Flow control of the UART from the port's handshake settings: automatic RTS/CTS and DSR,
// the DTR input handshake, and in-band XON/XOFF with special-character detection.
#include "uart_program.h"
#include "uart_registers.h"

namespace {

constexpr UCHAR EfrAutoRtsCts = 0xC0;
constexpr UCHAR ModeAutoDsr = 0x02;

void ApplyDtrPart(PortExtension *port)
{
    const SERIAL_HANDFLOW &flow = port->HandFlow;
    switch (flow.ControlHandShake & SERIAL_DTR_MASK) {
    case SERIAL_DTR_HANDSHAKE: {
        LONGLONG room = static_cast<LONGLONG>(RxBufferLimit) - flow.XoffLimit;
        if (room > static_cast<LONGLONG>(port->RxCount)) {
            bool held = (port->RxHoldReasons & RxHoldDtr) != 0;
            if (held && static_cast<LONGLONG>(port->RxCount) <= flow.XonLimit)
                break;
            port->RxHoldReasons &= ~RxHoldDtr;
            SetDtr(port, true);
        } else {
            port->RxHoldReasons |= RxHoldDtr;
        }
        break;
    }
    case SERIAL_DTR_CONTROL:
        port->RxHoldReasons &= ~RxHoldDtr; // DTR itself is raised at open
        break;
    default:
        break;
    }
}

void ApplyRtsPart(PortExtension *port)
{
    switch (port->HandFlow.FlowReplace & SERIAL_RTS_MASK) {
    case SERIAL_RTS_HANDSHAKE:
        if (port->TxBurstSize != 0)
            port->TxFillLimit = port->TxBurstSize;
        WriteUart(port, UartReg::FCL, static_cast<UCHAR>(port->FlowCtrlLow));
        WriteUart(port, UartReg::FCH, static_cast<UCHAR>(port->FlowCtrlHigh));
        SetUartBits(port, UartReg::EFR, EfrAutoRtsCts); // the UART drives RTS and obeys CTS
        break;
    case SERIAL_RTS_CONTROL:
        SetRts(port, true);
        break;
    default:
        break; // transmit toggle raises RTS when a write starts
    }
}

void ApplyInBandPart(PortExtension *port)
{
    if ((port->HandFlow.FlowReplace & (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE)) != 0) {
        port->TxFillLimit = BurstFillLimit(port);
        WriteUart(port, UartReg::FCL, static_cast<UCHAR>(port->FlowCtrlLow));
        ULONG high = port->FlowCtrlHigh;
        if (high > port->TxFillLimit - 8)
            high = port->TxFillLimit - 8;
        WriteUart(port, UartReg::FCH, static_cast<UCHAR>(high));
        // Both directions of XON1/XOFF1 flow control and the special-character detection are
        // enabled whichever of the two flags is set.
        SetUartBits(port, UartReg::EFR, 0x22);
        WriteUart(port, UartReg::EFR, static_cast<UCHAR>((ReadUart(port, UartReg::EFR) & 0xFB) | 0x28));
    } else {
        AndUart(port, UartReg::EFR, 0xDC);
        AndUart(port, UartReg::EFR, 0xD3);
    }
}

} // namespace

BOOLEAN ApplyHandFlow(PVOID context)
{
    PortExtension *port = static_cast<PortExtension *>(context);
    if (port->Registers == nullptr)
        return FALSE;

    AndUart(port, UartReg::EFR, 0x3F);
    AndUart(port, UartReg::MODE, 0xFD);
    WriteUart(port, UartReg::FCL, 0);
    WriteUart(port, UartReg::FCH, 0x80);

    port->IerShadow &= (port->SpecialChars.EventChar != 0) ? 0x9F : 0x8F;

    if ((port->HandFlow.ControlHandShake & SERIAL_DSR_HANDSHAKE) != 0) {
        SetUartBits(port, UartReg::MODE, ModeAutoDsr);
        SetDtr(port, true);
    }
    ApplyDtrPart(port);
    ApplyRtsPart(port);
    ApplyInBandPart(port);
    return FALSE;
}
