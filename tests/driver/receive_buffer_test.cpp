// The receive buffer: overflow with and without flow control, the RX80FULL event point, and
// queue stalls while a request is in service.
#include "card_fixture.h"

#include <io/uart_program.h>

#include <algorithm>

namespace koru::test {
namespace {

constexpr std::size_t BufferSize = 16384;

class ReceiveBufferTest : public CardFixture
{
protected:
    void SetUp() override
    {
        CardFixture::SetUp();
        nullModem(0, 1);
        lineSettings(0, 921600);
        lineSettings(1, 921600);
        ASSERT_EQ(open(0)->status, STATUS_SUCCESS);
        ASSERT_EQ(open(1)->status, STATUS_SUCCESS);
    }

    void useRtsHandshake(unsigned index)
    {
        port(index)->HandFlow.FlowReplace = SERIAL_RTS_HANDSHAKE;
        port(index)->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE;
        kernel([&] { return SynchronizeWithIsr(port(index), ApplyHandFlow, port(index)); });
    }

    std::vector<std::uint8_t> readAll(unsigned index, std::size_t length)
    {
        auto rd = read(index, static_cast<ULONG>(length));
        EXPECT_TRUE(runUntilDone(rd, 5'000 * Ms));
        return std::vector<std::uint8_t>(rd->buffer.begin(), rd->buffer.begin() + rd->information);
    }
};

// The sender sits on a card of its own interrupt level, so that the receiving port is served
// only for its own interrupts and the twenty extra bytes arrive in one FIFO load.
TEST_F(ReceiveBufferTest, FullBufferWithoutFlowControlReplacesTheNewestBytes)
{
    auto sender = addCard(2, 0xE0200000, Vector + 1, Level + 1);
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        cables.clear();
        cables.push_back(std::make_unique<koru::hw::NullModemCable>(machine.scheduler(), sender->hardware().port(0),
                                                                    uart(1)));
    }
    target = sender.get();
    lineSettings(0, 921600);
    ASSERT_EQ(open(0)->status, STATUS_SUCCESS);

    std::vector<std::uint8_t> data = pattern(BufferSize + 20);
    auto fill = write(0, std::vector<std::uint8_t>(data.begin(), data.begin() + BufferSize));
    ASSERT_TRUE(runUntilDone(fill, 2'000 * Ms));
    target = nullptr;
    ASSERT_TRUE(machine.runUntil([&] { return port(1)->RxCount == BufferSize; }, 100 * Ms));
    EXPECT_EQ(port(1)->ErrorWord, 0u);

    target = sender.get();
    auto more = write(0, std::vector<std::uint8_t>(data.end() - 20, data.end()));
    ASSERT_TRUE(runUntilDone(more));
    target = nullptr;
    runFor(20 * Ms);
    EXPECT_EQ(port(1)->RxCount, BufferSize);
    EXPECT_NE(port(1)->ErrorWord & SERIAL_ERROR_QUEUEOVERRUN, 0u);
    EXPECT_EQ(port(1)->PerfStats.BufferOverrunErrorCount, 20u);

    std::vector<std::uint8_t> expected(data.begin(), data.begin() + BufferSize - 20);
    expected.insert(expected.end(), data.end() - 20, data.end());
    std::vector<std::uint8_t> got = readAll(1, BufferSize);
    ASSERT_EQ(got.size(), expected.size());
    auto mismatch = std::mismatch(got.begin(), got.end(), expected.begin());
    EXPECT_TRUE(mismatch.first == got.end()) << "first difference at " << (mismatch.first - got.begin());
    sender->remove();
}

TEST_F(ReceiveBufferTest, FullBufferWithRtsHandshakeHoldsTheSender)
{
    useRtsHandshake(0);
    useRtsHandshake(1);
    std::vector<std::uint8_t> data = pattern(BufferSize + 500);
    auto wr = write(0, data);
    runFor(1'000 * Ms);
    EXPECT_EQ(port(1)->RxCount, BufferSize);
    EXPECT_EQ(port(1)->ErrorWord, 0u);
    EXPECT_FALSE(wr->done) << "the sender is held while the receiver's buffer is full";

    std::vector<std::uint8_t> got = readAll(1, BufferSize);
    std::vector<std::uint8_t> rest = readAll(1, 500);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, data);
    ASSERT_TRUE(runUntilDone(wr));
    EXPECT_EQ(wr->status, STATUS_SUCCESS);
    EXPECT_EQ(port(1)->ErrorWord, 0u);
}

// A read that wants more than a full buffer and the held FIFO together, with no timeouts, is
// started while flow control holds the sender. The buffer goes into the read so that the held
// bytes have room and the sender is released; otherwise nothing would ever move again.
TEST_F(ReceiveBufferTest, LargeReadAgainstAFullHeldBufferReleasesTheSender)
{
    useRtsHandshake(0);
    useRtsHandshake(1);
    std::vector<std::uint8_t> data = pattern(BufferSize + 500);
    auto wr = write(0, data);
    runFor(1'000 * Ms);
    ASSERT_EQ(port(1)->RxCount, BufferSize);
    ASSERT_FALSE(wr->done);

    auto rd = read(1, static_cast<ULONG>(data.size()));
    ASSERT_TRUE(runUntilDone(rd, 1'000 * Ms)) << "the read and the held sender wait for each other";
    EXPECT_EQ(rd->status, STATUS_SUCCESS);
    ASSERT_EQ(rd->information, data.size());
    auto mismatch = std::mismatch(rd->buffer.begin(), rd->buffer.end(), data.begin());
    EXPECT_TRUE(mismatch.first == rd->buffer.end()) << "first difference at " << (mismatch.first - rd->buffer.begin());
    ASSERT_TRUE(runUntilDone(wr));
    EXPECT_EQ(wr->status, STATUS_SUCCESS);
    EXPECT_EQ(port(1)->ErrorWord, 0u);
}

TEST_F(ReceiveBufferTest, PortWithoutBufferDropsAndCountsWhatArrives)
{
    PUCHAR buffer = port(1)->RxBuffer;
    port(1)->RxBuffer = nullptr;
    auto wr = write(0, pattern(300));
    ASSERT_TRUE(runUntilDone(wr));
    runFor(5 * Ms);
    port(1)->RxBuffer = buffer;
    EXPECT_EQ(port(1)->RxCount, 0u);
    EXPECT_EQ(port(1)->PerfStats.BufferOverrunErrorCount, 300u);
    EXPECT_NE(port(1)->ErrorWord & SERIAL_ERROR_QUEUEOVERRUN, 0u);
    EXPECT_EQ(uart(1).counters().overruns, 0u) << "the UART itself lost nothing";
}

TEST_F(ReceiveBufferTest, Rx80FullIsRaisedAbove12288Bytes)
{
    kernel([&] {
        port(1)->WaitMask = SERIAL_EV_RX80FULL;
        return 0;
    });
    auto wr = write(0, pattern(12288));
    ASSERT_TRUE(runUntilDone(wr));
    ASSERT_TRUE(machine.runUntil([&] { return port(1)->RxCount == 12288; }, 100 * Ms));
    EXPECT_EQ(port(1)->PendingEvents & SERIAL_EV_RX80FULL, 0u) << "12288 bytes do not exceed the point";
    auto more = write(0, {0x55});
    ASSERT_TRUE(runUntilDone(more));
    ASSERT_TRUE(machine.runUntil([&] { return port(1)->RxCount == 12289; }, 100 * Ms));
    EXPECT_NE(port(1)->PendingEvents & SERIAL_EV_RX80FULL, 0u);
}

TEST_F(ReceiveBufferTest, BufferedBytesComeBeforeNewOnesInARead)
{
    write(0, {1, 2, 3, 4});
    ASSERT_TRUE(machine.runUntil([&] { return port(1)->RxCount == 4; }, 100 * Ms));
    auto rd = read(1, 14);
    EXPECT_FALSE(rd->done) << "a read takes nothing at start unless all it wants is there";
    write(0, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
    ASSERT_TRUE(runUntilDone(rd));
    EXPECT_EQ(rd->buffer, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

// A read of one byte is the exception to "all or nothing at start": it waits when nothing is
// there and takes a buffered byte at once.
TEST_F(ReceiveBufferTest, OneByteReadWaitsForOrTakesItsByte)
{
    auto first = read(1, 1);
    EXPECT_FALSE(first->done);
    write(0, {0x21, 0x22});
    ASSERT_TRUE(runUntilDone(first));
    EXPECT_EQ(first->buffer, std::vector<std::uint8_t>{0x21});
    ASSERT_TRUE(machine.runUntil([&] { return port(1)->RxCount == 1; }, 100 * Ms)) << "the second byte is kept";

    auto second = read(1, 1);
    EXPECT_TRUE(second->done);
    EXPECT_EQ(second->status, STATUS_SUCCESS);
    EXPECT_EQ(second->buffer, std::vector<std::uint8_t>{0x22});
    EXPECT_EQ(port(1)->RxCount, 0u);
}

TEST_F(ReceiveBufferTest, QueuesStallOnlyWhenIdle)
{
    auto rd = read(1, 4);
    EXPECT_TRUE(kernel([&] { return StallAllIfIdle(port(1)); })) << "a read is in service";
    EXPECT_EQ(port(1)->WriteQueue.StallCount, 0);

    write(0, {1, 2, 3, 4});
    ASSERT_TRUE(runUntilDone(rd));
    EXPECT_FALSE(kernel([&] { return StallAllIfIdle(port(1)); }));

    // Stalled: a new read waits and takes nothing until the queues restart.
    write(0, {5, 6});
    ASSERT_TRUE(machine.runUntil([&] { return port(1)->RxCount == 2; }, 100 * Ms));
    auto stalled = read(1, 2);
    runFor(50 * Ms);
    EXPECT_FALSE(stalled->done);
    EXPECT_EQ(port(1)->RxCount, 2u);
    kernel([&] {
        RestartAllRequests(port(1));
        return 0;
    });
    ASSERT_TRUE(runUntilDone(stalled));
    EXPECT_EQ(stalled->buffer, (std::vector<std::uint8_t>{5, 6}));
}

} // namespace
} // namespace koru::test
