// UART initialisation and line-control encoding, checked by the registers they leave.
#include "uart_fixture.h"

#include <io/uart_program.h>
#include <io/uart_registers.h>

namespace koru::test {
namespace {

using UartInitTest = UartFixture;

using Write = std::pair<std::uint32_t, std::uint8_t>;

std::vector<Write> WritesOf(const RecordingWindow &window)
{
    std::vector<Write> writes;
    for (const auto &a : window.log())
        if (a.write)
            writes.emplace_back(a.offset, static_cast<std::uint8_t>(a.value));
    return writes;
}

// Every register write of an initialisation from the defaults (9600 bit/s, 7 data bits, even
// parity, one stop bit), in order.
TEST_F(UartInitTest, WritesTheRegistersInOrder)
{
    kernel([&] { InitializeUart(port.get()); });
    using namespace UartReg;
    const std::vector<Write> expected = {
        {MODE, 0xE0}, {EFR, 0x10}, {LCR, 0x1A}, {FCTL, 8}, {MCR, 0x00},
        // baud programming from the table row of 9600
        {MODE, 0x20}, {SAMPLE, 12}, {DLL, 128}, {DLM, 1}, {CLKSEL, 8}, {RXTRIG, 12}, {TXTRIG, 2}, {MODE, 0xE0},
        {EFR, 0x10}, {MODE, 0xE0}, {EFR, 0x10},
        {TXTRIG, 16}, {RXTRIG, 96}, {XON1, 0x11}, {XOFF1, 0x13}, {FCR, 0x5F}, {FCR, 0x5F},
        {MODE, 0xE0}, {RS485, 0x00}};
    EXPECT_EQ(WritesOf(window), expected);
}

// A searched rate restores MODE before it writes the (unscaled) trigger levels.
TEST_F(UartInitTest, SearchedRateWritesInOrder)
{
    window.preset(UartReg::MODE, 0x01);
    EXPECT_EQ(kernel([&] { return ProgramBaud(port.get(), 100000); }), STATUS_SUCCESS);
    using namespace UartReg;
    const std::vector<Write> expected = {{MODE, 0x20}, {SAMPLE, 0},   {DLL, 7},      {DLM, 0},
                                         {CLKSEL, 13}, {MODE, 0xE1}, {RXTRIG, 128}, {TXTRIG, 128}};
    EXPECT_EQ(WritesOf(window), expected);
}

TEST_F(UartInitTest, ConfiguredTriggersWinOverScaledOnes)
{
    kernel([&] { InitializeUart(port.get()); });
    // 9600 bit/s scales the triggers to 12 and 2, then the configured 96 and 16 are written.
    EXPECT_EQ(window.writesTo(UartReg::RXTRIG), (std::vector<std::uint8_t>{12, 96}));
    EXPECT_EQ(window.writesTo(UartReg::TXTRIG), (std::vector<std::uint8_t>{2, 16}));
    EXPECT_EQ(port->TxFillLimit, 16u);
    EXPECT_EQ(port->IerShadow, 0x0F);
}

TEST_F(UartInitTest, DefaultLineFormatAndCharacters)
{
    window.preset(UartReg::LCR, 0xC0);  // the two top bits survive
    window.preset(UartReg::MCR, 0x33);  // only 0x20 survives
    kernel([&] { InitializeUart(port.get()); });
    EXPECT_EQ(window.reg(UartReg::LCR), 0xC0 | 0x18 | 0x02); // 7 bits, even, one stop
    EXPECT_EQ(window.reg(UartReg::MCR), 0x20);
    EXPECT_EQ(window.reg(UartReg::XON1), 0x11);
    EXPECT_EQ(window.reg(UartReg::XOFF1), 0x13);
    EXPECT_EQ(window.reg(UartReg::FCTL), 8);
    EXPECT_EQ(window.writesTo(UartReg::FCR), (std::vector<std::uint8_t>{0x5F, 0x5F}));
}

TEST_F(UartInitTest, NineBitWordLengthProgramsEightBitsNoParity)
{
    port->LineControl.WordLength = 9;
    port->LineControl.Parity = 2;
    kernel([&] { InitializeUart(port.get()); });
    EXPECT_EQ(window.reg(UartReg::LCR) & 0x3F, 0x03);
}

TEST_F(UartInitTest, Rs485DirectionControlFollowsInterfaceMode)
{
    port->InterfaceMode = 3;
    kernel([&] { InitializeUart(port.get()); });
    EXPECT_EQ(window.reg(UartReg::MODE) & 0x04, 0x04);
    EXPECT_EQ(window.reg(UartReg::RS485) & 0x20, 0x20);

    port->InterfaceMode = 1;
    kernel([&] { InitializeUart(port.get()); });
    EXPECT_EQ(window.reg(UartReg::MODE) & 0x04, 0);
    EXPECT_EQ(window.reg(UartReg::RS485) & 0x20, 0);
}

TEST_F(UartInitTest, RefusedStoredRateKeepsDivisor)
{
    kernel([&] { InitializeUart(port.get()); });
    port->CurrentBaud = 1000000;
    window.clearLog();
    kernel([&] { InitializeUart(port.get()); });
    EXPECT_TRUE(window.writesTo(UartReg::DLL).empty());
    EXPECT_EQ(window.reg(UartReg::DLL), 128);
    EXPECT_EQ(window.reg(UartReg::DLM), 1);
}

TEST_F(UartInitTest, ResetClearsBothFifosBeforeInitialising)
{
    kernel([&] { ResetUart(port.get()); });
    std::vector<std::uint8_t> fcr = window.writesTo(UartReg::FCR);
    ASSERT_EQ(fcr.size(), 4u);
    EXPECT_EQ(window.log()[0].offset, UartReg::FCR);
    EXPECT_EQ(window.log()[0].value, 0x5Fu);
}

struct LineCase {
    UCHAR stopBits, parity, wordLength;
    bool valid;
    UCHAR lcr;
};

class EncodeLineControlTest : public ::testing::TestWithParam<LineCase>
{
};

TEST_P(EncodeLineControlTest, Encodes)
{
    const LineCase &c = GetParam();
    UCHAR lcr = 0xEE;
    EXPECT_EQ(EncodeLineControl(c.stopBits, c.parity, c.wordLength, &lcr), c.valid);
    if (c.valid)
        EXPECT_EQ(lcr, c.lcr);
    else
        EXPECT_EQ(lcr, 0xEE);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, EncodeLineControlTest,
    ::testing::Values(LineCase{0, 0, 8, true, 0x03}, LineCase{0, 2, 7, true, 0x1A}, LineCase{0, 1, 5, true, 0x08},
                      LineCase{0, 3, 6, true, 0x29}, LineCase{0, 4, 8, true, 0x3B}, LineCase{1, 0, 5, true, 0x04},
                      LineCase{2, 0, 6, true, 0x05}, LineCase{2, 0, 8, true, 0x07},
                      LineCase{0, 2, 9, true, 0x3B},  // nine-bit: space parity whatever is asked
                      LineCase{1, 0, 8, false, 0}, LineCase{2, 0, 5, false, 0}, LineCase{3, 0, 8, false, 0},
                      LineCase{0, 5, 8, false, 0}, LineCase{0, 0, 4, false, 0}, LineCase{0, 0, 10, false, 0}));

TEST_F(UartInitTest, NinthBitLcrValues)
{
    kernel([&] { ProgramNinthBitMode(port.get(), 0x3B); });
    EXPECT_EQ(port->NinthBitMarkLcr, 0x2B);
    EXPECT_EQ(port->NinthBitSpaceLcr, 0x3B);
    EXPECT_EQ(window.reg(UartReg::TXTRIG), 1);
    EXPECT_EQ(window.reg(UartReg::RXTRIG), 0);
}

TEST_F(UartInitTest, BurstSizeAboveFifoIsLimited)
{
    SetTxBurstSize(port.get(), 64);
    EXPECT_EQ(port->TxFillLimit, 64u);
    SetTxBurstSize(port.get(), 200);
    EXPECT_EQ(port->TxBurstSize, 128u);
    EXPECT_EQ(port->TxFillLimit, 128u);
    SetTxBurstSize(port.get(), 0);
    EXPECT_EQ(port->TxFillLimit, 128u);
}

TEST_F(UartInitTest, EmulatedXoffLoopsTheCharacterOnlyWithInBandFlow)
{
    kernel([&] { EmulateXoff(port.get()); });
    EXPECT_TRUE(window.writesTo(UartReg::DATA).empty());
    EXPECT_EQ(port->TxHoldReasons & TxHoldXoff, TxHoldXoff);

    window.preset(UartReg::EFR, 0x0A);
    kernel([&] { EmulateXoff(port.get()); });
    EXPECT_EQ(window.writesTo(UartReg::DATA), std::vector<std::uint8_t>{0x13});
    std::vector<std::uint8_t> mcr = window.writesTo(UartReg::MCR);
    ASSERT_EQ(mcr.size(), 2u);
    EXPECT_EQ(mcr[0] & 0x10, 0x10); // loopback on while the XOFF is written
    EXPECT_EQ(mcr[1] & 0x10, 0);

    window.clearLog();
    kernel([&] { EmulateXon(port.get()); });
    EXPECT_EQ(window.writesTo(UartReg::EFR), (std::vector<std::uint8_t>{0x00, 0x0A}));
    EXPECT_EQ(port->TxHoldReasons & TxHoldXoff, 0u);
}

} // namespace
} // namespace koru::test
