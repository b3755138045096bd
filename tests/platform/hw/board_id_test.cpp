// The board-ID controller, driven exactly as the driver's bit-clocked exchange does it.
#include <gtest/gtest.h>

#include <koru_hw/card.h>

#include "port_access.h"
#include "test_scheduler.h"

namespace koru::hw::test {
namespace {

using namespace uart;

// The driver's side of the exchange.
class Exchange
{
public:
    Exchange(Card &card, unsigned port) : port_(card, port) {}

    void sendByte(std::uint8_t byte)
    {
        for (int bit = 7; bit >= 0; --bit) {
            port_.wr(GpioData, 0);
            port_.wr(GpioData, (byte >> bit) & 1 ? 6 : 2);
            port_.wr(GpioData, 0);
        }
    }
    std::uint8_t receiveByte()
    {
        std::uint8_t r = 0;
        for (int bit = 7; bit >= 0; --bit) {
            port_.wr(GpioData, 0);
            port_.wr(GpioData, 2);
            r = static_cast<std::uint8_t>(r << 1 | ((port_.rd(GpioData) >> 3) & 1));
        }
        return r;
    }
    std::uint8_t once()
    {
        port_.wr(GpioDir, 0xFF);
        port_.wr(GpioData, 0);
        sendByte(0x41);
        sendByte(0x12);
        const std::uint8_t r = receiveByte();
        port_.wr(GpioDir, 0);
        port_.wr(GpioData, 0xFF);
        return r;
    }
    // Up to ten readings until two equal non-zero ones; decodes port k's two bits.
    unsigned interfaceMode(unsigned k, unsigned *attempts = nullptr)
    {
        std::uint8_t previous = 0, r = 0;
        unsigned n = 0;
        for (; n < 10; ++n) {
            r = once();
            if (r == previous && r != 0)
                break;
            previous = r;
        }
        if (attempts)
            *attempts = n + 1;
        const unsigned a = (r >> (2 * k)) & 1, b = (r >> (2 * k + 1)) & 1;
        if (a == 1 && b == 0)
            return 1;
        if (a == 0 && b == 0)
            return 2;
        if (a == 0 && b == 1)
            return 3;
        return 0;
    }
    unsigned boardId()
    {
        port_.wr(GpioDir, 0);
        return port_.rd(GpioData) >> 4;
    }

private:
    Port port_;
};

CardConfig fourPorts()
{
    CardConfig c;
    c.ports = 4;
    c.boardId = 0xA;
    // Port modes by code: port 0 none (0x0), port 1 RS-232 (0x1), port 2 RS-422 (0xB), and
    // port 3, which a four-port card keeps in bits 28-31, RS-485 (0xF).
    c.portModes = 0xF0000B10;
    return c;
}

TEST(BoardId, InterfaceModesAndBoardIdOfEveryPort)
{
    TestScheduler sched;
    Card card(sched, fourPorts());
    const unsigned expected[] = {0, 1, 2, 3};
    for (unsigned p = 0; p < 4; ++p) {
        Exchange ex(card, p);
        unsigned attempts = 0;
        EXPECT_EQ(ex.interfaceMode(p, &attempts), expected[p]) << p;
        EXPECT_EQ(attempts, 2u);
        EXPECT_EQ(ex.boardId(), 0xAu);
    }
}

TEST(BoardId, FollowsThePortModeRegisterAndFixedInterfaces)
{
    TestScheduler sched;
    CardConfig conf = fourPorts();
    conf.fixedInterface[0] = 1;
    Card card(sched, conf);
    std::uint32_t modes = 0x00000FFF; // ports 1 and 2 now RS-485, port 3 none
    card.writeConfig(0xB4, &modes, 4);
    Exchange ex0(card, 0), ex1(card, 1), ex3(card, 3);
    EXPECT_EQ(ex0.interfaceMode(0), 1u); // fixed on the card
    EXPECT_EQ(ex1.interfaceMode(1), 3u);
    EXPECT_EQ(ex3.interfaceMode(3), 0u);
}

TEST(BoardId, UpperFourPortsAnswerThroughTheirOwnSlices)
{
    TestScheduler sched;
    CardConfig conf;
    conf.ports = 8;
    conf.portModes = 0xFB10FB10;
    Card card(sched, conf);
    Exchange ex5(card, 5), ex7(card, 7);
    EXPECT_EQ(ex5.interfaceMode(5 - 4), 1u);
    EXPECT_EQ(ex7.interfaceMode(7 - 4), 3u);
}

TEST(BoardId, WrongAnswerIsOutvotedByTheRepeatedReading)
{
    TestScheduler sched;
    Card card(sched, fourPorts());
    card.boardIdController().queueWrongAnswers({0x5A, 0x00});
    Exchange ex(card, 2);
    unsigned attempts = 0;
    EXPECT_EQ(ex.interfaceMode(2, &attempts), 2u);
    EXPECT_EQ(attempts, 4u); // wrong, zero, right, right
    EXPECT_EQ(card.boardIdController().wrongAnswers(), 2u);

    card.boardIdController().answerWronglyEvery(2, 0xFF);
    EXPECT_NE(ex.once(), ex.once()); // every second answer flipped
}

TEST(BoardId, UnknownCommandGivesNoAnswer)
{
    TestScheduler sched;
    Card card(sched, fourPorts());
    Port p(card, 1);
    Exchange ex(card, 1);
    p.wr(GpioDir, 0xFF);
    ex.sendByte(0x41);
    ex.sendByte(0x13);
    EXPECT_EQ(ex.receiveByte(), 0);
    p.wr(GpioDir, 0);
    EXPECT_EQ(card.boardIdController().exchanges(), 0u);
}

} // namespace
} // namespace koru::hw::test
