// LineRelay: a serial cable between two pseudo-terminal pairs, for tests.
//
// It joins two pty masters, so the two slaves behave as two ports wired with a null-modem
// cable: what one slave writes, the other reads. It can
//   - pass bytes through as fast as they come (Pacing::PassThrough), or
//   - pace them at the line rate the sending port was set to (Pacing::LineRate): the relay
//     reads the sending slave's settings on the master (TCGETS2, the termios2 form of
//     tcgetattr: a pty master reports its slave's termios, speed included), and delivers the bytes at one character per frame time,
//     handed over in bursts of about 4 ms of line time (as a receive FIFO would). A pty keeps the speed and the stop bits but always reports 8 data bits
//     without parity (the kernel forces CS8 and clears PARENB), so a frame is 1 + 8 + stop
//     bits unless frameBits() overrides it;
//   - inject one fault at a chosen stream position of either direction: corrupt the byte
//     (XOR with a mask), drop it, send it twice, or hold it (and all that follows) back for
//     a while before it goes on.
// Stream positions count the bytes the sending slave wrote, from 0, per direction.
//
//   koru::test::PtyPair a, b;
//   koru::test::LineRelay relay(a.masterFd(), b.masterFd());
//   relay.addFault(koru::test::Direction::AtoB, koru::test::LineFault::drop(1000));
//   relay.start();   // a.name() and b.name() are now two ports on one cable
//
// The masters are switched to non-blocking mode while the relay runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace koru::test {

enum class Direction { AtoB = 0, BtoA = 1 };
enum class Pacing { PassThrough, LineRate };

struct LineFault {
    enum class Kind { Corrupt, Drop, Duplicate, Delay };
    Kind kind = Kind::Corrupt;
    std::uint64_t position = 0;
    std::uint8_t xorMask = 0xFF;
    std::chrono::milliseconds hold{0}; // Delay: how long the line pauses

    static LineFault corrupt(std::uint64_t pos, std::uint8_t mask = 0xFF)
    {
        return {Kind::Corrupt, pos, mask, {}};
    }
    static LineFault drop(std::uint64_t pos) { return {Kind::Drop, pos, 0, {}}; }
    static LineFault duplicate(std::uint64_t pos) { return {Kind::Duplicate, pos, 0, {}}; }
    static LineFault delayed(std::uint64_t pos, std::chrono::milliseconds d)
    {
        return {Kind::Delay, pos, 0, d};
    }
};

class LineRelay
{
public:
    LineRelay(int masterA, int masterB, Pacing pacing = Pacing::PassThrough);
    ~LineRelay(); // stops the relay and restores the masters' flags
    LineRelay(const LineRelay &) = delete;
    LineRelay &operator=(const LineRelay &) = delete;

    void addFault(Direction dir, LineFault fault); // any time; applies to positions not yet read
    void start();
    void stop();

    // Bytes taken from the sending slave / handed to the receiving slave, per direction.
    std::uint64_t taken(Direction dir) const;
    std::uint64_t delivered(Direction dir) const;

    // Overrides the frame length used for pacing (start + data + parity + stop bits).
    void frameBits(int bits) { frameBitsOverride = bits; }

private:
    struct Lane;
    void run();

    int fds[2];
    int savedFlags[2];
    Pacing pacing;
    std::atomic<int> frameBitsOverride{0};
    std::atomic<bool> running{false};
    int wakePipe[2] = {-1, -1};
    std::thread worker;
    std::mutex faultLock;
    std::vector<LineFault> faults[2];
    std::atomic<std::uint64_t> takenCount[2];
    std::atomic<std::uint64_t> deliveredCount[2];
};

} // namespace koru::test
