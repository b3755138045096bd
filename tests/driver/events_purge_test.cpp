// Serial events for a pending wait-on-mask request, modem-status hold reasons, and the two
// purges, on the simulated card.
#include "card_fixture.h"

#include <io/interrupt_service.h>
#include <io/port_requests.h>
#include <io/uart_program.h>
#include <io/uart_registers.h>

namespace koru::test {
namespace {

class EventsTest : public CardFixture
{
protected:
    void SetUp() override
    {
        CardFixture::SetUp();
        nullModem(0, 1);
        ASSERT_EQ(open(0)->status, STATUS_SUCCESS);
        ASSERT_EQ(open(1)->status, STATUS_SUCCESS);
    }

    // A wait-on-mask request entered into the port's mask queue, as the control dispatch does.
    std::shared_ptr<Request> waitOnMask(unsigned index)
    {
        auto request = std::make_shared<Request>();
        requests.push_back(request);
        request->buffer.assign(sizeof(ULONG), 0xEE);
        koru::machine::ProcessorGuard guard(machine.lock());
        PDEVICE_OBJECT device = card->portDevice(index);
        PIRP irp = IoAllocateIrp(1, FALSE);
        request->irp = irp;
        irp->AssociatedIrp.SystemBuffer = request->buffer.data();
        IoSetCompletionRoutine(irp, RecordCompletion, request.get(), TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->DeviceObject = device;
        stack->FileObject = &files[index];
        stack->Parameters.DeviceIoControl.OutputBufferLength = sizeof(ULONG);
        IoMarkIrpPending(irp);
        (void)StartRequest(&port(index)->MaskQueue, device, irp, WaitCancel);
        return request;
    }

    static ULONG events(const Request &r) { return *reinterpret_cast<const ULONG *>(r.buffer.data()); }
};

TEST_F(EventsTest, ReceivedCharacterCompletesAPendingWait)
{
    port(1)->WaitMask = SERIAL_EV_RXCHAR;
    auto wait = waitOnMask(1);
    runFor(10 * Ms);
    EXPECT_FALSE(wait->done);
    write(0, {0x33});
    ASSERT_TRUE(runUntilDone(wait, 100 * Ms));
    EXPECT_EQ(wait->status, STATUS_SUCCESS);
    EXPECT_EQ(wait->information, sizeof(ULONG));
    EXPECT_EQ(events(*wait), static_cast<ULONG>(SERIAL_EV_RXCHAR));
    EXPECT_EQ(port(1)->PendingEvents, 0u);
}

TEST_F(EventsTest, EventAlreadyNotedCompletesAtOnce)
{
    port(1)->WaitMask = SERIAL_EV_RXCHAR;
    write(0, {0x33});
    ASSERT_TRUE(machine.runUntil([&] { return port(1)->PendingEvents != 0; }, 100 * Ms));
    auto wait = waitOnMask(1);
    runFor(Ms);
    EXPECT_TRUE(wait->done);
    EXPECT_EQ(events(*wait), static_cast<ULONG>(SERIAL_EV_RXCHAR));
}

TEST_F(EventsTest, ZeroMaskCompletesWithNoEvents)
{
    port(1)->WaitMask = 0;
    auto wait = waitOnMask(1);
    runFor(Ms);
    EXPECT_TRUE(wait->done);
    EXPECT_EQ(wait->status, STATUS_SUCCESS);
    EXPECT_EQ(events(*wait), 0u);
}

TEST_F(EventsTest, CancelledWaitCompletesCancelled)
{
    port(1)->WaitMask = SERIAL_EV_RXCHAR;
    auto wait = waitOnMask(1);
    auto waiting = waitOnMask(1);
    runFor(Ms);
    cancel(waiting);
    runFor(Ms);
    EXPECT_EQ(waiting->status, STATUS_CANCELLED);
    EXPECT_FALSE(wait->done);
    cancel(wait);
    ASSERT_TRUE(runUntilDone(wait, 10 * Ms));
    EXPECT_EQ(wait->status, STATUS_CANCELLED);
    EXPECT_EQ(port(1)->PendingWait, nullptr);
}

TEST_F(EventsTest, LastByteIntoTheFifoRaisesTxEmpty)
{
    port(0)->WaitMask = SERIAL_EV_TXEMPTY;
    auto wait = waitOnMask(0);
    auto wr = write(0, pattern(40));
    ASSERT_TRUE(runUntilDone(wait, 200 * Ms));
    EXPECT_EQ(events(*wait), static_cast<ULONG>(SERIAL_EV_TXEMPTY));
    ASSERT_TRUE(runUntilDone(wr));
}

TEST_F(EventsTest, PeerLinesRaiseModemEventsAndHoldReasons)
{
    port(1)->WaitMask = SERIAL_EV_CTS | SERIAL_EV_DSR;
    port(1)->HandFlow.ControlHandShake |= SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE;
    auto wait = waitOnMask(1);
    kernel([&] {
        SetRts(port(0), false); // CTS of port 1 goes low
        return 0;
    });
    ASSERT_TRUE(runUntilDone(wait, 100 * Ms));
    EXPECT_NE(events(*wait) & SERIAL_EV_CTS, 0u);
    EXPECT_NE(port(1)->TxHoldReasons & TxHoldCts, 0u);
    EXPECT_EQ(port(1)->TxHoldReasons & TxHoldDsr, 0u) << "DSR is still up";

    kernel([&] {
        SetRts(port(0), true);
        return 0;
    });
    runFor(10 * Ms);
    UCHAR msr = kernel([&] {
        UCHAR value = 0;
        struct Ctx {
            PortExtension *port;
            UCHAR *value;
        } ctx{port(1), &value};
        SynchronizeWithIsr(port(1), [](PVOID c) -> BOOLEAN {
            auto *x = static_cast<Ctx *>(c);
            *x->value = HandleModemStatus(x->port);
            return FALSE;
        }, &ctx);
        return value;
    });
    EXPECT_NE(msr & 0x10, 0) << "CTS is up again";
    EXPECT_EQ(port(1)->TxHoldReasons & TxHoldCts, 0u);
}

using PurgeTest = CardFixture;

TEST_F(PurgeTest, TransmitPurgeUnderFlowControlCancelsTheWriteAndEmptiesTheFifo)
{
    nullModem(0, 1);
    open(0);
    port(0)->HandFlow.FlowReplace = SERIAL_RTS_HANDSHAKE;
    kernel([&] { return SynchronizeWithIsr(port(0), ApplyHandFlow, port(0)); });
    auto wr = write(0, pattern(100)); // port 1 is closed: CTS low, the line is held
    runFor(20 * Ms);
    EXPECT_GT(kernel([&] { return TxFifoLevel(port(0)); }), 0u);
    kernel([&] {
        PurgeTransmit(port(0));
        return 0;
    });
    ASSERT_TRUE(runUntilDone(wr, 10 * Ms));
    EXPECT_EQ(wr->status, STATUS_CANCELLED);
    EXPECT_EQ(kernel([&] { return TxFifoLevel(port(0)); }), 0u);
    EXPECT_EQ(uart(0).counters().txChars, 0u);
}

// Under flow control the transmit purge resets the transmit FIFO until it is empty. It used to
// reset both FIFOs in its second round, and bytes the peer had sent, still in the receive FIFO,
// were lost by a purge of the transmit side. Found by the seeded machine campaign:
// campaign_machine --seed 8778 --count 1 --in-process.
TEST_F(PurgeTest, TransmitPurgeUnderFlowControlKeepsWhatWasReceived)
{
    nullModem(0, 1);
    open(0);
    open(1);
    port(1)->HandFlow.FlowReplace = SERIAL_RTS_HANDSHAKE;
    kernel([&] { return SynchronizeWithIsr(port(1), ApplyHandFlow, port(1)); });
    const auto data = pattern(10);
    auto wr = write(0, data);
    ASSERT_TRUE(runUntilDone(wr));
    // All ten are in, the receive time-out (four characters of silence) has not come yet.
    runFor(2 * Ms);
    const ULONG inFifo = kernel([&] { return RxFifoLevel(port(1)); });
    ASSERT_GT(inFifo, 0u);
    kernel([&] {
        PurgeTransmit(port(1));
        return 0;
    });
    EXPECT_EQ(kernel([&] { return RxFifoLevel(port(1)) + port(1)->RxCount; }), 10u);
    port(1)->Timeouts = SERIAL_TIMEOUTS{};
    port(1)->Timeouts.ReadTotalTimeoutConstant = 50;
    auto rd = read(1, 10);
    ASSERT_TRUE(runUntilDone(rd));
    EXPECT_EQ(std::vector<std::uint8_t>(rd->buffer.begin(), rd->buffer.begin() + static_cast<long>(rd->information)), data);
}

// Without flow control the FIFO empties by itself; at 300 bit/s sixteen characters take more
// than half a second. The purge lets it empty for a bounded time, outside the interrupt lock,
// then discards the rest; it used to hold the processor, under the lock, for up to two FIFO
// times (a minute at 50 bit/s).
TEST_F(PurgeTest, TransmitPurgeWithoutFlowControlWaitsABoundedTime)
{
    nullModem(0, 1);
    lineSettings(0, 300);
    lineSettings(1, 300);
    open(0);
    open(1);
    auto wr = write(0, pattern(100));
    runFor(50 * Ms);
    ASSERT_GT(kernel([&] { return TxFifoLevel(port(0)); }), 4u);
    Ticks start = now();
    kernel([&] {
        PurgeTransmit(port(0));
        return 0;
    });
    EXPECT_LE(now() - start, 21 * Ms) << "the purge held the processor";
    EXPECT_EQ(kernel([&] { return TxFifoLevel(port(0)); }), 0u);
    ASSERT_TRUE(runUntilDone(wr, 10 * Ms));
    EXPECT_EQ(wr->status, STATUS_CANCELLED);
    EXPECT_LT(wr->information, 100u);
}

TEST_F(PurgeTest, ReceivePurgeEmptiesFifoAndBuffer)
{
    nullModem(0, 1);
    open(0);
    open(1);
    auto wr = write(0, pattern(200));
    ASSERT_TRUE(runUntilDone(wr));
    runFor(5 * Ms);
    EXPECT_GT(port(1)->RxCount, 0u);
    kernel([&] {
        return SynchronizeWithIsr(port(1), [](PVOID c) -> BOOLEAN {
            PurgeReceiveFifo(static_cast<PortExtension *>(c));
            return FALSE;
        }, port(1));
    });
    EXPECT_EQ(port(1)->RxCount, 0u);
    EXPECT_EQ(kernel([&] { return RxFifoLevel(port(1)); }), 0u);
}

} // namespace
} // namespace koru::test
