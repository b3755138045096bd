// setConfig: the line read back from the far end of a pty pair, the value rules, the stored
// record and the failure trace.
#include "debug_trace.h"
#include "qelserial.h"
#include "pty_pair.h"

#include <asm/termbits.h>

#include <gtest/gtest.h>

#include <string>

using koru::test::PtyPair;

namespace {

QelSerial::Settings settingsFor(const PtyPair &pty, qint32 baud, qint32 dataBits, qint32 parity,
                                qint32 stopBits, qint32 flow)
{
    QelSerial::Settings s;
    s.name = QString::fromStdString(pty.name());
    s.baudRate = baud;
    s.dataBits = dataBits;
    s.parity = parity;
    s.stopBits = stopBits;
    s.flowControl = flow;
    s.runMode = 3;
    return s;
}

// A pseudo-terminal keeps what it is given except the character size and the parity enable
// bit (it always reports 8 data bits without parity); those two are checked on the
// composed settings in termios_line_test.cpp.
struct LineCase {
    qint32 baud, dataBits, parity, stopBits, flow;
    std::uint32_t parityKind; // of PARODD | CMSPAR
    bool parityCheck;         // INPCK
    bool twoStop;
    bool rtsCts;
    bool xonXoff;
};

class QelSerialLine : public ::testing::TestWithParam<LineCase>
{
};

} // namespace

