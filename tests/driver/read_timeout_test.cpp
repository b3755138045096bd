// Read timeouts: every row of the timeout table completes at its machine time with its status
// and count, and a read racing its total timeout against the interrupt service completes once.
#include "card_fixture.h"

namespace koru::test {
namespace {

constexpr ULONG Max = MAXULONG;
constexpr long Never = -1;

struct TimeoutCase {
    const char *name;
    ULONG interval, multiplier, constant;
    long completesAfterMs; // Never: still pending when the test stops looking
    NTSTATUS status;
    ULONG count;
};

void PrintTo(const TimeoutCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReadTimeoutTableTest : public CardFixture, public ::testing::WithParamInterface<TimeoutCase>
{
};

// Three bytes are already buffered when a read of ten starts (a read takes nothing at start
// unless all it wants is on hand); then nothing more arrives.
TEST_P(ReadTimeoutTableTest, CompletesAtItsTimeWithItsStatus)
{
    const TimeoutCase &c = GetParam();
    nullModem(0, 1);
    open(0);
    open(1);
    auto wr = write(0, {1, 2, 3});
    ASSERT_TRUE(runUntilDone(wr));
    ASSERT_TRUE(machine.runUntil([&] { return port(1)->RxCount == 3; }, 100 * Ms));
    runFor(10 * Ms);

    port(1)->Timeouts.ReadIntervalTimeout = c.interval;
    port(1)->Timeouts.ReadTotalTimeoutMultiplier = c.multiplier;
    port(1)->Timeouts.ReadTotalTimeoutConstant = c.constant;
    Ticks start = now();
    auto rd = read(1, 10);

    if (c.completesAfterMs == Never) {
        runFor(3'000 * Ms);
        EXPECT_FALSE(rd->done);
        cancel(rd);
        ASSERT_TRUE(runUntilDone(rd, 100 * Ms));
        EXPECT_EQ(rd->status, STATUS_CANCELLED);
        return;
    }
    if (c.completesAfterMs > 0) {
        runFor(c.completesAfterMs * Ms - 2 * Ms);
        EXPECT_FALSE(rd->done) << "completed early, after " << (rd->completedAt - start) / 10000.0 << " ms";
    }
    ASSERT_TRUE(runUntilDone(rd, 10'000 * Ms));
    EXPECT_EQ(rd->status, c.status);
    EXPECT_EQ(rd->information, c.count);
    // The timer fires on the kernel's clock tick after its due time.
    Ticks tick = kernel([] { return static_cast<Ticks>(KeQueryTimeIncrement()); });
    EXPECT_GE(rd->completedAt - start, c.completesAfterMs * Ms);
    EXPECT_LE(rd->completedAt - start, c.completesAfterMs * Ms + 2 * tick + Ms);
    EXPECT_EQ(std::vector<std::uint8_t>(rd->buffer.begin(), rd->buffer.begin() + rd->information),
              (std::vector<std::uint8_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadTimeoutTableTest,
    ::testing::Values(TimeoutCase{"immediate", Max, 0, 0, 0, STATUS_SUCCESS, 3},
                      TimeoutCase{"maxMultiplierConstant500", Max, Max, 500, 500, STATUS_TIMEOUT, 3},
                      TimeoutCase{"multiplierOnly", Max, 10, 0, 100, STATUS_TIMEOUT, 3},
                      TimeoutCase{"maxMultiplierNoConstant", Max, Max, 0, 0, STATUS_TIMEOUT, 3},
                      TimeoutCase{"multiplierAndConstant", Max, 10, 200, 300, STATUS_TIMEOUT, 3},
                      TimeoutCase{"noTotalNoInterval", Max, 5, Max, Never, STATUS_PENDING, 0},
                      TimeoutCase{"interval50", 50, 0, 0, 50, STATUS_TIMEOUT, 3},
                      TimeoutCase{"allZero", 0, 0, 0, Never, STATUS_PENDING, 0},
                      TimeoutCase{"totalAsGiven", 0, 2, 100, 120, STATUS_TIMEOUT, 3},
                      TimeoutCase{"intervalBeforeTotal", 20, 1, 1000, 20, STATUS_TIMEOUT, 3}),
    [](const auto &info) { return std::string(info.param.name); });

using ReadTimeoutTest = CardFixture;

TEST_F(ReadTimeoutTest, ImmediateReadWithNothingBufferedReturnsNothing)
{
    open(1);
    port(1)->Timeouts.ReadIntervalTimeout = Max;
    auto rd = read(1, 10);
    EXPECT_TRUE(rd->done);
    EXPECT_EQ(rd->status, STATUS_SUCCESS);
    EXPECT_EQ(rd->information, 0u);
}

TEST_F(ReadTimeoutTest, AllZeroWaitsUntilSatisfied)
{
    nullModem(0, 1);
    open(0);
    open(1);
    auto rd = read(1, 10);
    auto first = write(0, pattern(6));
    runFor(1'000 * Ms);
    EXPECT_FALSE(rd->done);
    auto second = write(0, pattern(4, 5));
    ASSERT_TRUE(runUntilDone(rd));
    EXPECT_EQ(rd->status, STATUS_SUCCESS);
    std::vector<std::uint8_t> expected = pattern(6);
    std::vector<std::uint8_t> tail = pattern(4, 5);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(rd->buffer, expected);
}

TEST_F(ReadTimeoutTest, MaxMultiplierDoesNotReturnOnFirstByte)
{
    nullModem(0, 1);
    open(0);
    open(1);
    port(1)->Timeouts = {Max, Max, 500, 0, 0};
    Ticks start = now();
    auto rd = read(1, 10);
    runFor(20 * Ms);
    write(0, {7, 8, 9});
    runFor(200 * Ms);
    EXPECT_FALSE(rd->done);
    ASSERT_TRUE(runUntilDone(rd));
    EXPECT_EQ(rd->status, STATUS_TIMEOUT);
    EXPECT_EQ(rd->information, 3u);
    EXPECT_GE(rd->completedAt - start, 500 * Ms);
}

// A read that receives bytes straight from the interrupt service still ends on its interval,
// measured from its start.
TEST_F(ReadTimeoutTest, IntervalRunsFromTheStartOfTheRead)
{
    nullModem(0, 1);
    open(0);
    open(1);
    port(1)->Timeouts.ReadIntervalTimeout = 50;
    Ticks start = now();
    auto rd = read(1, 100);
    write(0, pattern(5));
    ASSERT_TRUE(runUntilDone(rd));
    EXPECT_EQ(rd->status, STATUS_TIMEOUT);
    EXPECT_EQ(rd->information, 5u);
    Ticks tick = kernel([] { return static_cast<Ticks>(KeQueryTimeIncrement()); });
    EXPECT_GE(rd->completedAt - start, 50 * Ms);
    EXPECT_LE(rd->completedAt - start, 60 * Ms + 2 * tick);
}

// The last bytes of a read reach the port around the moment its total timeout expires. Whatever
// wins, the read completes exactly once and no byte is lost.
TEST_F(ReadTimeoutTest, ReadRacingItsTotalTimeoutCompletesOnce)
{
    nullModem(0, 1);
    lineSettings(0, 115200);
    lineSettings(1, 115200);
    open(0);
    open(1);
    port(1)->Timeouts = {Max, 0, 5, 0, 0};
    unsigned filled = 0, timedOut = 0;
    for (int step = 0; step < 48; ++step) {
        std::vector<std::uint8_t> data = pattern(10, static_cast<unsigned>(step));
        auto rd = read(1, 10);
        // Ten characters take about 0.87 ms; start them so that they end from 3.5 ms to 6.9 ms.
        runFor(2'600 * 10 + step * 750);
        auto wr = write(0, data);
        ASSERT_TRUE(runUntilDone(rd, 50 * Ms));
        ASSERT_TRUE(runUntilDone(wr, 50 * Ms));
        runFor(5 * Ms);
        EXPECT_EQ(rd->completions, 1u);
        if (rd->information == 10) {
            ++filled;
            EXPECT_EQ(rd->status, STATUS_SUCCESS);
        } else {
            ++timedOut;
            EXPECT_EQ(rd->status, STATUS_TIMEOUT);
        }
        // What the read did not take is still there for the next one.
        port(1)->Timeouts.ReadIntervalTimeout = Max;
        port(1)->Timeouts.ReadTotalTimeoutConstant = 0;
        auto rest = read(1, 10);
        ASSERT_TRUE(rest->done);
        std::vector<std::uint8_t> got(rd->buffer.begin(), rd->buffer.begin() + rd->information);
        got.insert(got.end(), rest->buffer.begin(), rest->buffer.begin() + rest->information);
        EXPECT_EQ(got, data) << "step " << step;
        port(1)->Timeouts.ReadTotalTimeoutConstant = 5;
    }
    EXPECT_GT(filled, 0u);
    EXPECT_GT(timedOut, 0u);
}

} // namespace
} // namespace koru::test
