// The EEPROM behind configuration dword 0xDC, used the way the driver saves the port modes.
#include <gtest/gtest.h>

#include <koru_hw/card.h>

#include "test_scheduler.h"

namespace koru::hw::test {
namespace {

class EepromProtocol : public ::testing::Test
{
protected:
    TestScheduler sched;
    Card card{sched, CardConfig{}};
    unsigned polls = 0;

    std::uint32_t read0xDC()
    {
        std::uint32_t v = 0;
        card.readConfig(0xDC, &v, 4);
        return v;
    }
    void write0xDC(std::uint32_t v) { card.writeConfig(0xDC, &v, 4); }
    // The driver's wait: stall, read, repeat while busy. Returns the final value.
    std::uint32_t waitReady(Ticks stall = 10 * 10)
    {
        std::uint32_t v;
        do {
            sched.runFor(stall);
            ++polls;
            v = read0xDC();
        } while (v & 1);
        return v;
    }
    std::uint16_t readWord(unsigned address)
    {
        write0xDC(address << 5 | Eeprom::CommandRead);
        return static_cast<std::uint16_t>(waitReady() >> 16);
    }
};

TEST_F(EepromProtocol, ReadIsBusyForItsTimeThenGivesTheWord)
{
    // A read is busy for 20 us (200 machine ticks).
    write0xDC(0x31); // read word 1
    EXPECT_EQ(read0xDC() & 1, 1u);
    sched.runFor(199);
    EXPECT_EQ(read0xDC() & 1, 1u);
    sched.runFor(1);
    const std::uint32_t v = read0xDC();
    EXPECT_EQ(v & 1, 0u);
    EXPECT_EQ(v >> 16, CardVendorId);
}

TEST_F(EepromProtocol, WriteTakesEffectWhenTheCycleEndsAndSurvivesPowerOn)
{
    const std::uint32_t modes = 0xBBBB1F1F;
    unsigned changes = 0;
    card.eeprom().setChangeListener([&] { ++changes; });
    write0xDC(modes << 16 | 9 << 5 | Eeprom::CommandWrite);
    EXPECT_EQ(read0xDC() & 1, 1u);
    write0xDC(10 << 5 | Eeprom::CommandRead); // ignored while busy
    EXPECT_EQ(card.eeprom().commandsIgnoredWhileBusy(), 1u);
    EXPECT_NE(card.eeprom().word(9), 0x1F1F);
    const Ticks t0 = sched.now();
    waitReady();
    EXPECT_GE(sched.now() - t0, 5 * TicksPerMillisecond - 100); // a 5 ms write cycle
    EXPECT_EQ(card.eeprom().word(9), 0x1F1F);
    write0xDC((modes & 0xFFFF0000) | 10 << 5 | Eeprom::CommandWrite);
    waitReady();
    EXPECT_EQ(changes, 2u);
    EXPECT_EQ(readWord(10), 0xBBBB);
    EXPECT_EQ(readWord(9), 0x1F1F);
    card.powerOn();
    std::uint32_t b4 = 0;
    card.readConfig(0xB4, &b4, 4);
    EXPECT_EQ(b4, modes);
}

TEST_F(EepromProtocol, DriverPersistSequenceWithHundredMillisecondStalls)
{
    write0xDC(0x31);
    EXPECT_EQ(waitReady(100 * TicksPerMillisecond) >> 16, CardVendorId);
    EXPECT_EQ(polls, 1u); // one stall is always enough
}

TEST(EepromContent, TextRoundTripAndRefusals)
{
    TestScheduler sched;
    Eeprom e(sched);
    std::vector<std::uint16_t> words(Eeprom::Words);
    for (unsigned i = 0; i < Eeprom::Words; ++i)
        words[i] = static_cast<std::uint16_t>(i * 0x0101 + 7);
    e.load(words);
    const std::string text = e.toText();
    Eeprom f(sched);
    std::string error;
    ASSERT_TRUE(f.loadText(text, &error)) << error;
    EXPECT_EQ(f.words(), words);

    const std::string bad[] = {"", "1e5c", text + " 0000", "zz " + text.substr(5)};
    for (const std::string &b : bad) {
        error.clear();
        EXPECT_FALSE(f.loadText(b, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(f.words(), words); // nothing lost
    }
}

} // namespace
} // namespace koru::hw::test
