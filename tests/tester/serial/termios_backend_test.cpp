// The termios backend below QelSerial: time limits, flow control that really holds the
// line, and device paths.
#include "termiosbackend.h"
#include "pty_pair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace koru::serial;
using koru::test::PtyPair;

namespace {

constexpr char Xon = 0x11;
constexpr char Xoff = 0x13;

class TermiosBackendTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(backend.open(pty.name()), 0);
        LineSettings line;
        line.baudRate = 115200;
        line.flow = FlowControl::XonXoff;
        ASSERT_EQ(backend.setLine(line).error, 0);
        Timeouts t;
        t.readIntervalMs = NoIntervalLimit;
        t.readTotalConstantMs = 20;
        t.writeTotalConstantMs = 50; // short, so a held line ends the write quickly
        ASSERT_EQ(backend.setTimeouts(t).error, 0);
    }

    // 9600 bit/s (slow enough that a read holding some bytes sleeps while the rest comes)
    // and 100-s windows for reads and writes, so only bytes, a purge or a hang-up end them.
    void slowLineLongWindows()
    {
        LineSettings line;
        line.baudRate = 9600;
        ASSERT_EQ(backend.setLine(line).error, 0);
        Timeouts t;
        t.readIntervalMs = NoIntervalLimit;
        t.readTotalConstantMs = 100000;
        t.writeTotalConstantMs = 100000;
        ASSERT_EQ(backend.setTimeouts(t).error, 0);
    }

    // Reads one byte, retrying while it is on its way to the slave.
    char readOne()
    {
        char c = 0;
        for (int i = 0; i < 100; ++i) {
            const IoResult r = backend.read(&c, 1);
            if (r.error != 0 || r.count == 1)
                break;
        }
        return c;
    }

    PtyPair pty;
    TermiosBackend backend;
};

} // namespace

TEST_F(TermiosBackendTest, XoffHoldsWritesUntilTheWriteTimeAndXonReleasesThem)
{
    // The tty handles its input in order: once the marker after XOFF has been read, the
    // XOFF has stopped the output.
    pty.writeMaster(std::string(1, Xoff) + "A");
    ASSERT_EQ(readOne(), 'A');
    const IoResult held = backend.write("0123456789", 10);
    EXPECT_EQ(held.error, 0);
    EXPECT_EQ(held.count, 0); // nothing accepted before the write time ran out
    EXPECT_EQ(pty.readMaster(1, 50), "");

    pty.writeMaster(std::string(1, Xon) + "B");
    ASSERT_EQ(readOne(), 'B');
    const IoResult flowing = backend.write("0123456789", 10);
    EXPECT_EQ(flowing.error, 0);
    EXPECT_EQ(flowing.count, 10);
    EXPECT_EQ(pty.readMaster(10, 5000), "0123456789");
}

