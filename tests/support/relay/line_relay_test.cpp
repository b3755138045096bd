// The relay between two pty masters: both directions, each kind of fault at its position,
// and pacing that follows the sending port's speed as the master reports it.
#include "pty_cable.h"

#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <chrono>
#include <fcntl.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace koru::test {
namespace {

// The slave end as a port under test would use it.
class Slave
{
public:
    explicit Slave(const PtyPair &pair) : fd(::open(pair.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~Slave() { ::close(fd); }

    void write(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
        }
    }

    std::string read(size_t count, int timeoutMs)
    {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    void setSpeed(unsigned int baud)
    {
        termios2 t{};
        ASSERT_EQ(::ioctl(fd, TCGETS2, &t), 0);
        t.c_cflag &= ~CBAUD;
        t.c_cflag |= BOTHER;
        t.c_ispeed = t.c_ospeed = baud;
        ASSERT_EQ(::ioctl(fd, TCSETS2, &t), 0);
    }

private:
    int fd;
};

std::string counting(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + 3);
    return s;
}

TEST(LineRelay, CarriesBothDirections)
{
    PtyCable cable;
    cable.line().start();
    Slave a(cable.a());
    Slave b(cable.b());
    const std::string there = counting(100000);
    const std::string back = counting(5000).substr(1);
    std::thread writer([&] { a.write(there); });
    b.write(back);
    EXPECT_EQ(b.read(there.size(), 10000), there);
    writer.join();
    EXPECT_EQ(a.read(back.size(), 10000), back);
    EXPECT_EQ(cable.line().taken(Direction::AtoB), there.size());
    EXPECT_EQ(cable.line().delivered(Direction::BtoA), back.size());
}

struct FaultCase {
    const char *name;
    LineFault fault;
    std::string (*expect)(std::string);
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class LineRelayFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LineRelayFault, AppliesAtItsPosition)
{
    PtyCable cable;
    cable.line().addFault(Direction::BtoA, GetParam().fault);
    cable.line().start();
    Slave a(cable.a());
    Slave b(cable.b());
    const std::string sent = counting(3000);
    const std::string expected = GetParam().expect(sent);
    b.write(sent);
    EXPECT_EQ(a.read(expected.size(), 10000), expected);
    EXPECT_EQ(a.read(1, 50), ""); // nothing beyond
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LineRelayFault,
    ::testing::Values(
        FaultCase{"corrupt", LineFault::corrupt(1234, 0x0F),
                  [](std::string s) { s[1234] = static_cast<char>(s[1234] ^ 0x0F); return s; }},
        FaultCase{"drop", LineFault::drop(0), [](std::string s) { return s.substr(1); }},
        FaultCase{"duplicate", LineFault::duplicate(2999),
                  [](std::string s) { return s + s[2999]; }},
        FaultCase{"delay", LineFault::delayed(1500, std::chrono::milliseconds(30)),
                  [](std::string s) { return s; }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LineRelay, DelayHoldsTheLineAtThePosition)
{
    PtyCable cable;
    cable.line().addFault(Direction::AtoB, LineFault::delayed(1000, std::chrono::milliseconds(600)));
    cable.line().start();
    Slave a(cable.a());
    Slave b(cable.b());
    const std::string sent = counting(2000);
    a.write(sent);
    // Everything before the position arrives; the rest waits behind the held byte.
    EXPECT_EQ(b.read(1000, 5000), sent.substr(0, 1000));
    EXPECT_EQ(b.read(1, 100), "");
    EXPECT_EQ(b.read(1000, 10000), sent.substr(1000));
}

TEST(LineRelay, PacesAtTheSendersSpeed)
{
    PtyCable cable(Pacing::LineRate);
    cable.line().start();
    Slave a(cable.a());
    Slave b(cable.b());
    a.setSpeed(1200); // 120 characters a second
    a.write(counting(300));
    // 300 characters need 2.5 s at 1200 bit/s: after 0.3 s far fewer can have arrived.
    const std::string early = b.read(300, 300);
    EXPECT_LT(early.size(), 150u);
    EXPECT_EQ(early, counting(300).substr(0, early.size()));
    // The relay reads the speed from the master as it goes: a faster port finishes quickly.
    a.setSpeed(4000000);
    EXPECT_EQ(early + b.read(300 - early.size(), 10000), counting(300));
}

} // namespace
} // namespace koru::test