TEST_P(QelSerialLine, SettingsReachTheTty)
{
    const LineCase c = GetParam();
    PtyPair pty;
    QelSerial port;
    ASSERT_TRUE(port.openByName(QString::fromStdString(pty.name())));
    ASSERT_TRUE(port.setConfig(settingsFor(pty, c.baud, c.dataBits, c.parity, c.stopBits, c.flow)));

    const PtyPair::LineState line = pty.lineState();
    EXPECT_EQ(line.ospeed, static_cast<std::uint32_t>(c.baud));
    EXPECT_EQ(line.ispeed, static_cast<std::uint32_t>(c.baud));
    EXPECT_EQ(line.cflag & (PARODD | CMSPAR), c.parityKind);
    EXPECT_EQ((line.iflag & INPCK) != 0, c.parityCheck);
    EXPECT_EQ((line.cflag & CSTOPB) != 0, c.twoStop);
    EXPECT_EQ((line.cflag & CRTSCTS) != 0, c.rtsCts);
    EXPECT_EQ((line.iflag & IXON) != 0, c.xonXoff);
    EXPECT_EQ((line.iflag & IXOFF) != 0, c.xonXoff);
    // Binary raw mode: nothing translates, echoes or interprets bytes.
    EXPECT_EQ(line.lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(line.oflag & OPOST, 0u);
    EXPECT_EQ(line.iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_NE(line.cflag & CREAD, 0u);
    port.close();
}

INSTANTIATE_TEST_SUITE_P(
    Lines, QelSerialLine,
    ::testing::Values(
        LineCase{9600, 8, 0, 1, 0, 0, false, false, false, false},
        LineCase{115200, 7, 2, 2, 1, 0, true, true, true, false},                // even
        LineCase{12345, 6, 3, 1, 2, PARODD, true, false, false, true},          // odd, odd speed
        LineCase{921600, 5, 4, 3, 0, CMSPAR, true, true, false, false},         // space, 1.5 stop
        LineCase{250000, 8, 5, 1, 0, CMSPAR | PARODD, true, false, false, false}, // mark
        // Values outside the codes: parity 1, stop bits 0 and 4, flow 3 give none/one/none.
        LineCase{19200, 8, 1, 0, 3, 0, false, false, false, false},
        LineCase{38400, 8, 1, 4, 3, 0, false, false, false, false},
        LineCase{57600, 8, 7, 2, -1, 0, false, true, false, false}),
    [](const auto &info) {
        const LineCase &c = info.param;
        return "baud" + std::to_string(c.baud) + "_bits" + std::to_string(c.dataBits) + "_parity" +
               std::to_string(c.parity) + "_stop" + std::to_string(c.stopBits) + "_flow" +
               std::to_string(c.flow < 0 ? 99 : c.flow);
    });

TEST(QelSerialConfig, ChangingSettingsClearsThePreviousOnes)
{
    PtyPair pty;
    QelSerial port;
    ASSERT_TRUE(port.openByName(QString::fromStdString(pty.name())));
    ASSERT_TRUE(port.setConfig(settingsFor(pty, 4800, 7, 5, 2, 1)));
    ASSERT_TRUE(port.setConfig(settingsFor(pty, 4800, 8, 0, 1, 2)));
    PtyPair::LineState line = pty.lineState();
    EXPECT_EQ(line.cflag & (PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(line.iflag & IXON, 0u);
    ASSERT_TRUE(port.setConfig(settingsFor(pty, 4800, 8, 0, 1, 0)));
    line = pty.lineState();
    EXPECT_EQ(line.iflag & (IXON | IXOFF | INPCK), 0u);
    port.close();
}

TEST(QelSerialConfig, GetSettingsReturnsTheStoredRecordAndIgnoresNull)
{
    PtyPair pty;
    QelSerial port;
    ASSERT_TRUE(port.openByName(QString::fromStdString(pty.name())));
    const QelSerial::Settings given = settingsFor(pty, 12345, 7, 1, 4, 3);
    ASSERT_TRUE(port.setConfig(given));
    port.getSettings(nullptr); // must not crash or change anything
    QelSerial::Settings got;
    port.getSettings(&got);
    // The record is kept as given, not as normalised for the line.
    EXPECT_EQ(got.name, given.name);
    EXPECT_EQ(got.baudRate, 12345);
    EXPECT_EQ(got.dataBits, 7);
    EXPECT_EQ(got.parity, 1);
    EXPECT_EQ(got.stopBits, 4);
    EXPECT_EQ(got.flowControl, 3);
    EXPECT_EQ(got.runMode, 3);
    port.close();
}

namespace {
struct FailCase {
    const char *what;
    bool open;
    qint32 baud, dataBits;
    qint32 expectedError;
    const char *expectedTrace;
};
class QelSerialFailedConfig : public ::testing::TestWithParam<FailCase>
{
};
} // namespace

TEST_P(QelSerialFailedConfig, KeepsTheRecordAndTracesTheStep)
{
    const FailCase c = GetParam();
    PtyPair pty;
    QelSerial port;
    if (c.open) {
        ASSERT_TRUE(port.openByName(QString::fromStdString(pty.name())));
    }
    const PtyPair::LineState before = pty.lineState();
    const QelSerial::Settings given = settingsFor(pty, c.baud, c.dataBits, 2, 2, 1);

    DebugTrace trace;
    EXPECT_FALSE(port.setConfig(given)) << c.what;
    EXPECT_EQ(port.lastError(), c.expectedError) << c.what;
    EXPECT_EQ(trace.captured(), QStringList{QString::fromLatin1(c.expectedTrace)}) << c.what;

    QelSerial::Settings got;
    port.getSettings(&got);
    EXPECT_EQ(got.baudRate, c.baud);
    EXPECT_EQ(got.dataBits, c.dataBits);
    EXPECT_EQ(got.parity, 2);
    // A refused line leaves the tty as it was.
    const PtyPair::LineState after = pty.lineState();
    EXPECT_EQ(after.cflag, before.cflag);
    EXPECT_EQ(after.ospeed, before.ospeed);
    port.close();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, QelSerialFailedConfig,
    ::testing::Values(
        // No device: the line cannot be read (bad handle maps to 7).
        FailCase{"not open", false, 9600, 8, QelSerial::ResourceBusy, "1"},
        // Values no UART runs are refused when applying (invalid parameter maps to 8).
        FailCase{"nine data bits", true, 9600, 9, QelSerial::UnsupportedOperation, "2"},
        FailCase{"four data bits", true, 9600, 4, QelSerial::UnsupportedOperation, "2"},
        FailCase{"zero speed", true, 0, 8, QelSerial::UnsupportedOperation, "2"},
        FailCase{"negative speed", true, -9600, 8, QelSerial::UnsupportedOperation, "2"}),
    [](const auto &info) {
        std::string n = info.param.what;
        for (auto &ch : n)
            if (ch == ' ')
                ch = '_';
        return n;
    });
