// Writes held by flow control, their total timeout, and the cancel, flush, cleanup and close
// paths of reads and writes.
#include "card_fixture.h"

#include <io/port_requests.h>
#include <io/uart_program.h>
#include <io/uart_registers.h>

namespace koru::test {
namespace {

class HeldLineTest : public CardFixture
{
protected:
    // Port 0 obeys CTS (RTS handshake); its peer, port 1, is closed and keeps RTS low, so the
    // line is held and nothing leaves port 0's transmit FIFO.
    void SetUp() override
    {
        CardFixture::SetUp();
        nullModem(0, 1);
        ASSERT_EQ(open(0)->status, STATUS_SUCCESS);
        port(0)->HandFlow.FlowReplace = SERIAL_RTS_HANDSHAKE;
        port(0)->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE;
        kernel([&] { return SynchronizeWithIsr(port(0), ApplyHandFlow, port(0)); });
    }
};

TEST_F(HeldLineTest, WriteTotalTimeoutWhileHeld)
{
    port(0)->Timeouts.WriteTotalTimeoutMultiplier = 10;
    port(0)->Timeouts.WriteTotalTimeoutConstant = 100;
    Ticks start = now();
    auto wr = write(0, pattern(64));
    runFor(700 * Ms);
    EXPECT_FALSE(wr->done);
    ASSERT_TRUE(runUntilDone(wr));
    EXPECT_EQ(wr->status, STATUS_TIMEOUT);
    // 64 x 10 + 100 ms; the timer fires on the kernel's clock tick after its due time.
    Ticks tick = kernel([] { return static_cast<Ticks>(KeQueryTimeIncrement()); });
    EXPECT_GE(wr->completedAt - start, 740 * Ms);
    EXPECT_LE(wr->completedAt - start, 740 * Ms + 2 * tick);
    // The bytes placed in the FIFO count; they are all that could be placed.
    EXPECT_GT(wr->information, 0u);
    EXPECT_LE(wr->information, port(0)->TxFillLimit);
    EXPECT_EQ(uart(0).counters().txChars, 0u);
}

TEST_F(HeldLineTest, CancelWaitingWriteLeavesCurrentRunning)
{
    auto current = write(0, pattern(300));
    auto waiting = write(0, pattern(20));
    runFor(50 * Ms);
    cancel(waiting);
    runFor(Ms);
    EXPECT_TRUE(waiting->done);
    EXPECT_EQ(waiting->status, STATUS_CANCELLED);
    EXPECT_EQ(waiting->information, 0u);
    EXPECT_FALSE(current->done);

    cancel(current);
    ASSERT_TRUE(runUntilDone(current, 10 * Ms));
    EXPECT_EQ(current->status, STATUS_CANCELLED);
    EXPECT_GT(current->information, 0u);
    EXPECT_LT(current->information, 300u);
}

TEST_F(HeldLineTest, FlushDiscardsTheWriteInServiceAndTheWaitingOnes)
{
    auto current = write(0, pattern(300));
    auto waiting = write(0, pattern(30));
    runFor(20 * Ms);
    auto fl = flush(0);
    EXPECT_EQ(fl->status, STATUS_SUCCESS);
    ASSERT_TRUE(machine.runUntil([&] { return current->done && waiting->done; }, 10 * Ms));
    EXPECT_EQ(current->status, STATUS_CANCELLED);
    // The bytes already placed in the FIFO count; none of them left the held line.
    EXPECT_GT(current->information, 0u);
    EXPECT_LE(current->information, port(0)->TxFillLimit);
    EXPECT_EQ(uart(0).counters().txChars, 0u);
    EXPECT_EQ(waiting->status, STATUS_CANCELLED);
    EXPECT_EQ(port(0)->TxHoldReasons, 0u);
}

using CancelTest = CardFixture;

TEST_F(CancelTest, CancelWaitingAndCurrentReads)
{
    nullModem(0, 1);
    open(0);
    open(1);
    auto current = read(1, 10);
    auto waiting = read(1, 10);
    runFor(10 * Ms);
    cancel(waiting);
    runFor(Ms);
    EXPECT_EQ(waiting->status, STATUS_CANCELLED);
    EXPECT_FALSE(current->done);

    write(0, {1, 2, 3});
    runFor(50 * Ms);
    cancel(current);
    ASSERT_TRUE(runUntilDone(current, 10 * Ms));
    EXPECT_EQ(current->status, STATUS_CANCELLED);
    EXPECT_EQ(current->information, 3u) << "the data received so far stays in the request";

    // The port goes on serving reads.
    auto next = read(1, 4);
    write(0, {4, 5, 6, 7});
    ASSERT_TRUE(runUntilDone(next));
    EXPECT_EQ(next->buffer, (std::vector<std::uint8_t>{4, 5, 6, 7}));
}

// On a multiprocessor the cancel of a waiting read can begin (the I/O manager has set the
// cancel flag and taken the cancel routine) just as the read before it completes and the queue
// moves on. The queue leaves that read to its cancel routine instead of starting it; started,
// it would be completed by the read path and then again by the cancel routine.
TEST_F(CancelTest, WaitingReadWhoseCancelHasBegunIsLeftToItsCancelRoutine)
{
    nullModem(0, 1);
    open(0);
    open(1);
    auto current = read(1, 3);
    auto waiting = read(1, 10);
    runFor(5 * Ms);
    PIRP irp = waiting->irp;
    PDRIVER_CANCEL routine = kernel([&] {
        irp->Cancel = TRUE;
        return IoSetCancelRoutine(irp, nullptr);
    });
    ASSERT_EQ(routine, ReadCancel);

    write(0, {1, 2, 3});
    ASSERT_TRUE(runUntilDone(current));
    EXPECT_EQ(current->buffer, (std::vector<std::uint8_t>{1, 2, 3}));
    runFor(5 * Ms);
    ASSERT_FALSE(waiting->done) << "the read being cancelled was started and completed by the read path";
    EXPECT_EQ(port(1)->ReadQueue.Current, nullptr);

    // The other processor now runs the cancel routine.
    kernel([&] {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        irp->CancelIrql = irql;
        routine(port(1)->Self, irp);
        return 0;
    });
    runFor(Ms);
    EXPECT_TRUE(waiting->done);
    EXPECT_EQ(waiting->status, STATUS_CANCELLED);
    EXPECT_EQ(waiting->completions, 1u);

    auto next = read(1, 2);
    write(0, {4, 5});
    ASSERT_TRUE(runUntilDone(next));
    EXPECT_EQ(next->buffer, (std::vector<std::uint8_t>{4, 5}));
}

TEST_F(CancelTest, CleanupCancelsEverythingOfTheHandle)
{
    nullModem(0, 1);
    open(0);
    open(1);
    auto current = read(1, 10);
    auto waiting = read(1, 10);
    write(0, {1, 2});
    runFor(20 * Ms);
    auto cl = cleanup(1);
    EXPECT_EQ(cl->status, STATUS_SUCCESS);
    ASSERT_TRUE(machine.runUntil([&] { return current->done && waiting->done; }, 10 * Ms));
    EXPECT_EQ(current->status, STATUS_CANCELLED);
    EXPECT_EQ(waiting->status, STATUS_CANCELLED);
    EXPECT_EQ(port(1)->RxCount, 0u);

    EXPECT_EQ(close(1)->status, STATUS_SUCCESS);
    EXPECT_EQ(port(1)->IsOpen, 0);
    EXPECT_EQ(kernel([&] { return ReadUart(port(1), UartReg::IER); }), 0);
}

TEST_F(CancelTest, CloseWithAReadPendingLeavesNoRequest)
{
    open(1);
    auto rd = read(1, 10);
    runFor(10 * Ms);
    EXPECT_EQ(close(1)->status, STATUS_SUCCESS);
    ASSERT_TRUE(runUntilDone(rd, 10 * Ms));
    EXPECT_EQ(rd->status, STATUS_CANCELLED);
    EXPECT_EQ(port(1)->OpenCount, 0);
    EXPECT_EQ(port(1)->IerShadow, 0);
}

} // namespace
} // namespace koru::test
