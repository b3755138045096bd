// The card's interrupt sources read through a driver-style interrupt service.
#include "card_fixture.h"
#include "driver_style_service.h"

namespace koru::hw::test {
namespace {

using namespace uart;

class DriverStyle : public NullModemPair
{
protected:
    DriverStyleService svc{sched, line, card};
    DriverStyleService::PortState &pa = svc.add(0);
    DriverStyleService::PortState &pb = svc.add(1);

    void program(RateSetting rate, unsigned fillLimit, std::uint8_t efr = 0)
    {
        for (auto *p : {&pa, &pb}) {
            p->port.setup(rate, 0x03, 0x0F);
            p->port.wr(TxTrig, 16);
            p->port.wr(RxTrig, 96);
            p->port.wr(Efr, efr);
            p->port.wr(Fcl, 16);
            p->port.wr(Fch, 112);
            p->port.wr(Mcr, McrRts | McrDtr);
            p->fillLimit = fillLimit;
        }
    }
};

TEST_F(DriverStyle, BlockAt9600WithFillLimit16)
{
    program(Rate9600, 16);
    const auto data = pattern(2000);
    svc.write(pa, data);
    const double frame = 10.0 * TicksPerSecond / 9600;
    ASSERT_TRUE(sched.runUntilTrue([&] { return pb.buffer.size() == data.size(); },
                                   static_cast<Ticks>(2100 * frame)));
    EXPECT_EQ(pb.buffer, data);
    EXPECT_EQ(svc.unclaimedWithLineUp(), 0u);
    EXPECT_EQ(pb.overruns, 0u);
}

TEST_F(DriverStyle, BothWaysAt921600)
{
    program(Rate921600, 128);
    pa.bufferLimit = pb.bufferLimit = 100000; // the application keeps up
    const auto ab = pattern(50000, 3), ba = pattern(40000, 4);
    svc.write(pa, ab);
    svc.write(pb, ba);
    const double frame = 10.0 * TicksPerSecond / 921600;
    ASSERT_TRUE(sched.runUntilTrue([&] { return pb.buffer.size() == ab.size() && pa.buffer.size() == ba.size(); },
                                   static_cast<Ticks>(50100 * frame)));
    EXPECT_EQ(pb.buffer, ab);
    EXPECT_EQ(pa.buffer, ba);
    EXPECT_EQ(svc.unclaimedWithLineUp(), 0u);
}

TEST_F(DriverStyle, FullBufferWithRtsHandshakeLosesNothing)
{
    program(Rate115200, 128, EfrAutoCts | EfrAutoRts);
    pb.bufferLimit = 1024; // a small receive buffer, read by the application now and then
    pb.flowControl = true;
    const auto data = pattern(6000);
    svc.write(pa, data);
    std::vector<std::uint8_t> got;
    const Ticks step = 200 * TicksPerMillisecond; // longer than the buffer and the FIFO take to fill
    bool sawFull = false;
    unsigned heldInFifo = 0;
    for (int i = 0; i < 100 && got.size() < data.size(); ++i) {
        sched.runFor(step);
        if (pb.buffer.size() == pb.bufferLimit) {
            sawFull = true;
            heldInFifo = std::max<unsigned>(heldInFifo, pb.port.rd(RxLvl));
        }
        const auto part = svc.read(pb);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, data);
    EXPECT_TRUE(sawFull);
    EXPECT_GE(heldInFifo, 112u); // the UART held the rest and stopped the sender
    EXPECT_EQ(pb.overruns, 0u);
    EXPECT_EQ(card.port(1).counters().overruns, 0u);
    EXPECT_EQ(svc.unclaimedWithLineUp(), 0u);
    // While the buffer was full the service was not called again and again.
    EXPECT_LT(svc.passes(), 2000u);
}

} // namespace
} // namespace koru::hw::test
