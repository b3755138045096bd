// The bridge over the real driver on the simulated card: a plain termios program on the pty's
// slave sets its line, and the settings reach the port's UART; a binary block crosses the null
// modem to the other port and back, byte for byte. The machine runs paced, as the bridge needs.
#include "card_fixture.h"

#include <koru_simhost/port_bridge.h>
#include <koru_store/machine_stores.h>
#include <koru_win32/process.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace koru::test;

namespace {

class Bridge : public CardFixture
{
protected:
    void SetUp() override
    {
        CardFixture::SetUp(); // the ports are installed as COM3 and COM4
        nullModem(0, 1);
        process_ = std::make_unique<koru::win32::Process>("bridge.exe");
        binding_ = std::make_unique<koru::win32::ThreadBinding>(*process_);
        linkPath_ = folder / "tty" / "COM3";
        machine.startPaced();
    }

    void TearDown() override
    {
        machine.stopPaced();
        binding_.reset();
        process_.reset();
        CardFixture::TearDown();
    }

    // The far port, as a Windows program opens it, with the framing the program will use.
    HANDLE openPeer(DWORD baud, BYTE parity, BYTE stopBits)
    {
        HANDLE h = CreateFileW(u"\\\\.\\COM4", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        EXPECT_TRUE(GetCommState(h, &dcb));
        dcb.BaudRate = baud;
        dcb.ByteSize = 8;
        dcb.Parity = parity;
        dcb.fParity = parity != NOPARITY;
        dcb.StopBits = stopBits;
        EXPECT_TRUE(SetCommState(h, &dcb));
        COMMTIMEOUTS timeouts{};
        timeouts.ReadTotalTimeoutConstant = 5000; // a read ends when full, or after 5 s
        EXPECT_TRUE(SetCommTimeouts(h, &timeouts));
        return h;
    }

    std::unique_ptr<koru::win32::Process> process_;
    std::unique_ptr<koru::win32::ThreadBinding> binding_;
    std::filesystem::path linkPath_;
};

// Every byte value, four times.
std::vector<std::uint8_t> binaryBlock()
{
    std::vector<std::uint8_t> block(1024);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF);
    return block;
}

// Reads `length` bytes from a tty; fewer when nothing comes for `quietMs` (a guard against a
// hang, not a measure).
std::vector<std::uint8_t> readAll(int fd, std::size_t length, int quietMs = 20000)
{
    std::vector<std::uint8_t> got;
    while (got.size() < length) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, quietMs) <= 0)
            break;
        std::uint8_t buffer[512];
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, length - got.size()));
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

} // namespace

TEST_F(Bridge, APlainTermiosProgramSetsThePortAndMovesABinaryBlockBothWays)
{
    koru::simhost::PortBridge bridge(*process_, {"COM3", linkPath_, {}, {}});
    EXPECT_EQ(std::filesystem::read_symlink(linkPath_), bridge.slavePath());

    // The program: raw mode at 57600 bit/s, odd parity checked, two stop bits.
    const int fd = ::open(linkPath_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B57600);
    t.c_cflag |= PARENB | PARODD | CSTOPB | CLOCAL | CREAD;
    t.c_iflag |= INPCK;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);

    // The port's UART runs what the program asked for, with DTR up while the program has it.
    const bool set = machine.runUntil(
        [&] { return bridge.counts().settingsApplied >= 2 && uart(0).dtrOut(); }, 10'000 * Ms);
    ASSERT_TRUE(set);
    EXPECT_EQ(port(0)->CurrentBaud, 57600u);
    const koru::hw::FrameFormat format = uart(0).lineFormat();
    EXPECT_EQ(format.dataBits, 8);
    EXPECT_EQ(format.parity, koru::hw::ParityOdd);
    EXPECT_EQ(format.stopHalfBits, 4);

    HANDLE peer = openPeer(57600, ODDPARITY, TWOSTOPBITS);
    const std::vector<std::uint8_t> block = binaryBlock();

    // Program to port: the peer reads what the program wrote.
    ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    std::vector<std::uint8_t> atPeer(block.size(), 0);
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(peer, atPeer.data(), static_cast<DWORD>(atPeer.size()), &n, nullptr));
    EXPECT_EQ(n, block.size());
    EXPECT_EQ(atPeer, block);

    // Port to program: the program reads what the peer wrote.
    std::vector<std::uint8_t> back(block.rbegin(), block.rend());
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(peer, back.data(), static_cast<DWORD>(back.size()), &written, nullptr));
    EXPECT_EQ(readAll(fd, back.size()), back);

    // The bridge has counted every byte the program and the peer have read.
    const koru::simhost::BridgeCounts counts = bridge.counts();
    EXPECT_EQ(counts.toPort, block.size());
    EXPECT_EQ(counts.fromPort, back.size());
    EXPECT_EQ(counts.settingsRefused, 0u);
    ::close(fd);
    CloseHandle(peer);
}