TEST_F(TermiosBackendTest, PurgeFromAnotherThreadAbortsAHeldWrite)
{
    Timeouts t;
    t.readIntervalMs = NoIntervalLimit;
    t.readTotalConstantMs = 20;
    t.writeTotalConstantMs = 100000; // the port's own limit: held, the write would wait 100 s
    ASSERT_EQ(backend.setTimeouts(t).error, 0);
    pty.writeMaster(std::string(1, Xoff) + "A");
    ASSERT_EQ(readOne(), 'A');

    std::atomic<bool> finished{false};
    IoResult held;
    std::thread writer([&] {
        held = backend.write("0123456789", 10);
        finished = true;
    });
    // Purge until the writer has ended: a purge that comes before the write has begun does
    // not concern it, the next one does.
    for (int i = 0; i < 2000 && !finished; ++i) {
        EXPECT_EQ(backend.purge(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool abortedByPurge = finished;
    // Release the line: a write still waiting would now send its bytes.
    pty.writeMaster(std::string(1, Xon) + "B");
    writer.join();
    EXPECT_TRUE(abortedByPurge);
    EXPECT_EQ(held.error, 0);
    EXPECT_EQ(held.count, 0);
    ASSERT_EQ(readOne(), 'B');
    EXPECT_EQ(pty.readMaster(1, 100), "");
    // The line works on after the purge.
    ASSERT_EQ(backend.write("ok", 2).count, 2);
    EXPECT_EQ(pty.readMaster(2, 5000), "ok");
}

// A read that waits without limit on an idle line, and one that holds some bytes and waits
// for the rest: a purge from another thread ends both, with what they had taken.
TEST_F(TermiosBackendTest, PurgeFromAnotherThreadAbortsAHeldRead)
{
    slowLineLongWindows(); // held, a read would wait 100 s
    for (const std::string before : {"", "abc"}) {
        // The bytes wait at the slave before the read begins, and the read has taken them
        // (none wait any more) before the first purge.
        pty.writeMaster(before);
        ASSERT_TRUE(pty.waitUntilWaitingAtSlave(before.size()));
        std::atomic<bool> finished{false};
        IoResult held;
        char buf[64] = {};
        std::thread reader([&] {
            held = backend.read(buf, sizeof buf);
            finished = true;
        });
        if (!before.empty()) {
            EXPECT_TRUE(pty.waitUntilWaitingAtSlave(0)) << "the read did not take the bytes";
        }
        for (int i = 0; i < 2000 && !finished; ++i) {
            EXPECT_EQ(backend.purge(), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const bool abortedByPurge = finished;
        if (!finished)
            pty.writeMaster(std::string(64, 'x')); // fill the read so the thread ends
        reader.join();
        EXPECT_TRUE(abortedByPurge) << '"' << before << '"';
        EXPECT_EQ(held.error, 0);
        // Bytes taken before the purge are handed over.
        EXPECT_EQ(std::string(buf, static_cast<size_t>(held.count)), before);
    }
    // The line works on after the purges.
    Timeouts t;
    t.readIntervalMs = NoIntervalLimit;
    t.readTotalConstantMs = 20;
    t.writeTotalConstantMs = 100000;
    ASSERT_EQ(backend.setTimeouts(t).error, 0);
    pty.writeMaster("ok");
    std::string got;
    for (int i = 0; i < 100 && got.size() < 2; ++i)
        got += readOne();
    EXPECT_EQ(got, "ok");
}

// A purge with no transfer in flight does not end the next one: the read still collects
// its bytes, the write still sends its own.
TEST_F(TermiosBackendTest, APurgeBeforeATransferDoesNotEndIt)
{
    Timeouts t;
    t.readIntervalMs = NoIntervalLimit;
    t.readTotalConstantMs = 100000; // only the bytes, not the time, end the read
    t.writeTotalConstantMs = 100000;
    ASSERT_EQ(backend.setTimeouts(t).error, 0);
    ASSERT_EQ(backend.purge(), 0);
    ASSERT_EQ(backend.purge(), 0);
    pty.writeMaster("xyz");
    char buf[3] = {};
    const IoResult r = backend.read(buf, sizeof buf);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r.count)), "xyz");
    ASSERT_EQ(backend.purge(), 0);
    EXPECT_EQ(backend.write("done", 4).count, 4);
    EXPECT_EQ(pty.readMaster(4, 5000), "done");
}

// A read that holds some bytes keeps collecting what arrives later in its window and
// returns once its buffer is full, not after the first bytes.
TEST_F(TermiosBackendTest, AReadCollectsLaterBytesUntilItsBufferIsFull)
{
    slowLineLongWindows();
    char buf[6] = {};
    IoResult r;
    pty.writeMaster("abc");
    ASSERT_TRUE(pty.waitUntilWaitingAtSlave(3));
    std::thread reader([&] { r = backend.read(buf, sizeof buf); });
    EXPECT_TRUE(pty.waitUntilWaitingAtSlave(0)) << "the read did not take the first three";
    pty.writeMaster("def");
    reader.join();
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r.count)), "abcdef");
}

