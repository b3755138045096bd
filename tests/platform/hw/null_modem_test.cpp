// Two ports on a null-modem cable: blocks in the right machine time, modem lines, break,
// rate and framing mismatches, nine-bit characters, loopback.
#include "card_fixture.h"

#include <koru_hw/host_stream.h>

namespace koru::hw::test {
namespace {

using namespace uart;

class NullModemBlock : public NullModemPair
{
protected:
    // Sends n bytes from A to B at the rate, both served by interrupts; checks content and
    // that byte k reached B no sooner than k character times and the last one within five
    // character times of the physical minimum.
    void exchange(RateSetting rate, double bitsPerSecond, std::size_t n)
    {
        MiniDriver drv(sched, line);
        auto &tx = drv.add(card, 0);
        auto &rx = drv.add(card, 1);
        a.setup(rate, 0x03, IerRxData | IerTx);
        b.setup(rate, 0x03, IerRxData | IerTx);
        const auto data = pattern(n);
        const Ticks start = sched.now();
        drv.write(tx, data);
        const double frame = 10.0 * TicksPerSecond / bitsPerSecond;
        auto frames = [&](std::size_t k) { return static_cast<Ticks>(static_cast<double>(k) * frame); };
        ASSERT_TRUE(sched.runUntilTrue([&] { return rx.received.size() == n; }, start + frames(n + 50)));
        EXPECT_EQ(rx.received, data);
        for (std::size_t k = 0; k < n; ++k)
            ASSERT_GE(rx.receivedAt[k] - start, frames(k + 1)) << k;
        const Ticks took = rx.receivedAt.back() - start;
        EXPECT_LE(took, frames(n + 5) + 1);
        EXPECT_GT(rx.timeouts, 0u); // the tail below the trigger came by time-out
        EXPECT_EQ(drv.storms(), 0u);
        EXPECT_EQ(card.port(0).counters().txChars, n);
    }
};

TEST_F(NullModemBlock, At9600) { exchange(Rate9600, 9600, 1000); }

TEST_F(NullModemBlock, At921600) { exchange(Rate921600, 921600, 20000); }

TEST_F(NullModemPair, BothDirectionsAtOnce)
{
    MiniDriver drv(sched, line);
    auto &pa = drv.add(card, 0);
    auto &pb = drv.add(card, 1);
    a.setup(Rate115200, 0x03, IerRxData | IerTx);
    b.setup(Rate115200, 0x03, IerRxData | IerTx);
    const auto ab = pattern(3000, 1), ba = pattern(2500, 2);
    drv.write(pa, ab);
    drv.write(pb, ba);
    ASSERT_TRUE(sched.runUntilTrue([&] { return pb.received.size() == ab.size() && pa.received.size() == ba.size(); },
                                   TicksPerSecond));
    EXPECT_EQ(pb.received, ab);
    EXPECT_EQ(pa.received, ba);
}

TEST_F(NullModemPair, ModemLinesCrossWithDeltas)
{
    a.setup(Rate9600);
    b.setup(Rate9600);
    b.rd(Msr); // clear what the cable's arrival reported
    a.wr(Mcr, McrRts);
    EXPECT_EQ(b.rd(Msr), MsrCts | MsrDeltaCts);
    EXPECT_EQ(b.rd(Msr), MsrCts); // deltas clear on read
    a.wr(Mcr, McrRts | McrDtr);
    EXPECT_EQ(b.rd(Msr), MsrCts | MsrDsr | MsrDcd | MsrDeltaDsr | MsrDeltaDcd);
    a.wr(Mcr, 0);
    EXPECT_EQ(b.rd(Msr), MsrDeltaCts | MsrDeltaDsr | MsrDeltaDcd);
    EXPECT_EQ(a.rd(Msr) & (MsrCts | MsrDsr | MsrDcd), 0);
}

TEST_F(NullModemPair, ModemChangeRaisesTheModemSource)
{
    a.setup(Rate9600);
    b.setup(Rate9600, 0x03, IerModem);
    b.rd(Msr);
    EXPECT_FALSE(card.interruptAsserted());
    a.wr(Mcr, McrDtr);
    EXPECT_TRUE(card.interruptAsserted());
    EXPECT_EQ(b.rd(IntSrc), SrcModem);
    b.rd(Msr);
    EXPECT_FALSE(card.interruptAsserted());
}

TEST_F(NullModemPair, SwitchingInternalLoopbackIsNoModemChange)
{
    // The driver's emulated XOFF: loopback on, XOFF into DATA, loopback off. The lines did
    // not change, so no modem-status interrupt; a real change meanwhile is still reported.
    a.setup(Rate9600, 0x03, IerModem);
    b.setup(Rate9600);
    a.wr(Mcr, McrRts | McrDtr);
    b.wr(Mcr, McrDtr); // the peer holds CTS off, DSR and DCD on
    a.rd(Msr);
    struct Case {
        std::uint8_t peerMcrInside; // the peer's outputs while A is looped
        std::uint8_t ownMcrInside;  // A's own outputs while looped
        std::uint8_t msrAfter;      // A's MSR after the loopback, deltas included
    } cases[] = {
        {McrDtr, McrRts | McrDtr, MsrDsr | MsrDcd},
        {McrDtr | McrRts, McrRts | McrDtr, MsrCts | MsrDsr | MsrDcd | MsrDeltaCts},
        {McrDtr, McrDtr, MsrDsr | MsrDcd | MsrDeltaCts}, // own RTS dropped inside: the looped CTS fell
    };
    for (const Case &c : cases) {
        b.wr(Mcr, McrDtr);
        a.wr(Mcr, McrRts | McrDtr);
        a.rd(Msr);
        a.wr(Mcr, McrRts | McrDtr | McrLoopback);
        b.wr(Mcr, c.peerMcrInside);
        a.wr(Mcr, static_cast<std::uint8_t>(c.ownMcrInside | McrLoopback));
        a.wr(Mcr, McrRts | McrDtr);
        EXPECT_EQ(card.interruptAsserted(), (c.msrAfter & 0x0F) != 0) << int(c.msrAfter);
        EXPECT_EQ(a.rd(Msr), c.msrAfter);
    }
}

TEST_F(NullModemPair, BreakGivesOneBreakCharacter)
{
    a.setup(Rate9600);
    b.setup(Rate9600, 0x03, IerLineStatus);
    a.wr(Lcr, 0x03 | LcrBreak);
    sched.runFor(charTicks(9600) / 2);
    EXPECT_EQ(b.rd(RxLvl), 0); // not yet a whole character of space
    sched.runFor(20 * charTicks(9600));
    EXPECT_TRUE(card.interruptAsserted());
    EXPECT_EQ(b.rd(IntSrc) & SrcLineStatus, SrcLineStatus);
    EXPECT_EQ(b.rd(FifoLsr), LsrBreak | LsrDataReady);
    EXPECT_EQ(b.rd(Lsr) & (LsrBreak | LsrFraming | LsrParity), LsrBreak);
    EXPECT_EQ(b.drain(), std::vector<std::uint8_t>{0});
    a.wr(Lcr, 0x03);
    a.send({0x55});
    sched.runFor(2 * charTicks(9600));
    EXPECT_EQ(b.drain(), std::vector<std::uint8_t>{0x55});
    EXPECT_EQ(b.rd(Lsr) & LsrBreak, 0);
}

TEST_F(NullModemPair, RateOrFramingMismatchGivesFramingErrors)
{
    struct Case {
        RateSetting rate;
        std::uint8_t lcr;
    } cases[] = {{Rate19200, 0x03}, {Rate9600, 0x02}, {{12, 0x9A, 0x01, 8}, 0x03}}; // 19200, 7 bits, ~7 % off
    for (const Case &c : cases) {
        a.setup(c.rate, c.lcr);
        b.setup(Rate9600, 0x03);
        const auto data = pattern(20);
        a.send(data);
        sched.runFor(30 * charTicks(9600));
        unsigned errors = 0, different = 0;
        const unsigned n = b.rd(RxLvl);
        EXPECT_EQ(n, data.size());
        for (unsigned i = 0; i < n; ++i) {
            errors += (b.rd(FifoLsr) & (LsrFraming | LsrParity)) != 0;
            different += b.rd(FifoWindow) != data[i];
        }
        EXPECT_EQ(errors, n);
        EXPECT_GT(different, 0u);
        EXPECT_NE(b.rd(Lsr) & (LsrFraming | LsrParity), 0);
    }
}

TEST_F(NullModemPair, SlightlyDifferentRateStillReads)
{
    a.setup({12, 0x90, 0x01, 8}, 0x03); // 400: 9216 bit/s, 4 % slow
    b.setup(Rate9600, 0x03);
    const auto data = pattern(50);
    a.send(data);
    sched.runFor(60 * charTicks(9216));
    EXPECT_EQ(b.drain(), data);
    EXPECT_EQ(b.rd(Lsr) & (LsrFraming | LsrParity), 0);
}

TEST_F(NullModemPair, NineBitCharactersThroughMarkAndSpaceParity)
{
    // The sender switches between mark and space parity with an empty FIFO; the receiver,
    // set to space parity, sees a parity error exactly on the characters whose ninth bit is 1.
    a.setup(Rate9600, 0x3B);
    b.setup(Rate9600, 0x3B);
    const std::pair<std::uint8_t, int> chars[] = {{0x41, 1}, {0x42, 1}, {0x43, 0}, {0x00, 1}, {0xFF, 0}};
    for (const auto &[data, ninth] : chars) {
        a.wr(Lcr, ninth ? 0x2B : 0x3B);
        a.send({data});
        ASSERT_TRUE(sched.runUntilTrue([&] { return a.rd(Lsr) & LsrTxIdle; }, sched.now() + TicksPerSecond));
    }
    for (const auto &[data, ninth] : chars) {
        const std::uint8_t status = b.rd(FifoLsr);
        EXPECT_EQ(b.rd(FifoWindow), data);
        EXPECT_EQ((status & LsrParity) ? 1 : 0, ninth) << int(data);
    }
}

TEST_F(NullModemPair, SpecialCharacterRaisesItsSourceAndStaysInTheData)
{
    a.setup(Rate9600);
    b.setup(Rate9600, 0x03, IerSpecial);
    b.wr(SpChar, 0x7E);
    b.wr(SpCtl, SpCtlEnable);
    a.send({0x01, 0x02});
    sched.runFor(3 * charTicks(9600));
    EXPECT_FALSE(card.interruptAsserted());
    a.send({0x7E, 0x03});
    // The source rises when the special character has arrived, not before.
    sched.runFor(charTicks(9600) / 2);
    EXPECT_FALSE(card.interruptAsserted());
    sched.runFor(charTicks(9600));
    EXPECT_TRUE(card.interruptAsserted());
    EXPECT_EQ(b.rd(IntSrc), SrcSpecial);
    EXPECT_FALSE(card.interruptAsserted()); // acknowledged by the read
    sched.runFor(2 * charTicks(9600));
    EXPECT_EQ(b.drain(), (std::vector<std::uint8_t>{1, 2, 0x7E, 3}));
}

TEST_F(NullModemPair, SpecialCharacterSeenWhileItsInterruptIsOffLeavesNothingPending)
{
    // In-band flow control turns the compare on (EFR 0x20) with no event character (SPCHAR 0)
    // and the special interrupt off; NUL bytes then pass. Setting an event character later
    // must not report one that never came.
    a.setup(Rate9600);
    b.setup(Rate9600, 0x03, IerRxData);
    b.wr(Efr, EfrSpecial);
    b.wr(SpChar, 0x00);
    a.send({0x00, 0x41, 0x00});
    sched.runFor(4 * charTicks(9600));
    EXPECT_EQ(b.drain(), (std::vector<std::uint8_t>{0x00, 0x41, 0x00}));
    EXPECT_EQ(b.rd(IntSrc), 0);
    b.wr(SpChar, 0x7E);
    b.wr(SpCtl, SpCtlEnable);
    b.wr(Ier, IerRxData | IerSpecial);
    EXPECT_FALSE(card.interruptAsserted());
    EXPECT_EQ(b.rd(IntSrc), 0);
    a.send({0x7E});
    sched.runFor(2 * charTicks(9600));
    EXPECT_EQ(b.rd(IntSrc) & SrcSpecial, SrcSpecial);
}

TEST(Loopback, PlugAndInternalLoopbackReturnTheData)
{
    TestScheduler sched;
    Card card(sched, twoPortCard());
    Port p0(card, 0), p1(card, 1);
    {
        LoopbackPlug plug(sched, card.port(0));
        p0.setup(Rate115200);
        p0.wr(Mcr, McrRts | McrDtr);
        EXPECT_EQ(p0.rd(Msr) & 0xF0, MsrCts | MsrDsr | MsrDcd);
        p0.send(pattern(100));
        sched.runFor(TicksPerSecond / 50);
        EXPECT_EQ(p0.drain(), pattern(100));
    }
    // Internal loopback: the line stays quiet, the modem inputs follow the outputs.
    NullModemCable cable(sched, card.port(0), card.port(1));
    p0.setup(Rate115200);
    p1.setup(Rate115200);
    p0.wr(Mcr, McrLoopback | McrRts | McrOut2);
    EXPECT_EQ(p0.rd(Msr) & 0xF0, MsrCts | MsrDcd);
    p0.send({1, 2, 3});
    sched.runFor(TicksPerSecond / 100);
    EXPECT_EQ(p0.drain(), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(p1.rd(RxLvl), 0);
}

} // namespace
} // namespace koru::hw::test
