// A card with two ports joined by a null-modem cable, on one interrupt line served by the
// minimal driver.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include <koru_hw/cable.h>
#include <koru_hw/card.h>
#include <koru_hw/interrupt_line.h>

#include "mini_driver.h"

namespace koru::hw::test {

inline CardConfig twoPortCard()
{
    CardConfig c;
    c.ports = 2;
    c.deviceId = CardTypePciT220;
    return c;
}

class NullModemPair : public ::testing::Test
{
protected:
    TestScheduler sched;
    InterruptLine line{5};
    Card card{sched, twoPortCard()};
    NullModemCable cable{sched, card.port(0), card.port(1)};
    Port a{card, 0};
    Port b{card, 1};

    NullModemPair() { card.attachInterrupt(line); }

    // One character time at a rate setting with eight data bits, no parity, one stop bit.
    static Ticks charTicks(double bitsPerSecond) { return static_cast<Ticks>(10.0 * TicksPerSecond / bitsPerSecond); }
};

} // namespace koru::hw::test
