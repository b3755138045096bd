// How a line setting is written into a Windows device control block (DCB). A template over
// the block's type, with the documented values of its codes, so the composition is checked
// without Windows too; the Windows backend checks the values against <windows.h>.
#pragma once

#include "serialbackend.h"

namespace koru::serial::dcb {

// DCB Parity, StopBits and fRtsControl codes.
constexpr unsigned char NoParity = 0;
constexpr unsigned char OddParity = 1;
constexpr unsigned char EvenParity = 2;
constexpr unsigned char MarkParity = 3;
constexpr unsigned char SpaceParity = 4;
constexpr unsigned char OneStopBit = 0;
constexpr unsigned char OneAndHalfStopBits = 1;
constexpr unsigned char TwoStopBits = 2;
constexpr unsigned RtsControlDisable = 0;
constexpr unsigned RtsControlHandshake = 2;

inline unsigned char parityCode(Parity parity)
{
    switch (parity) {
    case Parity::Even: return EvenParity;
    case Parity::Odd: return OddParity;
    case Parity::Mark: return MarkParity;
    case Parity::Space: return SpaceParity;
    case Parity::None: break;
    }
    return NoParity;
}

inline unsigned char stopBitsCode(StopBits stopBits)
{
    switch (stopBits) {
    case StopBits::Two: return TwoStopBits;
    case StopBits::OneAndHalf: return OneAndHalfStopBits;
    case StopBits::One: break;
    }
    return OneStopBit;
}

// Sets speed, byte size, binary mode, parity, stop bits and flow control in a block read
// from the device. DTR control, DSR flow and sensitivity, continue-on-XOFF, the XON/XOFF
// limits and all special characters keep the device's values. `line` must satisfy
// isValidLine().
template <typename Dcb>
void applyLine(Dcb &dcb, const LineSettings &line)
{
    dcb.BaudRate = line.baudRate;
    dcb.ByteSize = static_cast<unsigned char>(line.dataBits);
    dcb.fBinary = 1;
    dcb.fAbortOnError = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fOutxCtsFlow = 0;
    dcb.fRtsControl = RtsControlDisable;

    dcb.Parity = parityCode(line.parity);
    dcb.fParity = line.parity != Parity::None ? 1 : 0;
    dcb.StopBits = stopBitsCode(line.stopBits);

    if (line.flow == FlowControl::RtsCts) {
        dcb.fOutxCtsFlow = 1;
        dcb.fRtsControl = RtsControlHandshake;
    } else if (line.flow == FlowControl::XonXoff) {
        dcb.fOutX = 1;
        dcb.fInX = 1;
    }
}

} // namespace koru::serial::dcb
