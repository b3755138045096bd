// A booted test machine: a machine folder in a temporary directory with its stores, the
// machine core, the kernel and a small test driver ("ktest") whose devices answer requests
// through handlers that each test sets. Bug-check reports name the running test.
#pragma once

#include <koru_kernel/kernel.h>
#include <koru_kernel/native_io.h>
#include <koru_store/machine_stores.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace koru::test {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT device, PIRP irp)>;

// Completes `irp` with the status and information given.
NTSTATUS completeRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

class TestMachine
{
public:
    TestMachine();
    ~TestMachine();

    koru::machine::Machine &machine() { return machine_; }
    koru::kernel::Kernel &kernel() { return *kernel_; }
    koru::kernel::NativeIo &io() { return io_; }
    PDRIVER_OBJECT driver() { return driver_; }

    // A device of the test driver, named when `name` is not empty, with buffered I/O and a
    // device extension of `extensionSize` bytes. Requests to it go to `handler` (the default
    // handler completes every request with STATUS_SUCCESS).
    PDEVICE_OBJECT createDevice(const std::u16string &name, Handler handler = nullptr,
                                ULONG extensionSize = 0);
    void setHandler(PDEVICE_OBJECT device, Handler handler);
    // Detaches and deletes every device of the test driver.
    void deleteDevices();
    // Unloads the test driver (the verifier checks what it left behind); done by the
    // destructor when not done before.
    void unloadDriver();

    // Runs `fn` as the test driver's own code (pool taken there counts against it).
    void asDriver(const std::function<void()> &fn);

    // The events a test records, in order.
    std::vector<std::string> trace;
    void note(const std::string &event);

private:
    std::filesystem::path folder_;
    std::unique_ptr<koru::store::MachineStores> stores_;
    koru::machine::Machine machine_;
    std::unique_ptr<koru::kernel::Kernel> kernel_;
    koru::kernel::NativeIo io_;
    PDRIVER_OBJECT driver_ = nullptr;
};

// The clock interrupt's period in 100-ns units: timers expire only on its ticks.
constexpr LONGLONG ClockTick = 156250;

// UNICODE_STRING view of a string that outlives it (a literal, or a string kept alive).
UNICODE_STRING unicode(const char16_t *text);

} // namespace koru::test