TEST_F(Bridge, DtrFollowsTheProgramAndTheHangUpSpeed)
{
    koru::simhost::PortBridge bridge(*process_, {"COM3", linkPath_, {}, {}});
    EXPECT_FALSE(uart(0).dtrOut()); // nobody has the pty open
    const int fd = ::open(linkPath_.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(machine.runUntil([&] { return uart(0).dtrOut() && uart(0).rtsOut(); }, 10'000 * Ms));
    // Speed 0 hangs the line up.
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfsetspeed(&t, B0);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    EXPECT_TRUE(machine.runUntil([&] { return !uart(0).dtrOut(); }, 10'000 * Ms));
    ::cfsetspeed(&t, B9600);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    EXPECT_TRUE(machine.runUntil([&] { return uart(0).dtrOut(); }, 10'000 * Ms));
    // The last close drops the lines again.
    ::close(fd);
    EXPECT_TRUE(machine.runUntil([&] { return !uart(0).dtrOut() && !uart(0).rtsOut(); }, 10'000 * Ms));
}

TEST_F(Bridge, APortThatCannotBeOpenedIsNamedInTheError)
{
    HANDLE held = CreateFileW(u"\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    struct Case {
        const char *com;
        const char *message;
    } cases[] = {{"COM3", "COM3 is open in another program"}, {"COM9", "COM9 is not a port of this machine"}};
    for (const Case &c : cases) {
        try {
            koru::simhost::PortBridge bridge(*process_, {c.com, linkPath_, {}, {}});
            ADD_FAILURE() << c.com << " was bridged";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(linkPath_))) << c.com;
    }
    CloseHandle(held);
}

namespace {

// What the program does to its end of the bridge while a stream crosses it.
enum class Stress {
    None,
    SlowReaderWithRtsCts, // reads a little at a time: the pty fills, RTS/CTS holds the peer back
    SettingsChurn,        // changes a setting that moves no bits (its XOFF character) again and again
    OutputFlushes,        // flushes its own output (tcflush TCOFLUSH): the port's transmit queue only
};

struct StressCase {
    const char *name;
    Stress stress;
    bool toProgram; // the stream runs from the peer port to the program (else the other way)
};

void PrintTo(const StressCase &c, std::ostream *os)
{
    *os << c.name;
}

class BridgeStream : public Bridge, public ::testing::WithParamInterface<StressCase>
{
};

// A stream that repeats no block, so that a lost or doubled stretch cannot line up.
std::vector<std::uint8_t> streamOf(std::size_t length)
{
    std::vector<std::uint8_t> data(length);
    for (std::size_t i = 0; i < length; ++i)
        data[i] = static_cast<std::uint8_t>(i * 131 + i / 251 + i / 65521);
    return data;
}

int openProgramEnd(const std::filesystem::path &link, bool rtsCts)
{
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B921600);
    t.c_cflag |= CLOCAL | CREAD;
    if (rtsCts)
        t.c_cflag |= CRTSCTS;
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// One act of the stress (on the program's thread, between its reads or writes).
void stressOnce(int fd, Stress stress, unsigned round)
{
    switch (stress) {
    case Stress::SettingsChurn: {
        termios t{};
        ::tcgetattr(fd, &t);
        t.c_cc[VSTOP] = static_cast<cc_t>(0x13 + round % 8); // a new value at each look, mostly
        ::tcsetattr(fd, TCSANOW, &t);
        break;
    }
    case Stress::OutputFlushes:
        ::tcflush(fd, TCOFLUSH);
        break;
    case Stress::None:
    case Stress::SlowReaderWithRtsCts:
        break;
    }
}

} // namespace

// The bridge loses no byte of a stream in either direction whatever the program does to its
// end meanwhile (short pty writes and a full pty included), as long as what it does moves no
// bits: every byte arrives once, in order.
TEST_P(BridgeStream, EveryByteArrivesOnceInOrder)
{
    const StressCase &c = GetParam();
    const bool rtsCts = c.stress == Stress::SlowReaderWithRtsCts;
    koru::simhost::PortBridge bridge(*process_, {"COM3", linkPath_, {}, {}});
    const int fd = openProgramEnd(linkPath_, rtsCts);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(machine.runUntil(
        [&] { return bridge.appliedLine().baudRate == 921600 && bridge.appliedLine().rtsCts == rtsCts && uart(0).dtrOut(); },
        10'000 * Ms));
    HANDLE peer = openPeer(921600, NOPARITY, ONESTOPBIT);
    if (rtsCts) {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(peer, &dcb));
        dcb.fOutxCtsFlow = TRUE; // the bridged port's RTS holds the peer back
        ASSERT_TRUE(SetCommState(peer, &dcb));
    }
    const std::vector<std::uint8_t> data = streamOf(48 * 1024);
    std::vector<std::uint8_t> got;
    std::atomic<bool> programDone{false};

    if (c.toProgram) {
        std::thread program([&] {
            unsigned round = 0;
            while (got.size() < data.size()) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 20000) <= 0) // a guard against a hang, not a measure
                    break;
                std::uint8_t buffer[4096];
                const std::size_t want = rtsCts ? 64 : sizeof buffer;
                const ssize_t n = ::read(fd, buffer, std::min(want, data.size() - got.size()));
                if (n <= 0)
                    break;
                got.insert(got.end(), buffer, buffer + n);
                // The bridge never counts fewer bytes than the program has read.
                const std::uint64_t counted = bridge.counts().fromPort;
                if (counted < got.size())
                    ADD_FAILURE() << "the bridge counts " << counted << " bytes handed over, the program read "
                                  << got.size();
                stressOnce(fd, c.stress, ++round);
                if (rtsCts)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            programDone = true;
        });
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(peer, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
        EXPECT_EQ(written, data.size());
        program.join();
    } else {
        std::thread program([&] {
            std::size_t sent = 0;
            unsigned round = 0;
            while (sent < data.size()) {
                const ssize_t n = ::write(fd, data.data() + sent, std::min<std::size_t>(1024, data.size() - sent));
                if (n <= 0)
                    break;
                sent += static_cast<std::size_t>(n);
                // A flush of its own output would drop bytes by request: only settings here.
                if (c.stress == Stress::SettingsChurn)
                    stressOnce(fd, c.stress, ++round);
            }
            ::tcdrain(fd);
            programDone = true;
        });
        while (got.size() < data.size()) {
            std::vector<std::uint8_t> block(data.size() - got.size());
            DWORD n = 0;
            if (!ReadFile(peer, block.data(), static_cast<DWORD>(block.size()), &n, nullptr) || n == 0)
                break; // 5 s without a byte: a guard against a hang, not a measure
            got.insert(got.end(), block.begin(), block.begin() + n);
            // The bridge never counts fewer bytes than the peer has read.
            const std::uint64_t counted = bridge.counts().toPort;
            if (counted < got.size())
                ADD_FAILURE() << "the bridge counts " << counted << " bytes written to the port, the peer read "
                              << got.size();
        }
        program.join();
    }
    ASSERT_TRUE(programDone);
    if (c.stress == Stress::SettingsChurn) {
        EXPECT_GT(bridge.counts().settingsApplied, 3u) << "the settings changes reached the port";
    }
    EXPECT_EQ(got.size(), data.size());
    const auto firstDifference = std::mismatch(got.begin(), got.end(), data.begin(), data.end());
    EXPECT_TRUE(got == data) << "first difference at byte " << (firstDifference.first - got.begin());
    {
        COMSTAT status{};
        DWORD errors = 0;
        EXPECT_TRUE(ClearCommError(peer, &errors, &status));
        EXPECT_EQ(errors, 0u) << "the peer saw line errors";
    }
    ::close(fd);
    CloseHandle(peer);
}

INSTANTIATE_TEST_SUITE_P(
    Stresses, BridgeStream,
    ::testing::Values(StressCase{"ToTheProgram", Stress::None, true},
                      StressCase{"ToASlowProgramWithRtsCts", Stress::SlowReaderWithRtsCts, true},
                      StressCase{"ToAProgramChangingItsSettings", Stress::SettingsChurn, true},
                      StressCase{"ToAProgramFlushingItsOutput", Stress::OutputFlushes, true},
                      StressCase{"FromTheProgram", Stress::None, false},
                      StressCase{"FromAProgramChangingItsSettings", Stress::SettingsChurn, false}),
    [](const ::testing::TestParamInfo<StressCase> &info) { return std::string(info.param.name); });
