// The card's PCI configuration space.
#include <koru_hw/card.h>

#include <cstring>

namespace koru::hw {

namespace {
constexpr std::uint32_t ClassSerial16550 = 0x07000200; // communication controller, serial, 16550
constexpr std::uint16_t CommandWritable = 0x0547;       // I/O, memory, master, parity, SERR, INTx off
constexpr std::uint16_t StatusInterrupt = 0x0008;
constexpr std::uint32_t Bar0SizeMask = ~(Card::WindowSize - 1);
} // namespace

std::uint32_t Card::readDword(std::uint32_t offset) const
{
    switch (offset) {
    case 0x00: return static_cast<std::uint32_t>(config_.deviceId) << 16 | CardVendorId;
    case 0x04: {
        bool pending = false;
        for (const auto &p : ports_)
            pending = pending || p->interruptPending();
        return static_cast<std::uint32_t>(pending ? StatusInterrupt : 0) << 16 | command_;
    }
    case 0x08: return ClassSerial16550 | config_.revision;
    case 0x0C: return static_cast<std::uint32_t>(latency_) << 8 | cacheLine_;
    case 0x10: return bar0_; // 32-bit memory, not prefetchable
    case 0x2C: return static_cast<std::uint32_t>(config_.subsystemId) << 16 | config_.subsystemVendorId;
    case 0x3C: return 0x0100u | interruptLine_; // interrupt pin A
    case OffsetPortModes: return portModes_;
    case OffsetGpio: return config_.modeStraps | gpio_;
    case OffsetEeprom: return eeprom_.readRegister();
    default: return 0;
    }
}

void Card::writeDword(std::uint32_t offset, std::uint32_t value, std::uint32_t mask)
{
    const std::uint32_t merged = (readDword(offset) & ~mask) | (value & mask);
    switch (offset) {
    case 0x04:
        if (mask & 0xFFFF) {
            command_ = static_cast<std::uint16_t>(merged & CommandWritable);
            updateInterrupt();
        }
        break;
    case 0x0C:
        cacheLine_ = static_cast<std::uint8_t>(merged);
        latency_ = static_cast<std::uint8_t>(merged >> 8);
        break;
    case 0x10: bar0_ = merged & Bar0SizeMask; break;
    case 0x3C: interruptLine_ = static_cast<std::uint8_t>(merged); break;
    case OffsetPortModes: portModes_ = merged; break;
    case OffsetGpio: gpio_ = (gpio_ & ~mask) | (value & mask); break;
    case OffsetEeprom: eeprom_.writeRegister(merged); break;
    default: break;
    }
}

std::uint32_t Card::readConfig(std::uint32_t offset, void *buffer, std::uint32_t length)
{
    if (offset >= 256)
        return 0;
    if (length > 256 - offset)
        length = 256 - offset;
    ++counters_.configReads;
    auto *out = static_cast<std::uint8_t *>(buffer);
    for (std::uint32_t i = 0; i < length; ++i) {
        const std::uint32_t at = offset + i;
        out[i] = static_cast<std::uint8_t>(readDword(at & ~3u) >> (8 * (at & 3)));
    }
    return length;
}

std::uint32_t Card::writeConfig(std::uint32_t offset, const void *buffer, std::uint32_t length)
{
    if (offset >= 256)
        return 0;
    if (length > 256 - offset)
        length = 256 - offset;
    ++counters_.configWrites;
    const auto *in = static_cast<const std::uint8_t *>(buffer);
    std::uint32_t i = 0;
    while (i < length) {
        // Gather the bytes that fall into one dword and write them as one access.
        const std::uint32_t dword = (offset + i) & ~3u;
        std::uint32_t value = 0, mask = 0;
        while (i < length && ((offset + i) & ~3u) == dword) {
            const std::uint32_t shift = 8 * ((offset + i) & 3);
            value |= static_cast<std::uint32_t>(in[i]) << shift;
            mask |= 0xFFu << shift;
            ++i;
        }
        writeDword(dword, value, mask);
    }
    return length;
}

} // namespace koru::hw
