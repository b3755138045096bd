// Register access through MmMapIoSpace: each form is the bus cycles of its width at its
// address, and the buffer forms walk a range of registers.
#include "test_machine.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace koru::test;

namespace {

// A register file that answers with values made from the offset and records every cycle.
class RecordingWindow : public koru::hw::RegisterWindow
{
public:
    std::uint32_t windowSize() const override { return 64; }
    std::uint8_t read8(std::uint32_t offset) override
    {
        cycles.push_back({"r8", offset});
        return static_cast<std::uint8_t>(0x40 + offset);
    }
    void write8(std::uint32_t offset, std::uint8_t value) override
    {
        cycles.push_back({"w8", offset});
        written.push_back(value);
    }
    std::uint32_t read32(std::uint32_t offset) override
    {
        cycles.push_back({"r32", offset});
        return 0x1000u + offset;
    }
    void write32(std::uint32_t offset, std::uint32_t value) override
    {
        cycles.push_back({"w32", offset});
        written.push_back(value);
    }

    std::vector<std::pair<std::string, std::uint32_t>> cycles;
    std::vector<std::uint32_t> written;
};

struct Mapped {
    TestMachine tm;
    RecordingWindow window;
    PUCHAR base = nullptr;

    Mapped()
    {
        tm.machine().addressMap().place(0xE1000000, window);
        koru::machine::ProcessorGuard guard(tm.machine().lock());
        PHYSICAL_ADDRESS physical;
        physical.QuadPart = 0xE1000000;
        base = static_cast<PUCHAR>(MmMapIoSpace(physical, 64, MmNonCached));
    }
    ~Mapped()
    {
        koru::machine::ProcessorGuard guard(tm.machine().lock());
        MmUnmapIoSpace(base, 64);
    }
    using Cycles = std::vector<std::pair<std::string, std::uint32_t>>;
};

} // namespace

TEST(Registers, SingleAccessesAreCyclesOfTheirWidthAtTheirAddress)
{
    Mapped m;
    koru::machine::ProcessorGuard guard(m.tm.machine().lock());
    EXPECT_EQ(READ_REGISTER_UCHAR(m.base + 5), 0x45);
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT *>(m.base + 6)), 0x4746); // low byte first
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(m.base + 8)), 0x1008u);
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT *>(m.base + 2), 0xBEEF);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG *>(m.base + 12), 0xCAFEF00D);
    const Mapped::Cycles expected = {{"r8", 5}, {"r8", 6}, {"r8", 7}, {"r32", 8}, {"w8", 2}, {"w8", 3}, {"w32", 12}};
    EXPECT_EQ(m.window.cycles, expected);
    EXPECT_EQ(m.window.written, (std::vector<std::uint32_t>{0xEF, 0xBE, 0xCAFEF00D}));
}

TEST(Registers, BufferFormsWalkARangeOfRegisters)
{
    Mapped m;
    koru::machine::ProcessorGuard guard(m.tm.machine().lock());
    UCHAR bytes[3] = {};
    READ_REGISTER_BUFFER_UCHAR(m.base + 4, bytes, 3);
    EXPECT_EQ(std::vector<UCHAR>(bytes, bytes + 3), (std::vector<UCHAR>{0x44, 0x45, 0x46}));
    ULONG longs[2] = {};
    READ_REGISTER_BUFFER_ULONG(reinterpret_cast<volatile ULONG *>(m.base + 16), longs, 2);
    EXPECT_EQ(longs[0], 0x1010u);
    EXPECT_EQ(longs[1], 0x1014u);
    UCHAR out[2] = {7, 8};
    WRITE_REGISTER_BUFFER_UCHAR(m.base + 30, out, 2);
    ULONG outLongs[2] = {0x11, 0x22};
    WRITE_REGISTER_BUFFER_ULONG(reinterpret_cast<volatile ULONG *>(m.base + 40), outLongs, 2);
    const Mapped::Cycles expected = {{"r8", 4},   {"r8", 5},   {"r8", 6},  {"r32", 16}, {"r32", 20},
                                     {"w8", 30},  {"w8", 31},  {"w32", 40}, {"w32", 44}};
    EXPECT_EQ(m.window.cycles, expected);
    EXPECT_EQ(m.window.written, (std::vector<std::uint32_t>{7, 8, 0x11, 0x22}));
}

TEST(RegistersDeathTest, BufferRunningPastTheMappingStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Mapped m;
            koru::machine::ProcessorGuard guard(m.tm.machine().lock());
            UCHAR bytes[4];
            READ_REGISTER_BUFFER_UCHAR(m.base + 62, bytes, 4);
        },
        "STOP 0x000000C4 \\(0x1000.*READ_REGISTER_UCHAR.*not inside a mapped register window");
}
