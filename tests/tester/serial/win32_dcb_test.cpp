// The device control block the Windows backend writes for a line, on a block with the DCB's
// fields (flag bit fields included) and the device's other values set.
#include "line_of.h"
#include "win32dcb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace koru::serial;

namespace {

// The fields of the Windows DCB, in its layout.
struct DeviceBlock {
    std::uint32_t DCBlength;
    std::uint32_t BaudRate;
    std::uint32_t fBinary : 1;
    std::uint32_t fParity : 1;
    std::uint32_t fOutxCtsFlow : 1;
    std::uint32_t fOutxDsrFlow : 1;
    std::uint32_t fDtrControl : 2;
    std::uint32_t fDsrSensitivity : 1;
    std::uint32_t fTXContinueOnXoff : 1;
    std::uint32_t fOutX : 1;
    std::uint32_t fInX : 1;
    std::uint32_t fErrorChar : 1;
    std::uint32_t fNull : 1;
    std::uint32_t fRtsControl : 2;
    std::uint32_t fAbortOnError : 1;
    std::uint32_t fDummy2 : 17;
    std::uint16_t wReserved;
    std::uint16_t XonLim;
    std::uint16_t XoffLim;
    std::uint8_t ByteSize;
    std::uint8_t Parity;
    std::uint8_t StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    std::uint16_t wReserved1;
};

// A block as a device might hand it out: every flag on, handshaking everywhere.
DeviceBlock busyDevice()
{
    DeviceBlock b{};
    b.DCBlength = sizeof b;
    b.BaudRate = 300;
    b.fBinary = 0;
    b.fParity = 1;
    b.fOutxCtsFlow = 1;
    b.fOutxDsrFlow = 1;
    b.fDtrControl = 2;
    b.fDsrSensitivity = 1;
    b.fTXContinueOnXoff = 1;
    b.fOutX = 1;
    b.fInX = 1;
    b.fErrorChar = 1;
    b.fNull = 1;
    b.fRtsControl = 3;
    b.fAbortOnError = 1;
    b.XonLim = 111;
    b.XoffLim = 222;
    b.ByteSize = 5;
    b.Parity = 4;
    b.StopBits = 2;
    b.XonChar = 0x11;
    b.XoffChar = 0x13;
    b.ErrorChar = '?';
    b.EofChar = 0x1A;
    b.EvtChar = '\n';
    return b;
}

struct DcbCase {
    LineSettings line;
    std::uint8_t parity;
    bool parityCheck;
    std::uint8_t stopBits;
    bool ctsFlow;
    unsigned rtsControl;
    bool xonXoff;
};

class Win32Dcb : public ::testing::TestWithParam<DcbCase>
{
};

} // namespace

TEST_P(Win32Dcb, WritesTheLineAndKeepsTheRest)
{
    const DcbCase c = GetParam();
    DeviceBlock b = busyDevice();
    dcb::applyLine(b, c.line);

    EXPECT_EQ(b.BaudRate, c.line.baudRate);
    EXPECT_EQ(b.ByteSize, c.line.dataBits);
    EXPECT_EQ(b.Parity, c.parity);
    EXPECT_EQ(b.fParity, c.parityCheck ? 1u : 0u);
    EXPECT_EQ(b.StopBits, c.stopBits);
    EXPECT_EQ(b.fOutxCtsFlow, c.ctsFlow ? 1u : 0u);
    EXPECT_EQ(b.fRtsControl, c.rtsControl);
    EXPECT_EQ(b.fOutX, c.xonXoff ? 1u : 0u);
    EXPECT_EQ(b.fInX, c.xonXoff ? 1u : 0u);
    // Binary, no abort on error, no error character replacement, no null stripping.
    EXPECT_EQ(b.fBinary, 1u);
    EXPECT_EQ(b.fAbortOnError, 0u);
    EXPECT_EQ(b.fErrorChar, 0u);
    EXPECT_EQ(b.fNull, 0u);
    // The device's own values stay.
    EXPECT_EQ(b.DCBlength, sizeof b);
    EXPECT_EQ(b.fDtrControl, 2u);
    EXPECT_EQ(b.fOutxDsrFlow, 1u);
    EXPECT_EQ(b.fDsrSensitivity, 1u);
    EXPECT_EQ(b.fTXContinueOnXoff, 1u);
    EXPECT_EQ(b.XonLim, 111);
    EXPECT_EQ(b.XoffLim, 222);
    EXPECT_EQ(b.XonChar, 0x11);
    EXPECT_EQ(b.XoffChar, 0x13);
    EXPECT_EQ(b.ErrorChar, '?');
    EXPECT_EQ(b.EofChar, 0x1A);
    EXPECT_EQ(b.EvtChar, '\n');
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Win32Dcb,
    ::testing::Values(
        DcbCase{lineOf(9600, 8, Parity::None, StopBits::One, FlowControl::None), 0, false, 0, false, 0, false},
        DcbCase{lineOf(115200, 7, Parity::Even, StopBits::Two, FlowControl::RtsCts), 2, true, 2, true, 2, false},
        DcbCase{lineOf(12345, 6, Parity::Odd, StopBits::One, FlowControl::XonXoff), 1, true, 0, false, 0, true},
        DcbCase{lineOf(110, 5, Parity::Space, StopBits::OneAndHalf, FlowControl::None), 4, true, 1, false, 0,
                false},
        DcbCase{lineOf(921600, 8, Parity::Mark, StopBits::One, FlowControl::None), 3, true, 0, false, 0, false}),
    [](const auto &info) {
        return "baud" + std::to_string(info.param.line.baudRate) + "_bits" + std::to_string(info.param.line.dataBits);
    });
