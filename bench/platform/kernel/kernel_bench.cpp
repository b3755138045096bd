// Benchmarks of the machine loop and of a request's round trip through the kernel layer.
#include <koru_kernel/kernel.h>
#include <koru_kernel/native_io.h>
#include <koru_store/machine_stores.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

namespace {

// Events that each schedule the next one, as a device model's time-line does.
void MachineLoopEvents(benchmark::State &state)
{
    koru::machine::Machine machine;
    std::int64_t ran = 0;
    std::function<void()> next = [&] {
        ++ran;
        machine.events().scheduleAfter(100, next);
    };
    machine.events().scheduleAfter(100, next);
    for (auto _ : state)
        machine.runFor(100 * 1000); // 1000 events
    state.SetItemsProcessed(ran);
}
BENCHMARK(MachineLoopEvents);

NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

NTSTATUS BenchEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        driver->MajorFunction[major] = CompleteAtOnce;
    return STATUS_SUCCESS;
}

// A buffered device control to a driver that completes it at once: build, dispatch,
// completion, copy-out, notification.
void IrpRoundTrip(benchmark::State &state)
{
    const auto folder = std::filesystem::temp_directory_path() / ("koru-kernel-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    {
        koru::store::MachineStores stores(folder);
        koru::machine::Machine machine;
        koru::kernel::Kernel kernel(machine, &stores);
        PDRIVER_OBJECT driver = kernel.loadDriver(u"kbench", BenchEntry);
        PDEVICE_OBJECT device = nullptr;
        {
            koru::machine::ProcessorGuard guard(machine.lock());
            std::u16string name = u"\\Device\\KBench";
            UNICODE_STRING deviceName{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                                      name.data()};
            IoCreateDevice(driver, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
            device->Flags |= DO_BUFFERED_IO;
        }
        koru::kernel::NativeIo io;
        std::shared_ptr<koru::kernel::NativeFile> file;
        io.open(u"\\Device\\KBench", GENERIC_READ, 0, &file);
        char in[16] = {}, out[16];
        for (auto _ : state) {
            auto result = io.deviceControl(file, 0x222000, in, sizeof in, out, sizeof out);
            benchmark::DoNotOptimize(result);
        }
        state.SetItemsProcessed(state.iterations());
        io.close(file);
        {
            koru::machine::ProcessorGuard guard(machine.lock());
            IoDeleteDevice(device);
        }
        kernel.unloadDriver(driver);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(IrpRoundTrip);

} // namespace

BENCHMARK_MAIN();
