// Flow-control programming: the register results of each handshake setting.
#include "uart_fixture.h"

#include <io/uart_program.h>
#include <io/uart_registers.h>

namespace koru::test {
namespace {

struct FlowCase {
    const char *name;
    ULONG controlHandShake;
    ULONG flowReplace;
    ULONG burstSize;
    ULONG flowCtrlHigh;
    std::uint8_t efrLowSix;   // EFR & 0x3F
    std::uint8_t efrTop;      // EFR & 0xC0
    std::uint8_t fcl;
    std::uint8_t fch;
    std::uint8_t mcrLines;    // MCR & 0x03
    std::uint8_t modeAutoDsr; // MODE & 0x02
    ULONG fillLimit;
};

void PrintTo(const FlowCase &c, std::ostream *os)
{
    *os << c.name;
}

class ApplyHandFlowTest : public UartFixture, public ::testing::WithParamInterface<FlowCase>
{
};

TEST_P(ApplyHandFlowTest, RegisterResults)
{
    const FlowCase &c = GetParam();
    // Start from a UART that has every flow feature on, so that what is cleared shows.
    window.preset(UartReg::EFR, 0xEA);
    window.preset(UartReg::MODE, 0xE2);
    window.preset(UartReg::MCR, 0x00);
    port->HandFlow.ControlHandShake = c.controlHandShake;
    port->HandFlow.FlowReplace = c.flowReplace;
    port->TxBurstSize = c.burstSize;
    port->FlowCtrlHigh = c.flowCtrlHigh;
    port->TxFillLimit = 16;

    EXPECT_FALSE(kernel([&] { return ApplyHandFlow(port.get()); }));

    EXPECT_EQ(window.reg(UartReg::EFR) & 0x3F, c.efrLowSix);
    EXPECT_EQ(window.reg(UartReg::EFR) & 0xC0, c.efrTop);
    EXPECT_EQ(window.reg(UartReg::FCL), c.fcl);
    EXPECT_EQ(window.reg(UartReg::FCH), c.fch);
    EXPECT_EQ(window.reg(UartReg::MCR) & 0x03, c.mcrLines);
    EXPECT_EQ(window.reg(UartReg::MODE) & 0x02, c.modeAutoDsr);
    EXPECT_EQ(port->TxFillLimit, c.fillLimit);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ApplyHandFlowTest,
    ::testing::Values(
        // DTR control, RTS control: no automatic flow at all, RTS raised.
        FlowCase{"defaults", SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 124, 0x00, 0x00, 0, 0x80, 0x02, 0, 16},
        // RTS handshake: the UART drives RTS and obeys CTS with the registry thresholds.
        FlowCase{"rtsHandshake", SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, 0, 124, 0x00, 0xC0, 8, 124, 0x00, 0, 16},
        FlowCase{"rtsHandshakeBurst", SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, 64, 124, 0x00, 0xC0, 8, 124, 0x00, 0,
                 64},
        // One in-band flag enables both XON/XOFF directions and the special-character compare.
        FlowCase{"autoTransmitOnly", SERIAL_DTR_CONTROL, SERIAL_AUTO_TRANSMIT, 0, 124, 0x2A, 0x00, 8, 120, 0x00, 0,
                 128},
        FlowCase{"autoReceiveOnly", SERIAL_DTR_CONTROL, SERIAL_AUTO_RECEIVE, 0, 100, 0x2A, 0x00, 8, 100, 0x00, 0, 128},
        FlowCase{"autoBothBurst", SERIAL_DTR_CONTROL, SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE, 32, 124, 0x2A, 0x00, 8,
                 24, 0x00, 0, 32},
        // DSR handshake: automatic DSR flow control and DTR raised.
        FlowCase{"dsrHandshake", SERIAL_DTR_CONTROL | SERIAL_DSR_HANDSHAKE, 0, 0, 124, 0x00, 0x00, 0, 0x80, 0x01, 0x02,
                 16},
        // Transmit toggle leaves RTS alone here.
        FlowCase{"transmitToggle", 0, SERIAL_TRANSMIT_TOGGLE, 0, 124, 0x00, 0x00, 0, 0x80, 0x00, 0, 16}));

using HandFlowTest = UartFixture;

TEST_F(HandFlowTest, DtrHandshakeFollowsBufferFill)
{
    port->HandFlow.ControlHandShake = SERIAL_DTR_HANDSHAKE;
    port->HandFlow.FlowReplace = 0;
    port->HandFlow.XoffLimit = 124;
    port->HandFlow.XonLimit = 8;

    port->RxCount = 100;
    kernel([&] { return ApplyHandFlow(port.get()); });
    EXPECT_EQ(window.reg(UartReg::MCR) & McrDtr, McrDtr);
    EXPECT_EQ(port->RxHoldReasons & RxHoldDtr, 0u);

    window.preset(UartReg::MCR, 0);
    port->RxCount = 16384 - 124;
    kernel([&] { return ApplyHandFlow(port.get()); });
    EXPECT_EQ(port->RxHoldReasons & RxHoldDtr, RxHoldDtr);
    EXPECT_EQ(window.reg(UartReg::MCR) & McrDtr, 0);

    // Held, with no more than XonLimit buffered: nothing changes.
    port->RxCount = 8;
    kernel([&] { return ApplyHandFlow(port.get()); });
    EXPECT_EQ(port->RxHoldReasons & RxHoldDtr, RxHoldDtr);
    EXPECT_EQ(window.reg(UartReg::MCR) & McrDtr, 0);

    // Held, with more than XonLimit but below the high-water mark: released, DTR on.
    port->RxCount = 9;
    kernel([&] { return ApplyHandFlow(port.get()); });
    EXPECT_EQ(port->RxHoldReasons & RxHoldDtr, 0u);
    EXPECT_EQ(window.reg(UartReg::MCR) & McrDtr, McrDtr);
}

TEST_F(HandFlowTest, DtrControlReleasesTheInputHold)
{
    port->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL;
    port->RxHoldReasons = RxHoldDtr;
    kernel([&] { return ApplyHandFlow(port.get()); });
    EXPECT_EQ(port->RxHoldReasons & RxHoldDtr, 0u);
    EXPECT_EQ(window.reg(UartReg::MCR) & McrDtr, 0) << "DTR itself is raised at open";
}

TEST_F(HandFlowTest, EventCharacterKeepsItsInterruptEnable)
{
    port->IerShadow = 0xFF;
    port->SpecialChars.EventChar = 0x7E;
    kernel([&] { return ApplyHandFlow(port.get()); });
    EXPECT_EQ(port->IerShadow, 0x9F);

    port->IerShadow = 0xFF;
    port->SpecialChars.EventChar = 0;
    kernel([&] { return ApplyHandFlow(port.get()); });
    EXPECT_EQ(port->IerShadow, 0x8F);
}

TEST_F(HandFlowTest, UnmappedPortIsLeftAlone)
{
    PUCHAR registers = port->Registers;
    port->Registers = nullptr;
    port->IerShadow = 0xFF;
    kernel([&] { return ApplyHandFlow(port.get()); });
    port->Registers = registers;
    EXPECT_TRUE(window.log().empty());
    EXPECT_EQ(port->IerShadow, 0xFF);
}

} // namespace
} // namespace koru::test
