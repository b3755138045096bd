// The card's board-ID controller, reached through GPIO registers 0x50 (data) and 0x53
// (direction) of every port slice. Register 0x50 always reads the 4-bit board ID in bits 4-7.
// With 0x53 set to drive the clock and data pins (0xFF), the controller takes a command clocked
// in on bit 1 (clock, rising edge) and bit 2 (data), most significant bit first; after the two
// bytes 0x41 0x12 it clocks out one byte on bit 3, most significant bit first, one bit per
// rising edge: two bits per port of the group of four ports that the slice belongs to. Writing
// 0x53 = 0 ends the exchange.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>

namespace koru::hw {

class BoardIdController
{
public:
    static constexpr std::uint16_t Command = 0x4112;

    // `modeByte(group)` gives the correct answer for ports 4*group to 4*group+3.
    explicit BoardIdController(std::function<std::uint8_t(unsigned group)> modeByte);

    void setBoardId(std::uint8_t id) { boardId_ = id & 0xF; }
    std::uint8_t boardId() const { return boardId_; }

    std::uint8_t readData(unsigned slice) const;
    void writeData(unsigned slice, std::uint8_t value);
    std::uint8_t readDirection(unsigned slice) const { return slices_[slice % 8].direction; }
    void writeDirection(unsigned slice, std::uint8_t value);

    // Fault injection: the next answers are these bytes instead of the right ones; and/or every
    // n-th answer (n > 0) has its bits flipped by `mask`.
    void queueWrongAnswers(std::initializer_list<std::uint8_t> answers);
    void answerWronglyEvery(unsigned n, std::uint8_t mask);

    std::uint64_t exchanges() const { return exchanges_; }
    std::uint64_t wrongAnswers() const { return wrong_; }

private:
    enum class Phase { Idle, Command, Answer, Done };
    struct Slice {
        std::uint8_t direction = 0;
        std::uint8_t output = 0;
        Phase phase = Phase::Idle;
        unsigned bits = 0;
        std::uint16_t shiftIn = 0;
        std::uint8_t answer = 0;
        std::uint8_t dataOut = 0;
    };

    std::uint8_t nextAnswer(unsigned slice);

    std::function<std::uint8_t(unsigned)> modeByte_;
    std::array<Slice, 8> slices_{};
    std::uint8_t boardId_ = 0;
    std::deque<std::uint8_t> wrongQueue_;
    unsigned wrongEvery_ = 0;
    std::uint8_t wrongMask_ = 0;
    std::uint64_t exchanges_ = 0;
    std::uint64_t wrong_ = 0;
};

} // namespace koru::hw
