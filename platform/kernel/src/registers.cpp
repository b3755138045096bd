// Register access over the machine's address map. Each access is one bus cycle of its width
// (16-bit accesses, which the windows do not offer, are two byte cycles); pending interrupts
// are looked for after every cycle. The buffer forms walk a range of registers, one element
// after the other (Register, Register + 1, ...), as they do on Windows.
#include "interleaving_points.h"
#include "kernel_state.h"

using namespace koru::kernel;

namespace {

koru::machine::AddressMap::Target target(const volatile void *address, std::uint32_t width, const char *call)
{
    if (address == nullptr)
        badArgument(call, "null register address (registers not mapped?)");
    auto found = ks().machine.addressMap().atMapped(address, width);
    if (!found)
        badArgument(call, hex(const_cast<const void *>(address)) + " (" + std::to_string(width) +
                              " bytes) is not inside a mapped register window");
    return *found;
}

void afterAccess()
{
    cpu().checkInterrupts();
    preemptionPoint(PreemptionPoint::RegisterAccess);
}

} // namespace

extern "C" PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType)
{
    UNREFERENCED_PARAMETER(CacheType);
    requireIrqlAtMost("MmMapIoSpace", DISPATCH_LEVEL);
    if (NumberOfBytes == 0)
        badArgument("MmMapIoSpace", "zero length");
    if (injectedFault(FaultyCall::MapIoSpace, __builtin_return_address(0)))
        return nullptr;
    return ks().machine.addressMap().mapIoSpace(static_cast<std::uint64_t>(PhysicalAddress.QuadPart), NumberOfBytes);
}

extern "C" VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes)
{
    requireIrqlAtMost("MmUnmapIoSpace", DISPATCH_LEVEL);
    if (!ks().machine.addressMap().unmapIoSpace(BaseAddress, NumberOfBytes))
        badArgument("MmUnmapIoSpace", hex(BaseAddress) + " with length " + std::to_string(NumberOfBytes) +
                                          " is not a mapping made by MmMapIoSpace");
}

extern "C" UCHAR READ_REGISTER_UCHAR(volatile UCHAR *Register)
{
    auto t = target(Register, 1, "READ_REGISTER_UCHAR");
    const UCHAR value = t.window->read8(t.offset);
    afterAccess();
    return value;
}

extern "C" USHORT READ_REGISTER_USHORT(volatile USHORT *Register)
{
    auto t = target(Register, 2, "READ_REGISTER_USHORT");
    const USHORT low = t.window->read8(t.offset);
    const USHORT high = t.window->read8(t.offset + 1);
    afterAccess();
    return static_cast<USHORT>(low | (high << 8));
}

extern "C" ULONG READ_REGISTER_ULONG(volatile ULONG *Register)
{
    auto t = target(Register, 4, "READ_REGISTER_ULONG");
    const ULONG value = t.window->read32(t.offset);
    afterAccess();
    return value;
}

extern "C" VOID WRITE_REGISTER_UCHAR(volatile UCHAR *Register, UCHAR Value)
{
    auto t = target(Register, 1, "WRITE_REGISTER_UCHAR");
    t.window->write8(t.offset, Value);
    afterAccess();
}

extern "C" VOID WRITE_REGISTER_USHORT(volatile USHORT *Register, USHORT Value)
{
    auto t = target(Register, 2, "WRITE_REGISTER_USHORT");
    t.window->write8(t.offset, static_cast<UCHAR>(Value & 0xFF));
    t.window->write8(t.offset + 1, static_cast<UCHAR>(Value >> 8));
    afterAccess();
}

extern "C" VOID WRITE_REGISTER_ULONG(volatile ULONG *Register, ULONG Value)
{
    auto t = target(Register, 4, "WRITE_REGISTER_ULONG");
    t.window->write32(t.offset, Value);
    afterAccess();
}

extern "C" VOID READ_REGISTER_BUFFER_UCHAR(volatile UCHAR *Register, PUCHAR Buffer, ULONG Count)
{
    if (Buffer == nullptr && Count != 0)
        badArgument("READ_REGISTER_BUFFER_UCHAR", "null buffer");
    for (ULONG i = 0; i < Count; ++i)
        Buffer[i] = READ_REGISTER_UCHAR(Register + i);
}

extern "C" VOID READ_REGISTER_BUFFER_ULONG(volatile ULONG *Register, PULONG Buffer, ULONG Count)
{
    if (Buffer == nullptr && Count != 0)
        badArgument("READ_REGISTER_BUFFER_ULONG", "null buffer");
    for (ULONG i = 0; i < Count; ++i)
        Buffer[i] = READ_REGISTER_ULONG(Register + i);
}

extern "C" VOID WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR *Register, PUCHAR Buffer, ULONG Count)
{
    if (Buffer == nullptr && Count != 0)
        badArgument("WRITE_REGISTER_BUFFER_UCHAR", "null buffer");
    for (ULONG i = 0; i < Count; ++i)
        WRITE_REGISTER_UCHAR(Register + i, Buffer[i]);
}

extern "C" VOID WRITE_REGISTER_BUFFER_ULONG(volatile ULONG *Register, PULONG Buffer, ULONG Count)
{
    if (Buffer == nullptr && Count != 0)
        badArgument("WRITE_REGISTER_BUFFER_ULONG", "null buffer");
    for (ULONG i = 0; i < Count; ++i)
        WRITE_REGISTER_ULONG(Register + i, Buffer[i]);
}
