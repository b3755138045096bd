// The tty settings composed for a line: every bit, including those a pseudo-terminal does not
// keep (character size, parity enable).
#include "line_of.h"
#include "termiosline.h"

#include <gtest/gtest.h>

#include <string>

using namespace koru::serial;

namespace {

// Settings as a tty in cooked mode has them, with some modem and character settings that
// must survive.
termios2 cookedTty()
{
    termios2 t{};
    t.c_iflag = ICRNL | IXON | IXANY | IMAXBEL | BRKINT | IGNPAR;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = B9600 | CS8 | CREAD | HUPCL | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
    t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 5;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    return t;
}

struct ComposeCase {
    LineSettings line;
    tcflag_t csize;
    tcflag_t parity; // of PARENB | PARODD | CMSPAR
    bool twoStop;
    bool rtsCts;
    bool xonXoff;
};

class TermiosCompose : public ::testing::TestWithParam<ComposeCase>
{
};

} // namespace

TEST_P(TermiosCompose, SetsTheLineAndRawMode)
{
    const ComposeCase c = GetParam();
    termios2 t = cookedTty();
    applyLine(t, c.line);
    EXPECT_EQ(t.c_cflag & CSIZE, c.csize);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity != 0);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtsCts);
    EXPECT_EQ((t.c_iflag & IXON) != 0, c.xonXoff);
    EXPECT_EQ((t.c_iflag & IXOFF) != 0, c.xonXoff);
    EXPECT_EQ(t.c_iflag & IXANY, 0u);
    // Any speed: BOTHER in both directions with the rate itself.
    EXPECT_EQ(t.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ((t.c_cflag >> IBSHIFT) & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ(t.c_ospeed, c.line.baudRate);
    EXPECT_EQ(t.c_ispeed, c.line.baudRate);
    // Raw binary mode, reads not held in the tty, no carrier needed.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | BRKINT | IGNPAR), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    // What the line does not name is kept: modem control on close, XON/XOFF characters.
    EXPECT_NE(t.c_cflag & HUPCL, 0u);
    EXPECT_NE(t.c_iflag & IMAXBEL, 0u);
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, TermiosCompose,
    ::testing::Values(
        ComposeCase{lineOf(9600, 8, Parity::None, StopBits::One, FlowControl::None), CS8, 0, false, false, false},
        ComposeCase{lineOf(115200, 7, Parity::Even, StopBits::Two, FlowControl::RtsCts), CS7, PARENB, true,
                    true, false},
        ComposeCase{lineOf(12345, 6, Parity::Odd, StopBits::One, FlowControl::XonXoff), CS6, PARENB | PARODD,
                    false, false, true},
        ComposeCase{lineOf(75, 5, Parity::Space, StopBits::OneAndHalf, FlowControl::None), CS5,
                    PARENB | CMSPAR, true, false, false},
        ComposeCase{lineOf(3000000, 8, Parity::Mark, StopBits::One, FlowControl::None), CS8,
                    PARENB | CMSPAR | PARODD, false, false, false}),
    [](const auto &info) {
        return "baud" + std::to_string(info.param.line.baudRate) + "_bits" +
               std::to_string(info.param.line.dataBits);
    });

TEST(TermiosCompose, BitsPerCharacter)
{
    EXPECT_EQ(bitsPerCharacter(lineOf(9600, 8, Parity::None, StopBits::One, FlowControl::None)), 10u);
    EXPECT_EQ(bitsPerCharacter(lineOf(9600, 7, Parity::Even, StopBits::Two, FlowControl::None)), 11u);
    EXPECT_EQ(bitsPerCharacter(lineOf(9600, 5, Parity::Mark, StopBits::OneAndHalf, FlowControl::None)), 9u);
}