// A line that hangs up while a read holds bytes and waits for more: the read hands the
// bytes over, the next one reports the hang-up.
TEST_F(TermiosBackendTest, HangUpEndsAReadThatHoldsBytes)
{
    slowLineLongWindows();
    char buf[16] = {};
    IoResult r;
    // The hang-up flushes what still waits at the slave, so it comes only once the read holds
    // both bytes.
    pty.writeMaster("ab");
    ASSERT_TRUE(pty.waitUntilWaitingAtSlave(2));
    std::thread reader([&] { r = backend.read(buf, sizeof buf); });
    EXPECT_TRUE(pty.waitUntilWaitingAtSlave(0)) << "the read did not take the bytes";
    pty.closeMaster();
    reader.join();
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(r.count)), "ab");
    EXPECT_EQ(backend.read(buf, sizeof buf).error, EIO);
}

TEST_F(TermiosBackendTest, FlowControlCharactersAreNotDataWithXonXoff)
{
    pty.writeMaster(std::string("a") + Xoff + Xon + "b");
    std::string got;
    got += readOne();
    got += readOne();
    EXPECT_EQ(got, "ab");
}

TEST_F(TermiosBackendTest, WithoutFlowControlEveryByteIsData)
{
    LineSettings line;
    line.baudRate = 115200;
    ASSERT_EQ(backend.setLine(line).error, 0);
    const std::string all = std::string("\x11\x13\r\n\0\x7f\x03\x1a", 8);
    pty.writeMaster(all);
    std::string got;
    for (size_t i = 0; i < all.size(); ++i)
        got += readOne();
    EXPECT_EQ(got, all);
    // And nothing written is translated on the way out.
    ASSERT_EQ(backend.write(all.data(), static_cast<std::uint32_t>(all.size())).count, 8);
    EXPECT_EQ(pty.readMaster(all.size(), 5000), all);
}

TEST_F(TermiosBackendTest, ReadFillsTheBufferWhenEnoughArrives)
{
    pty.writeMaster("0123456789");
    char buf[10];
    std::string got;
    for (int i = 0; i < 100 && got.size() < 10; ++i) {
        const IoResult r = backend.read(buf, static_cast<std::uint32_t>(10 - got.size()));
        ASSERT_EQ(r.error, 0);
        got.append(buf, static_cast<size_t>(r.count));
    }
    EXPECT_EQ(got, "0123456789");
}

TEST_F(TermiosBackendTest, ImmediateReadTimeoutsReturnAtOnceWithNothing)
{
    Timeouts t;
    t.readIntervalMs = NoIntervalLimit; // with both totals 0: return at once
    ASSERT_EQ(backend.setTimeouts(t).error, 0);
    char c = 'x';
    const IoResult r = backend.read(&c, 1);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(c, 'x');
}

