// The card's configuration EEPROM: 64 sixteen-bit words behind configuration dword 0xDC.
//
// Writing 0xDC starts a command: bits 31-16 data, bits 5 and up the word address (six bits
// are used), bits 0-4 the command (0x11 read, 0x09 write). Bit 0 reads 1 while the EEPROM is
// busy; when it is done, bits 31-16 hold the word read (or written). A read takes ReadTime and
// a write WriteTime of machine time; commands written while busy are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <koru_hw/host.h>

namespace koru::hw {

class Eeprom
{
public:
    static constexpr unsigned Words = 64;
    static constexpr std::uint32_t CommandRead = 0x11;
    static constexpr std::uint32_t CommandWrite = 0x09;
    static constexpr Ticks ReadTime = 20 * 10;                 // 20 us
    static constexpr Ticks WriteTime = 5 * TicksPerMillisecond; // 5 ms

    explicit Eeprom(Scheduler &scheduler);
    Eeprom(const Eeprom &) = delete;
    Eeprom &operator=(const Eeprom &) = delete;
    ~Eeprom();

    std::uint32_t readRegister() const;
    void writeRegister(std::uint32_t value);
    bool busy() const;

    std::uint16_t word(unsigned address) const { return words_[address % Words]; }
    const std::vector<std::uint16_t> &words() const { return words_; }
    // Replaces the whole content (shorter input is padded with 0xFFFF, a blank word).
    void load(const std::vector<std::uint16_t> &words);

    // Text form for the machine folder: 64 four-digit hexadecimal words separated by white
    // space. loadText refuses anything else with a message and changes nothing.
    std::string toText() const;
    bool loadText(const std::string &text, std::string *error);

    // Called after a write has completed (the machine persists the content).
    void setChangeListener(std::function<void()> listener) { changed_ = std::move(listener); }

    std::uint64_t commandsIgnoredWhileBusy() const { return ignored_; }
    std::uint64_t writesDone() const { return writes_; }

private:
    Scheduler &scheduler_;
    std::vector<std::uint16_t> words_;
    std::uint32_t status_ = 0;
    Ticks busyUntil_ = 0;
    EventHandle completion_ = NoEvent;
    std::function<void()> changed_;
    std::uint64_t ignored_ = 0;
    std::uint64_t writes_ = 0;
};

} // namespace koru::hw
