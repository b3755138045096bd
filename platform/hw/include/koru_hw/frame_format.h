// Character framing and bit rate of a UART, and what a receiver makes of a character that a
// sender framed, possibly with other settings.
#pragma once

#include <cstdint>

#include <koru_hw/fine_time.h>

namespace koru::hw {

enum Parity : std::uint8_t { ParityNone = 0, ParityOdd = 1, ParityEven = 2, ParityMark = 3, ParitySpace = 4 };

// Receive status bits, in their line-status register positions.
constexpr std::uint8_t RxParityError = 0x04;
constexpr std::uint8_t RxFramingError = 0x08;
constexpr std::uint8_t RxBreak = 0x10;

// The bit period in cycles of the 29.4912 MHz base clock:
//   2^j * (16 - SAMPLE + l) * divisor
// with j = CLKSEL bits 3-4 (prescaler), l = CLKSEL bits 0-2 (fine adjustment, added to the
// oversampling count), SAMPLE = 16 minus the oversampling count (low four bits) and the divisor
// DLM:DLL (0 counts as 65536). The bit rate is 29491200 / that period.
std::uint64_t bitPeriodCycles(std::uint8_t sample, std::uint8_t clksel, std::uint16_t divisor);
// The bit rate (bits per second, rounded down) that these settings give.
std::uint32_t bitRate(std::uint8_t sample, std::uint8_t clksel, std::uint16_t divisor);

struct FrameFormat {
    Fine bit = 0;                  // one bit time (always even)
    std::uint8_t dataBits = 8;     // 5 to 8
    std::uint8_t parity = ParityNone;
    std::uint8_t stopHalfBits = 2; // 2, 3 (one and a half) or 4

    static FrameFormat fromRegisters(std::uint8_t lcr, std::uint8_t sample, std::uint8_t clksel,
                                     std::uint16_t divisor);

    // Start bit, data, parity and stop bits.
    Fine frame() const
    {
        return (bit / 2) * (2 * (1 + dataBits + (parity != ParityNone ? 1 : 0)) + stopHalfBits);
    }
    // Value of the parity bit sent with `data` (meaningless without parity).
    std::uint8_t parityBit(std::uint8_t data) const;
    std::uint8_t dataMask() const { return static_cast<std::uint8_t>((1u << dataBits) - 1); }
    bool operator==(const FrameFormat &o) const
    {
        return bit == o.bit && dataBits == o.dataBits && parity == o.parity && stopHalfBits == o.stopHalfBits;
    }
    bool operator!=(const FrameFormat &o) const { return !(*this == o); }
};

// A character as it travels on the wire.
struct WireChar {
    std::uint8_t data = 0;
    std::uint8_t parityBit = 0;  // as sent
    bool garbled = false;        // destroyed on the way (collision on a bus, cut by a fault)
    FrameFormat format;          // the sender's framing and rate
};

struct ReceivedChar {
    std::uint8_t data = 0;
    std::uint8_t status = 0;     // RxParityError, RxFramingError, RxBreak
};

// True when a receiver with `receiver` settings samples every bit of a `sender` character in
// the right bit cell: same data bits and parity presence, and the rate difference accumulated
// over the frame stays below half a bit (about 5 % for ten-bit frames).
bool framesCompatible(const FrameFormat &sender, const FrameFormat &receiver);

// What a receiver with `receiver` settings takes from the wire character. Compatible framing
// gives the data and, when the parity bits disagree, a parity error. Anything else is sampled
// bit by bit from the sender's waveform, and always carries a framing or parity error.
ReceivedChar decodeChar(const WireChar &c, const FrameFormat &receiver);

} // namespace koru::hw
