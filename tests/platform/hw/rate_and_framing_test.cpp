// The rate formula against the rate table and the rate search the driver uses, and what a
// receiver makes of characters framed with other settings.
#include <cstdlib>

#include <gtest/gtest.h>

#include <koru_hw/frame_format.h>

namespace koru::hw {
namespace {

// The search a driver performs for a rate that is not in its table (clock 14745600).
struct Search {
    std::uint32_t best = 0;
    std::uint8_t k = 0, j = 0, l = 0;
    std::uint32_t divisor = 0;
};

Search searchRate(std::uint32_t rate)
{
    Search s;
    for (std::uint8_t j = 1; j <= 2; ++j) {
        const std::uint8_t m = j;
        for (std::uint8_t k = 0; k <= 12; ++k) {
            for (std::uint8_t l = 0; l <= 7; ++l) {
                const auto o = static_cast<std::uint8_t>(m * (16 - k + l));
                const std::uint32_t b = (14745600 / rate) / o;
                if (b == 0)
                    continue;
                const std::uint32_t t = 14745600 / (o * b);
                if (std::labs(static_cast<long>(t) - static_cast<long>(rate)) <
                    std::labs(static_cast<long>(s.best) - static_cast<long>(rate))) {
                    s = Search{t, k, j, l, b};
                    if (t == rate)
                        return s;
                }
            }
        }
    }
    return s;
}

TEST(RateFormula, SearchExamplesComeOutAsTheSearchPromises)
{
    struct Case {
        std::uint32_t rate, best, k, divisor, j, l;
    } cases[] = {
        {50, 50, 0, 18432, 1, 0},     {1000, 1000, 0, 921, 1, 0},  {2000, 2000, 0, 388, 1, 3},
        {10000, 10003, 0, 67, 1, 6},  {250000, 258694, 0, 3, 1, 3}, {500000, 526628, 2, 2, 1, 0},
        {100000, 100310, 0, 7, 1, 5},
    };
    for (const Case &c : cases) {
        const Search s = searchRate(c.rate);
        EXPECT_EQ(s.best, c.best) << c.rate;
        EXPECT_EQ(s.k, c.k) << c.rate;
        EXPECT_EQ(s.divisor, c.divisor) << c.rate;
        EXPECT_EQ(s.j, c.j) << c.rate;
        EXPECT_EQ(s.l, c.l) << c.rate;
        EXPECT_EQ(bitRate(s.k, static_cast<std::uint8_t>(s.j * 8 + s.l), static_cast<std::uint16_t>(s.divisor)),
                  c.best)
            << c.rate;
    }
}

TEST(RateFormula, ReproducesTheSearchResultForEveryRateItCanReach)
{
    // Every search result, programmed into the registers, runs at exactly the rate the search
    // computed for it.
    for (std::uint32_t rate = 50; rate <= 921600; rate += (rate < 20000 ? 37 : 997)) {
        const Search s = searchRate(rate);
        ASSERT_LE(s.divisor, 0xFFFFu) << rate;
        EXPECT_EQ(bitRate(s.k, static_cast<std::uint8_t>(s.j * 8 + s.l), static_cast<std::uint16_t>(s.divisor)),
                  s.best)
            << rate;
    }
}

TEST(RateFormula, RateTableRows)
{
    // SAMPLE, DLL, DLM, j, l of the driver's rate table and the rate the card runs them at.
    struct Row {
        std::uint32_t nominal;
        std::uint8_t sample, dll, dlm, j, l;
        std::uint32_t actual;
    } rows[] = {
        {75, 0, 0, 48, 1, 0, 75},           {110, 0, 186, 32, 1, 0, 110},
        {150, 0, 0, 24, 1, 0, 150},         {300, 12, 0, 48, 1, 0, 300},
        {1200, 12, 0, 12, 1, 0, 1200},      {9600, 12, 128, 1, 1, 0, 9600},
        {14400, 12, 0, 1, 1, 0, 14400},     {38400, 12, 96, 0, 1, 0, 38400},
        {57600, 12, 64, 0, 1, 0, 57600},    {115200, 12, 32, 0, 1, 0, 115200},
        {128000, 12, 29, 0, 1, 0, 127117},  {921600, 12, 4, 0, 1, 0, 921600},
        // Rows whose settings do not give their nominal rate: the card runs the settings.
        {56000, 12, 66, 0, 1, 1, 44683},    {256000, 12, 6, 0, 1, 0, 614400},
        {1843200, 12, 1, 0, 2, 4, 921600},  {3686400, 12, 1, 0, 1, 2, 2457600},
        {7372800, 12, 1, 0, 0, 5, 3276800},
    };
    for (const Row &r : rows) {
        const auto clk = static_cast<std::uint8_t>(r.j * 8 + r.l);
        EXPECT_EQ(bitRate(r.sample, clk, static_cast<std::uint16_t>(r.dll | r.dlm << 8)), r.actual) << r.nominal;
    }
}

FrameFormat format(std::uint8_t lcr, std::uint16_t divisor, std::uint8_t sample = 12)
{
    return FrameFormat::fromRegisters(lcr, sample, 8, divisor);
}

WireChar sent(const FrameFormat &f, std::uint8_t data)
{
    return WireChar{data, f.parityBit(data), false, f};
}

TEST(Framing, FrameLengthFollowsLineControl)
{
    const FrameFormat f8n1 = format(0x03, 384);
    EXPECT_EQ(f8n1.frame(), 10 * f8n1.bit);
    EXPECT_EQ(format(0x1F, 384).frame(), 12 * f8n1.bit);                 // 8 data, even parity, 2 stop
    EXPECT_EQ(format(0x04, 384).frame(), 7 * f8n1.bit + f8n1.bit / 2);   // 5 data, 1.5 stop
    // 9600 bit/s: ten bits take 1/960 s.
    EXPECT_EQ(f8n1.frame(), 184320000000 / 960);
}

TEST(Framing, ReceiverToleratesSmallRateDifferencesOnly)
{
    const FrameFormat rx = format(0x03, 384);                      // 9600
    EXPECT_TRUE(framesCompatible(format(0x03, 400), rx));           // 9216, 4 % slow
    EXPECT_FALSE(framesCompatible(format(0x03, 410), rx));          // 8991, 6.3 % slow
    EXPECT_FALSE(framesCompatible(format(0x03, 192), rx));          // 19200
    EXPECT_FALSE(framesCompatible(format(0x02, 384), rx));          // seven data bits
    EXPECT_FALSE(framesCompatible(format(0x0B, 384), rx));          // parity added
    EXPECT_TRUE(framesCompatible(format(0x07, 384), rx));           // two stop bits still read
}

TEST(Framing, MatchingFramesDecodeIntact)
{
    const FrameFormat f = format(0x1B, 384); // 8 data, even parity
    for (unsigned d = 0; d < 256; ++d) {
        const ReceivedChar r = decodeChar(sent(f, static_cast<std::uint8_t>(d)), f);
        EXPECT_EQ(r.data, d);
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Framing, MismatchedRateOrFramingAlwaysReportsAnError)
{
    const FrameFormat rx = format(0x03, 384);
    struct Sender {
        FrameFormat f;
        bool dataSurvives; // the receiver's data cells still fall on the sender's data bits
    } senders[] = {{format(0x03, 192), false}, {format(0x03, 768), false}, {format(0x02, 384), false},
                   {format(0x1B, 384), true}};
    for (const auto &[s, survives] : senders) {
        unsigned garbled = 0;
        for (unsigned d = 0; d < 256; ++d) {
            const ReceivedChar r = decodeChar(sent(s, static_cast<std::uint8_t>(d)), rx);
            EXPECT_NE(r.status & (RxFramingError | RxParityError), 0) << d;
            garbled += r.data != d;
        }
        if (survives)
            EXPECT_EQ(garbled, 0u);
        else
            EXPECT_GT(garbled, 100u);
    }
}

TEST(Framing, MarkAndSpaceParityCarryTheNinthBit)
{
    const FrameFormat mark = format(0x2B, 384);
    const FrameFormat space = format(0x3B, 384);
    const ReceivedChar m = decodeChar(sent(mark, 0x41), space);
    const ReceivedChar s = decodeChar(sent(space, 0x42), space);
    EXPECT_EQ(m.data, 0x41);
    EXPECT_EQ(m.status, RxParityError);
    EXPECT_EQ(s.data, 0x42);
    EXPECT_EQ(s.status, 0);
}

} // namespace
} // namespace koru::hw
