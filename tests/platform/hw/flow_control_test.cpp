// A receiver that is not read holds its sender with automatic RTS/CTS or XON/XOFF, and
// nothing is lost; the driver's emulated XOFF/XON and the transmit override.
#include "card_fixture.h"

namespace koru::hw::test {
namespace {

using namespace uart;

class FlowControl : public NullModemPair
{
protected:
    const double frame = 10.0 * TicksPerSecond / 115200;
    Ticks frames(double k) const { return static_cast<Ticks>(k * frame); }

    // A sends n bytes through the minimal driver; B is read only now and then. Returns what
    // B got, and the highest receive level seen.
    std::vector<std::uint8_t> sendWhileBIsSlow(std::size_t n, unsigned &highest)
    {
        MiniDriver drv(sched, line);
        auto &pa = drv.add(card, 0);
        a.wr(Ier, IerTx);
        drv.write(pa, pattern(n));
        std::vector<std::uint8_t> got;
        highest = 0;
        for (int round = 0; round < 200 && got.size() < n; ++round) {
            sched.runFor(frames(400)); // B's reader is away for 400 character times
            highest = std::max<unsigned>(highest, b.rd(RxLvl));
            for (std::uint8_t v : b.drain())
                got.push_back(v);
        }
        return got;
    }
};

TEST_F(FlowControl, AutomaticRtsCtsHoldsTheSender)
{
    a.setup(Rate115200);
    b.setup(Rate115200);
    a.wr(Efr, EfrAutoCts | EfrAutoRts);
    b.wr(Efr, EfrAutoCts | EfrAutoRts);
    b.wr(Fch, 100);
    b.wr(Fcl, 20);
    a.wr(Mcr, McrRts | McrDtr);
    b.wr(Mcr, McrRts | McrDtr);
    unsigned highest = 0;
    const auto got = sendWhileBIsSlow(3000, highest);
    EXPECT_EQ(got, pattern(3000));
    EXPECT_EQ(card.port(1).counters().overruns, 0u);
    EXPECT_LE(highest, 101u);  // stopped after the character on the wire
    EXPECT_GE(highest, 100u);
}

TEST_F(FlowControl, HeldSenderSeesCtsDrop)
{
    a.setup(Rate115200);
    b.setup(Rate115200);
    a.wr(Efr, EfrAutoCts);
    b.wr(Efr, EfrAutoRts);
    b.wr(Fch, 10);
    b.wr(Fcl, 0);
    b.wr(Mcr, McrRts);
    a.rd(Msr);
    a.send(pattern(40));
    sched.runFor(frames(60));
    EXPECT_EQ(b.rd(RxLvl), 11);
    EXPECT_EQ(a.rd(Msr), MsrDeltaCts); // CTS went away
    EXPECT_EQ(a.rd(TxLvl), 40 - 11);
    b.drain();
    EXPECT_EQ(a.rd(Msr), MsrCts | MsrDeltaCts);
    sched.runFor(frames(60));
    EXPECT_EQ(b.rd(RxLvl), 11);
}

TEST_F(FlowControl, WithoutFlowControlTheSameLoadOverruns)
{
    a.setup(Rate115200);
    b.setup(Rate115200);
    unsigned highest = 0;
    const auto got = sendWhileBIsSlow(3000, highest);
    EXPECT_LT(got.size(), 3000u);
    EXPECT_GT(card.port(1).counters().overruns, 0u);
    EXPECT_EQ(highest, 128u);
}

TEST_F(FlowControl, XonXoffHoldsTheSender)
{
    a.setup(Rate115200);
    b.setup(Rate115200);
    a.wr(Efr, EfrRecognizeXon1); // A obeys XON1/XOFF1
    b.wr(Efr, EfrSendXon1);      // B sends them from its receive thresholds
    b.wr(Fch, 100);
    b.wr(Fcl, 20);
    unsigned highest = 0;
    const auto got = sendWhileBIsSlow(3000, highest);
    EXPECT_EQ(got, pattern(3000));
    EXPECT_EQ(card.port(1).counters().overruns, 0u);
    EXPECT_LE(highest, 103u); // XOFF takes a character time to arrive
    EXPECT_GT(card.port(0).counters().xoffReceived, 0u);
    EXPECT_EQ(card.port(0).counters().xoffReceived, card.port(0).counters().xonReceived);
    EXPECT_EQ(card.port(1).counters().flowCharsSent, 2 * card.port(0).counters().xoffReceived);
}

TEST_F(FlowControl, EmulatedXoffThroughLoopbackAndXonByRewritingEfr)
{
    a.setup(Rate115200);
    b.setup(Rate115200);
    a.wr(Efr, EfrRecognizeXon1 | EfrSendXon1);
    a.wr(Xoff1, 0x13);
    a.send(pattern(100));
    sched.runFor(frames(10.5));
    // The driver's XOFF: loopback on, XOFF into DATA, loopback off.
    a.wr(Mcr, McrLoopback);
    a.wr(Data, 0x13);
    a.wr(Mcr, 0);
    sched.runFor(frames(50));
    EXPECT_EQ(b.rd(RxLvl), 11); // the character on the wire finished, then nothing
    EXPECT_EQ(a.rd(RxLvl), 0);  // the XOFF was taken by the flow control, not stored
    // The flow-state source was off (as the driver keeps it): enabling it later finds nothing.
    a.wr(Ier, IerInBand);
    EXPECT_EQ(a.rd(IntSrc), 0);
    a.wr(Ier, 0);
    // The driver's XON: read EFR, write 0, write the value back.
    const std::uint8_t efr = a.rd(Efr);
    a.wr(Efr, 0);
    a.wr(Efr, efr);
    sched.runFor(frames(100));
    EXPECT_EQ(b.rd(RxLvl), 100);
}

TEST_F(FlowControl, AutomaticDsrFlowHoldsUntilThePeerRaisesDtr)
{
    a.setup(Rate115200);
    b.setup(Rate115200);
    a.wr(Mode, 0xE0 | ModeAutoDsr);
    a.send(pattern(20));
    sched.runFor(frames(30));
    EXPECT_EQ(b.rd(RxLvl), 0);
    b.wr(Mcr, McrDtr);
    sched.runFor(frames(20.5));
    EXPECT_EQ(b.drain(), pattern(20));
    // DTR dropped in the middle of a block: the character on the wire still finishes.
    a.send(pattern(20, 2));
    sched.runFor(frames(5.5));
    b.wr(Mcr, 0);
    sched.runFor(frames(30));
    EXPECT_EQ(b.rd(RxLvl), 6);
    EXPECT_EQ(a.rd(TxLvl), 14);
}

TEST_F(FlowControl, TransmitOverrideIgnoresTheHoldForAPurge)
{
    a.setup(Rate115200);
    b.setup(Rate115200);
    a.wr(Efr, EfrAutoCts); // B's RTS is off: A is held
    a.send(pattern(30));
    sched.runFor(frames(40));
    EXPECT_EQ(a.rd(TxLvl), 30);
    a.wr(TxOvr1, 0xFF);
    a.wr(TxOvr2, 1);
    sched.runFor(frames(5.5));
    EXPECT_LT(a.rd(TxLvl), 30);
    a.wr(Fcr, 0x5D);
    EXPECT_EQ(a.rd(TxLvl), 0);
    a.wr(TxOvr1, 0);
    a.wr(TxOvr2, 2);
    a.send(pattern(3));
    sched.runFor(frames(10));
    EXPECT_EQ(a.rd(TxLvl), 3); // held again
}

} // namespace
} // namespace koru::hw::test
