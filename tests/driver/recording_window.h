// A register window that remembers every access, for tests of the driver's UART programming
// at the level of register writes. Registers read back what was last written to them, except
// the FIFO levels (0x15, 0x16), whose values the test sets.
#pragma once

#include <koru_hw/host.h>

#include <array>
#include <cstdint>
#include <vector>

namespace koru::test {

class RecordingWindow : public koru::hw::RegisterWindow
{
public:
    struct Access {
        bool write;
        std::uint32_t offset;
        std::uint32_t value;
        unsigned width;
    };

    std::uint32_t windowSize() const override { return 0x200; }

    std::uint8_t read8(std::uint32_t offset) override
    {
        log_.push_back({false, offset, 0, 1});
        if (offset == 0x15)
            return rxLevel;
        if (offset == 0x16)
            return txLevel;
        return registers_[offset];
    }

    void write8(std::uint32_t offset, std::uint8_t value) override
    {
        log_.push_back({true, offset, value, 1});
        registers_[offset] = value;
    }

    std::uint32_t read32(std::uint32_t offset) override
    {
        log_.push_back({false, offset, 0, 4});
        return 0;
    }

    void write32(std::uint32_t offset, std::uint32_t value) override
    {
        log_.push_back({true, offset, value, 4});
    }

    // The value last written (or preset) at an offset.
    std::uint8_t reg(std::uint32_t offset) const { return registers_[offset]; }
    void preset(std::uint32_t offset, std::uint8_t value) { registers_[offset] = value; }

    const std::vector<Access> &log() const { return log_; }
    void clearLog() { log_.clear(); }

    // Values written at an offset, in order.
    std::vector<std::uint8_t> writesTo(std::uint32_t offset) const
    {
        std::vector<std::uint8_t> values;
        for (const Access &a : log_)
            if (a.write && a.offset == offset)
                values.push_back(static_cast<std::uint8_t>(a.value));
        return values;
    }

    // Position in the log of the first write to an offset, or -1.
    int firstWrite(std::uint32_t offset) const
    {
        for (std::size_t i = 0; i < log_.size(); ++i)
            if (log_[i].write && log_[i].offset == offset)
                return static_cast<int>(i);
        return -1;
    }

    std::uint8_t rxLevel = 0;
    std::uint8_t txLevel = 0;

private:
    std::array<std::uint8_t, 0x200> registers_{};
    std::vector<Access> log_;
};

} // namespace koru::test
