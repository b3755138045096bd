// A port record whose register window is a RecordingWindow mapped through the kernel layer, so
// that the UART programming of the driver can be checked write by write. Every driver call is
// made holding the processor lock, as kernel code runs.
#pragma once

#include "recording_window.h"

#include <koru_kernel/kernel.h>
#include <koru_machine/machine.h>

#include <io/port_extension.h>

#include <gtest/gtest.h>

#include <memory>

namespace koru::test {

class UartFixture : public ::testing::Test
{
protected:
    static constexpr std::uint64_t WindowBase = 0xF0000000;

    void SetUp() override
    {
        ASSERT_TRUE(machine.addressMap().place(WindowBase, window));
        koru::machine::ProcessorGuard guard(machine.lock());
        InitializePortExtension(port.get(), nullptr);
        PHYSICAL_ADDRESS physical;
        physical.QuadPart = WindowBase;
        port->Registers = static_cast<PUCHAR>(MmMapIoSpace(physical, 0x200, MmNonCached));
        ASSERT_NE(port->Registers, nullptr);
        port->MappedLength = 0x200;
    }

    void TearDown() override
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        if (port->Registers != nullptr)
            MmUnmapIoSpace(port->Registers, port->MappedLength);
        port->Registers = nullptr;
    }

    // Runs driver code under the processor lock.
    template <typename F>
    auto kernel(F &&f)
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        return f();
    }

    koru::machine::Machine machine;
    koru::kernel::Kernel kernelLayer{machine};
    RecordingWindow window;
    std::unique_ptr<PortExtension> port = std::make_unique<PortExtension>();
};

} // namespace koru::test
