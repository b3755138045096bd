// Model-internal time. Character timing on a serial line is exact only in a unit finer than
// the machine's 100-ns tick: one "fine" unit is 1/184320000000 s, so that both a machine tick
// and a cycle of the UART's 29.4912 MHz base clock are whole numbers of it.
#pragma once

#include <cstdint>
#include <limits>

#include <koru_hw/host.h>

namespace koru::hw {

using Fine = std::int64_t;

constexpr Fine FinePerTick = 18432;       // 100 ns
constexpr Fine FinePerBaseCycle = 6250;   // one cycle of the 29.4912 MHz base clock
constexpr std::uint32_t BaseClockHz = 29491200;
constexpr Fine Never = std::numeric_limits<Fine>::max();

constexpr Fine ticksToFine(Ticks t) { return t * FinePerTick; }
// The first machine tick at or after a fine time.
constexpr Ticks fineToTicksCeil(Fine f) { return (f + FinePerTick - 1) / FinePerTick; }

} // namespace koru::hw