TEST_F(TermiosBackendTest, AbortFromAnotherThreadEndsAHeldWriteAndDiscardsNothing)
{
    // The write is held by XOFF; an abort ends it with what it handed over, and unlike a
    // purge it leaves the tty's queues alone: bytes waiting to be read are still there.
    Timeouts t;
    t.readIntervalMs = NoIntervalLimit;
    t.readTotalConstantMs = 20;
    t.writeTotalConstantMs = 100000;
    ASSERT_EQ(backend.setTimeouts(t).error, 0);
    pty.writeMaster(std::string(1, Xoff) + "A");
    ASSERT_EQ(readOne(), 'A');

    std::atomic<bool> finished{false};
    IoResult held;
    std::thread writer([&] {
        held = backend.write("0123456789", 10);
        finished = true;
    });
    pty.writeMaster("still here");
    for (int i = 0; i < 2000 && !finished; ++i) {
        EXPECT_EQ(backend.abortWrite(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool ended = finished;
    pty.writeMaster(std::string(1, Xon));
    writer.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(held.error, 0);
    EXPECT_EQ(held.count, 0);
    char got[16] = {};
    IoResult r;
    std::string text;
    for (int i = 0; i < 100 && text.size() < 10; ++i) {
        r = backend.read(got, sizeof got);
        text.append(got, static_cast<size_t>(r.count));
    }
    EXPECT_EQ(text, "still here");
}

TEST(TermiosBackendPaths, StaysInsideDev)
{
    EXPECT_EQ(TermiosBackend::devicePath("ttyS0"), "/dev/ttyS0");
    EXPECT_EQ(TermiosBackend::devicePath("pts/3"), "/dev/pts/3");
    EXPECT_EQ(TermiosBackend::devicePath("serial/by-id/usb-x"), "/dev/serial/by-id/usb-x");
    // A typed path names the device as it stands, without a second "/dev/" in front.
    EXPECT_EQ(TermiosBackend::devicePath("/dev/pts/4"), "/dev/pts/4");
    EXPECT_EQ(TermiosBackend::devicePath("/dev/serial/by-id/usb-x"), "/dev/serial/by-id/usb-x");
    for (const char *bad : {"", "..", ".", "../etc/passwd", "pts/../../etc", "a/./b", "x/..", "/dev/../etc/passwd"})
        EXPECT_EQ(TermiosBackend::devicePath(bad), "") << bad;
    EXPECT_EQ(TermiosBackend::devicePath(std::string("tty\0S0", 6)), "");
}

TEST(TermiosBackendClosed, EveryCallReportsABadHandle)
{
    TermiosBackend backend;
    EXPECT_FALSE(backend.isOpen());
    EXPECT_EQ(backend.setLine({}).error, EBADF);
    EXPECT_EQ(backend.setLine({}).failedStep, ConfigStep::ReadLine);
    EXPECT_EQ(backend.setTimeouts({}).failedStep, ConfigStep::ReadTimeouts);
    EXPECT_EQ(backend.purge(), EBADF);
    char c;
    EXPECT_EQ(backend.read(&c, 1).error, EBADF);
    EXPECT_EQ(backend.write(&c, 1).error, EBADF);
    unsigned char reply[RunModeReplySize] = {};
    EXPECT_FALSE(backend.requestRunMode(reply));
}

TEST(TermiosBackendOpen, OpenErrors)
{
    TermiosBackend backend;
    EXPECT_EQ(backend.open("ttyKORU_no_such_port"), ENOENT);
    EXPECT_EQ(backend.open("null"), ENOTTY);
    EXPECT_EQ(backend.open("../etc/hostname"), ENOENT);
    EXPECT_EQ(backend.open("/dev/null"), ENOTTY); // a typed path must still be a tty
    PtyPair pty;
    ASSERT_EQ(backend.open(pty.name()), 0);
    TermiosBackend second;
    EXPECT_EQ(second.open(pty.name()), EBUSY);
    EXPECT_EQ(second.open(pty.slavePath()), EBUSY); // the same device by its full path
    backend.close();
    EXPECT_EQ(second.open(pty.slavePath()), 0);
}

TEST(TermiosBackendModem, APseudoTerminalCarriesNoModemLines)
{
    PtyPair pty;
    TermiosBackend backend;
    ASSERT_EQ(backend.open(pty.name()), 0);
    ModemStatus status;
    EXPECT_EQ(backend.readModemStatus(status), ENOTTY);
    EXPECT_EQ(backend.setDtr(true), ENOTTY);
    EXPECT_EQ(backend.setRts(false), ENOTTY);
    TermiosBackend closed;
    EXPECT_EQ(closed.readModemStatus(status), EBADF);
    EXPECT_EQ(closed.setBreak(true), EBADF);
    EXPECT_EQ(closed.abortWrite(), EBADF);
}
