// The kernel object: boot, drivers and their unload checks, host-side queries.
#include "kernel_state.h"

#include <koru_store/machine_stores.h>

#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace koru::kernel {
namespace {

// Boots and shuts down a single simulated kernel, loads and unloads drivers in it, and lets the
// host inspect its state and inject failures. The constructor publishes the object in g_kernel;
// from then until the destructor clears it, free functions such as ks() reach the shared
// KernelState through that pointer and stop with a bug check if it is null. Driver code runs
// inside a DriverScope, which sets currentDriver, and that is what pool blocks, DPCs and injected
// call faults are attributed by. Most host-side methods hold the machine's lock while they touch
// the state. A driver goes through loadDriver, any number of runAsDriver calls, then unloadDriver,
// which stops on anything it left behind.
Kernel *g_kernel = nullptr;

// The registry path DriverEntry is given lives only while the entry runs, as on Windows. It is
// built in pages of its own (the counted string and its characters) that become inaccessible
// once the entry returns, so a driver that kept the pointer instead of a copy faults at its
// first use, and the calls that take a counted string name the mistake.
PUNICODE_STRING entryRegistryPath(KernelState &s, const std::u16string &path)
{
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, because mprotect later works on pages and nothing else may share
    // them. With 4096-byte pages, a 16-byte UNICODE_STRING and a 60-character path need 16 + 61 *
    // 2 = 138 bytes, so one page of 4096 is mapped.
    const std::size_t bytes = (sizeof(UNICODE_STRING) + (path.size() + 1) * sizeof(WCHAR) + page - 1) / page * page;
    void *block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        koru::machine::bugCheck(stop::VerifierViolation, "loadDriver: the host has no memory for the registry path",
                                BadArgument);
    auto *string = static_cast<PUNICODE_STRING>(block);
    // The characters follow the counted string directly in the same mapping, so one mprotect call
    // covers both.
    auto *characters = reinterpret_cast<PWSTR>(string + 1);
    std::copy(path.begin(), path.end(), characters);
    characters[path.size()] = 0;
    string->Buffer = characters;
    string->Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
    // Length leaves out the terminator and MaximumLength includes it: a 60-character path gives
    // 120 and 122.
    string->MaximumLength = static_cast<USHORT>(string->Length + sizeof(WCHAR));
    s.entryRegistryPaths.push_back(KernelState::Retired{block, bytes, false});
    return string;
}

// Acts on the newest block, so it must pair with the latest entryRegistryPath call. The pages stay
// mapped without access instead of being unmapped, which keeps their addresses from being reused
// and lets requireLiveEntryArgument still recognise a stale pointer. The destructor unmaps them.
void retireEntryRegistryPath(KernelState &s)
{
    KernelState::Retired &last = s.entryRegistryPaths.back();
    ::mprotect(last.base, last.size, PROT_NONE);
    last.retired = true;
}

} // namespace

// Looks the address up in the retired registry-path blocks and stops with a message naming `call`
// when it lies in one. Only the address is compared, never read, since reading a retired page
// would fault. Null addresses and calls made with no kernel booted pass without a check.
void requireLiveEntryArgument(const void *address, const char *call)
{
    if (g_kernel == nullptr || address == nullptr)
        return;
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (const KernelState::Retired &block : g_kernel->state().entryRegistryPaths) {
        const auto begin = reinterpret_cast<std::uintptr_t>(block.base);
        // The range is half open and covers the whole mapping, so a pointer to the string header,
        // to its characters or to the unused rest of the page is caught. A block whose entry is
        // still running has retired false and passes.
        if (block.retired && at >= begin && at < begin + block.size)
            violation(stop::VerifierViolation, RetiredEntryArgument,
                      std::string(call) + ": " + hex(address) +
                          " lies in the registry path given to DriverEntry, which is valid only until DriverEntry "
                          "returns (keep a copy)",
                      at);
    }
}

KernelState &ks()
{
    if (g_kernel == nullptr)
        koru::machine::bugCheck(stop::VerifierViolation, "a kernel call was made while no machine is booted",
                                BadArgument);
    return g_kernel->state();
}

koru::machine::Processor &cpu()
{
    return ks().machine.processor();
}

void wakeWaiters(const void *object)
{
    ks().machine.wake(object);
}

// System time is not stored: it is the boot time plus the machine's ticks since boot, both in
// 100-ns units, so it advances exactly as the machine clock does.
LONGLONG systemTimeNow()
{
    KernelState &s = ks();
    return s.bootSystemTime + s.machine.now();
}

// Negative values count from now: at tick 500, -10000 (1 ms) gives 10500. Other values are system
// times and have the boot time subtracted: boot time + 9000 gives tick 9000.
koru::machine::Ticks dueTimeToTicks(LONGLONG dueTime)
{
    KernelState &s = ks();
    const koru::machine::Ticks now = s.machine.now();
    if (dueTime < 0)
        return now + (-dueTime);
    const koru::machine::Ticks at = dueTime - s.bootSystemTime;
    // A due time already passed becomes now, so callers never get a tick in the past: at tick 500,
    // boot time + 300 gives 500, not 300.
    return at < now ? now : at;
}

// One kernel may exist at a time, since the free functions find their state through the single
// g_kernel pointer. `stores` may be null, in which case no stores are bound here or unbound in the
// destructor.
Kernel::Kernel(koru::machine::Machine &machine, koru::store::MachineStores *stores)
    : state_(std::make_unique<KernelState>(machine)), stores_(stores)
{
    if (g_kernel != nullptr)
        koru::machine::bugCheck(stop::VerifierViolation, "a second kernel was booted while one is running",
                                BadArgument);
    // 1 January 2026, 00:00 UTC, in 100-ns units since 1601.
    state_->bootSystemTime = 134116992000000000LL;
    g_kernel = this;
    if (stores_ != nullptr)
        bindMachineStores(stores_);
}

Kernel::~Kernel()
{
    // Shut-down: paced driving stops, and what drivers left behind goes with the machine (the
    // verifier reports it at driver unload, not here).
    state_->machine.stopPaced();
    {
        // The lock is held for the whole teardown. Events, interrupts and DPCs are withdrawn from
        // the machine before the pool and the devices are freed, because the driver objects they
        // refer to may lie in that memory.
        koru::machine::ProcessorGuard guard(state_->machine.lock());
        for (auto &[item, work] : state_->queuedWorkItems) {
            // The event is cancelled before its item is deleted, so it cannot fire on freed
            // memory.
            state_->machine.events().cancel(work.event);
            delete item;
        }
        state_->queuedWorkItems.clear();
        // Moving the map out leaves state_->irps empty while the requests are freed and their
        // records destroyed. The records' finish callbacks are dropped with them, not run.
        auto irps = std::move(state_->irps);
        for (auto &[irp, record] : irps)
            std::free(irp);
        irps.clear();
        for (PKINTERRUPT interrupt : state_->interrupts) {
            // Disconnect first: the machine must not keep a connection to an interrupt object that
            // is about to be deleted.
            state_->machine.processor().disconnect(interrupt->Connection);
            delete interrupt;
        }
        state_->interrupts.clear();
        // Only the clock events are cancelled. The timer objects are not freed here, as their
        // storage belongs to whoever declared them.
        for (auto &[timer, record] : state_->timers)
            state_->machine.events().cancel(record.event);
        state_->timers.clear();
        // DPCs still queued (the IRQL never dropped) would run kernel code after the kernel.
        for (auto &[dpc, owner] : state_->dpcs)
            state_->machine.processor().removeDpc(dpc);
        // The map is keyed by the block's address as an integer, so the key is also the pointer to
        // free.
        for (auto &[address, block] : state_->pool)
            std::free(reinterpret_cast<void *>(address));
        state_->pool.clear();
        if (stores_ != nullptr)
            bindMachineStores(nullptr);
        // Device objects are released as the char arrays they were allocated as, which covers the
        // extension behind each object too.
        for (auto &[device, record] : state_->devices)
            delete[] reinterpret_cast<char *>(device);
        state_->devices.clear();
        for (const KernelState::Retired &block : state_->entryRegistryPaths)
            ::munmap(block.base, block.size);
        state_->entryRegistryPaths.clear();
    }
    // Cleared last. From here ks() bug-checks, and another Kernel can be constructed.
    g_kernel = nullptr;
}

Kernel *Kernel::current()
{
    return g_kernel;
}

koru::machine::Machine &Kernel::machine()
{
    return state_->machine;
}

// Shifts what systemTimeNow returns at once, without moving the machine clock. Tick values
// dueTimeToTicks has already returned do not change.
void Kernel::setBootSystemTime(LONGLONG systemTime)
{
    state_->bootSystemTime = systemTime;
}

LONGLONG Kernel::bootSystemTime() const
{
    return state_->bootSystemTime;
}

// Builds the driver object, its extension and its name in one zeroed block, registers it, then
// runs the entry with the machine's lock held. `status`, if given, receives the entry's result on
// success and failure alike. Returns null when the entry fails, and the driver object is freed
// with its record.
PDRIVER_OBJECT Kernel::loadDriver(const std::u16string &serviceName, PDRIVER_INITIALIZE entry,
                                  NTSTATUS *status)
{
    if (entry == nullptr)
        badArgument("loadDriver", "null driver entry");
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    DriverRecord record;
    record.name = serviceName;
    record.registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName;
    // The lengths count no terminator, and the 4 extra zero bytes leave two empty characters after
    // the name. For service "foo" the name is \Driver\foo, 11 characters or 22 bytes.
    const std::size_t nameBytes = (u"\\Driver\\" + serviceName).size() * sizeof(WCHAR);
    const std::size_t total = sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION) + nameBytes + 4;
    record.block.reset(new char[total]());
    auto *driver = reinterpret_cast<PDRIVER_OBJECT>(record.block.get());
    auto *extension = reinterpret_cast<PDRIVER_EXTENSION>(driver + 1);
    auto *nameBuffer = reinterpret_cast<PWSTR>(extension + 1);
    const std::u16string driverName = u"\\Driver\\" + serviceName;
    std::copy(driverName.begin(), driverName.end(), nameBuffer);

    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    extension->DriverObject = driver;
    driver->DriverName = UNICODE_STRING{static_cast<USHORT>(nameBytes), static_cast<USHORT>(nameBytes), nameBuffer};
    extension->ServiceKeyName = UNICODE_STRING{
        static_cast<USHORT>(serviceName.size() * sizeof(WCHAR)),
        static_cast<USHORT>(serviceName.size() * sizeof(WCHAR)),
        nameBuffer + 8};
    driver->DriverInit = entry;
    PUNICODE_STRING registryPath = entryRegistryPath(*state_, record.registryPath);
    // Registered before the entry runs, so kernel calls made by the entry find the driver. Moving
    // the record moves only the owning pointer, not the block, so `driver` stays valid.
    state_->drivers.emplace(driver, std::move(record));

    NTSTATUS result;
    {
        // The inner block ends the attribution to this driver as soon as the entry returns.
        DriverScope scope(driver);
        result = entry(driver, registryPath);
    }
    // Done before the result is looked at, so the path is retired after a failed entry too.
    retireEntryRegistryPath(*state_);
    if (status != nullptr)
        *status = result;
    if (!NT_SUCCESS(result)) {
        state_->drivers.erase(driver);
        return nullptr;
    }
    return driver;
}

// Runs the driver's own unload routine, then checks for what it left behind: devices, queued DPCs,
// set timers, queued work items, WMI registrations, connected interrupts and pool. violation does
// not return, so the first leftover found decides the stop and the driver stays registered.
void Kernel::unloadDriver(PDRIVER_OBJECT driver)
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    // The iterator is used again after DriverUnload has run. That works because std::map iterators
    // survive the insertion and removal of other entries.
    auto it = state_->drivers.find(driver);
    if (it == state_->drivers.end())
        badArgument("unloadDriver", "not a loaded driver: " + hex(driver));
    if (driver->DriverUnload != nullptr) {
        DriverScope scope(driver);
        driver->DriverUnload(driver);
    }
    const std::string name(it->second.name.begin(), it->second.name.end());
    if (driver->DeviceObject != nullptr)
        violation(stop::UnloadedWithPendingOperations, 0,
                  "driver " + name + " unloaded with device " + hex(driver->DeviceObject) + " not deleted",
                  reinterpret_cast<ULONG_PTR>(driver->DeviceObject));
    // A non-null DpcData is the sign that the DPC is queued. One that is merely initialised is no
    // violation and is forgotten further down.
    for (const auto &[dpc, owner] : state_->dpcs) {
        if (owner == driver && dpc->DpcData != nullptr)
            violation(stop::UnloadedWithPendingOperations, 1, "driver " + name + " unloaded with DPC " + hex(dpc) + " queued",
                      reinterpret_cast<ULONG_PTR>(dpc));
    }
    for (const auto &[timer, record] : state_->timers) {
        if (record.driver == driver)
            violation(stop::UnloadedWithPendingOperations, 3, "driver " + name + " unloaded with timer " + hex(timer) + " set",
                      reinterpret_cast<ULONG_PTR>(timer));
    }
    for (const auto &[item, work] : state_->queuedWorkItems) {
        if (work.driver == driver)
            violation(stop::UnloadedWithPendingOperations, 4,
                      "driver " + name + " unloaded with work item " + hex(item) + " queued",
                      reinterpret_cast<ULONG_PTR>(item));
    }
    PDEVICE_OBJECT registered = nullptr;
    if (wmiRegistrationsOf(driver, &registered) != 0)
        violation(stop::UnloadedWithPendingOperations, 5,
                  "driver " + name + " unloaded with device " + hex(registered) + " it registered still registered with WMI",
                  reinterpret_cast<ULONG_PTR>(registered));
    for (PKINTERRUPT interrupt : state_->interrupts) {
        if (interrupt->Driver == driver)
            violation(stop::UnloadedWithPendingOperations, 2,
                      "driver " + name + " unloaded with its interrupt on vector " +
                          std::to_string(interrupt->Vector) + " still connected",
                      reinterpret_cast<ULONG_PTR>(interrupt));
    }
    // poolUsage takes the machine's lock again while this function holds it, so that lock has to
    // allow re-entry by the same thread.
    std::vector<PoolUsage> leaks = poolUsage(driver);
    if (!leaks.empty()) {
        std::string report = "driver " + name + " unloaded without freeing its pool:";
        // Totals the blocks over all tags for the stop's parameter: 3 under one tag and 2 under
        // another give 5.
        std::size_t count = 0;
        for (const PoolUsage &usage : leaks) {
            report += " tag " + tagText(usage.tag) + ": " + std::to_string(usage.allocations) +
                      " allocation(s), " + std::to_string(usage.bytes) + " bytes;";
            count += usage.allocations;
        }
        violation(stop::VerifierViolation, PoolLeakAtUnload, report, count);
    }
    for (auto dpc = state_->dpcs.begin(); dpc != state_->dpcs.end();) {
        if (dpc->second == driver) {
            // The ordinal goes first because its key is read from the entry the next line erases.
            // That erase returns the following iterator, which keeps the loop valid.
            state_->dpcOrdinals.erase(dpc->first);
            dpc = state_->dpcs.erase(dpc);
        } else {
            ++dpc;
        }
    }
    // Frees the driver object along with its record, so the caller's pointer is dead from here.
    state_->drivers.erase(it);
}

// Lets the host call into a loaded driver with its work attributed to that driver. The previous
// current driver comes back when `fn` returns or throws, so calls may nest.
void Kernel::runAsDriver(PDRIVER_OBJECT driver, const std::function<void()> &fn)
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    if (state_->drivers.count(driver) == 0)
        badArgument("runAsDriver", "not a loaded driver: " + hex(driver));
    DriverScope scope(driver);
    fn();
}

// Sums the live blocks per tag, for one driver or, with null, for all blocks whoever owns them.
// The result is ordered by the tag's numeric value and is empty when nothing is allocated.
std::vector<PoolUsage> Kernel::poolUsage(PDRIVER_OBJECT driver) const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    std::map<ULONG, PoolUsage> byTag;
    for (const auto &[address, block] : state_->pool) {
        if (driver != nullptr && block.driver != driver)
            continue;
        PoolUsage &usage = byTag[block.tag];
        usage.tag = block.tag;
        ++usage.allocations;
        usage.bytes += block.size;
    }
    std::vector<PoolUsage> result;
    for (auto &[tag, usage] : byTag)
        result.push_back(usage);
    return result;
}

// Turns a count from now into an absolute allocation number: after 40 allocations, n = 3 stores
// 43. Zero cancels the fault, and a new call replaces the earlier one.
void Kernel::failNthAllocation(std::uint64_t n)
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    state_->failAtAllocation = n == 0 ? 0 : state_->allocationCount + n;
}

void Kernel::failTag(ULONG tag, bool fail)
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    if (fail)
        state_->failingTags.insert(tag);
    else
        state_->failingTags.erase(tag);
}

// Removes the planned fault and the failing tags but keeps the allocation counters, so later
// positions still count from the true total.
void Kernel::clearPoolFaults()
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    state_->failAtAllocation = 0;
    state_->failingTags.clear();
}

std::uint64_t Kernel::failedAllocations() const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    return state_->failedAllocations;
}

// Same scheme, per kind of call: with 5 calls made, n = 2 stores 7, and injectedFault refuses the
// call that brings the count to 7. Zero cancels it.
void Kernel::failNthCall(FaultyCall call, std::uint64_t n)
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    KernelState::CallFaults &faults = state_->callFaults[static_cast<int>(call)];
    faults.failAt = n == 0 ? 0 : faults.calls + n;
}

// A standing fault, independent of the one failNthCall sets. It refuses each driver call of this
// kind until switched off here or by clearCallFaults.
void Kernel::failCalls(FaultyCall call, bool fail)
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    state_->callFaults[static_cast<int>(call)].always = fail;
}

// The calls and failed counters are kept, so failedCalls and driverCalls still report the whole
// run.
void Kernel::clearCallFaults()
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    for (KernelState::CallFaults &faults : state_->callFaults) {
        faults.failAt = 0;
        faults.always = false;
    }
}

std::uint64_t Kernel::failedCalls(FaultyCall call) const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    return state_->callFaults[static_cast<int>(call)].failed;
}

// Decides whether this API call must fail, and keeps the counts the host reads. Calls made outside
// driver code are neither counted, refused nor reported to the observer, so they do not shift the
// numbering.
bool injectedFault(FaultyCall call, const void *caller)
{
    KernelState &s = ks();
    if (s.currentDriver == nullptr)
        return false;
    KernelState::CallFaults &faults = s.callFaults[static_cast<int>(call)];
    // Counted before the comparison, so numbering starts at 1 and failAt = 0 can mean that no
    // fault is set.
    ++faults.calls;
    const bool fail = faults.always || (faults.failAt != 0 && faults.calls == faults.failAt);
    // The numbered fault fires once: reaching its number clears it, also when `always` would have
    // refused the call anyway.
    if (faults.failAt != 0 && faults.calls >= faults.failAt)
        faults.failAt = 0;
    if (fail)
        ++faults.failed;
    // The observer sees successful calls as well as refused ones, after the counts are final. A
    // host can therefore list the sites in one run and fail a chosen ordinal in another.
    if (s.faultSiteObserver) {
        FaultSite site;
        site.pool = false;
        site.call = call;
        site.ordinal = faults.calls;
        site.caller = caller;
        site.refused = fail;
        site.driver = s.currentDriver;
        s.faultSiteObserver(site);
    }
    return fail;
}

// Like failNthAllocation, but positions count only allocations made by driver code, so the
// kernel's own do not shift them.
void Kernel::failNthDriverAllocation(std::uint64_t n)
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    state_->failAtDriverAllocation = n == 0 ? 0 : state_->driverAllocationCount + n;
}

std::uint64_t Kernel::driverAllocations() const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    return state_->driverAllocationCount;
}

std::uint64_t Kernel::driverCalls(FaultyCall call) const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    return state_->callFaults[static_cast<int>(call)].calls;
}

void Kernel::setFaultSiteObserver(std::function<void(const FaultSite &)> observer)
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    state_->faultSiteObserver = std::move(observer);
}

// Swapping with an empty vector hands over the list and clears it in one step, so each
// invalidation is returned once.
std::vector<RelationsInvalidation> Kernel::takeInvalidations()
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    std::vector<RelationsInvalidation> taken;
    taken.swap(state_->invalidations);
    return taken;
}

void Kernel::setInvalidationObserver(std::function<void(const RelationsInvalidation &)> observer)
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    state_->invalidationObserver = std::move(observer);
}

// An unknown device gives PowerDeviceUnspecified, the same value a new record starts with, so the
// result alone does not tell the two apart.
DEVICE_POWER_STATE Kernel::devicePowerState(PDEVICE_OBJECT device) const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    auto it = state_->devices.find(device);
    return it == state_->devices.end() ? PowerDeviceUnspecified : it->second.power;
}

std::uint64_t Kernel::startNextPowerIrpCalls() const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    return state_->startNextPowerIrpCalls;
}

void Kernel::setTrace(std::function<void(const std::string &line)> sink)
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    state_->trace = std::move(sink);
}

// Lets callers skip building a trace text nobody reads. Unlike traceLine it may be called with no
// kernel booted, and then returns false.
bool tracing()
{
    return g_kernel != nullptr && static_cast<bool>(g_kernel->state().trace);
}

// Puts the machine time in ticks before the text, so "x" at tick 1500 becomes "1500 x".
void traceLine(const std::string &text)
{
    KernelState &s = ks();
    if (s.trace)
        s.trace(std::to_string(s.machine.now()) + " " + text);
}

// Names devices by creation order instead of by address, so trace lines do not depend on where
// memory was allocated.
std::string deviceName(PDEVICE_OBJECT device)
{
    if (device == nullptr)
        return "no device";
    auto it = ks().devices.find(device);
    return it == ks().devices.end() ? "unknown device" : "device " + std::to_string(it->second.ordinal);
}

void Kernel::setDebugOutput(std::function<void(const std::string &text)> sink)
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    state_->debugOutput = std::move(sink);
}

std::size_t Kernel::heldSpinLocks() const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    return state_->heldSpinLocks.size();
}

bool Kernel::cancelSpinLockHeld() const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    return state_->cancelLock != 0;
}

std::size_t Kernel::outstandingPowerRequests() const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    std::size_t count = 0;
    // The condition groups as (not finished and made as a power request) ? 1 : 0. Finished
    // requests are skipped because their records stay in the map for a while after being freed.
    for (const auto &[irp, record] : state_->irps)
        count += !record.finished && record.origin == IrpOrigin::Power ? 1 : 0;
    return count;
}

std::vector<PDEVICE_OBJECT> Kernel::shutdownNotifications() const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    return state_->shutdownNotifications;
}

// Counts records instead of using the map's size, which would include requests already freed but
// still kept.
std::size_t Kernel::outstandingIrps() const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    std::size_t count = 0;
    for (const auto &[irp, record] : state_->irps)
        count += record.finished ? 0 : 1;
    return count;
}

bool Kernel::isLiveDevice(PDEVICE_OBJECT device) const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    return findDevice(device) != nullptr;
}

// Reads the record without looking at its deleted flag, so a deleted device whose record is still
// kept reports its remaining references. An unknown device gives 0.
LONG Kernel::deviceReferences(PDEVICE_OBJECT device) const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    auto it = state_->devices.find(device);
    return it == state_->devices.end() ? 0 : it->second.references;
}

// Null means either that the device is attached to nothing or that it is unknown.
PDEVICE_OBJECT Kernel::deviceBelow(PDEVICE_OBJECT device) const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    auto it = state_->devices.find(device);
    return it == state_->devices.end() ? nullptr : it->second.attachedTo;
}

ULONG Kernel::deviceOpens(PDEVICE_OBJECT device) const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    auto it = state_->devices.find(device);
    return it == state_->devices.end() ? 0 : it->second.opens;
}

// Matches only the exact start of a block; a pointer into its middle returns false. `type` may be
// null and is written only when the block is found.
bool Kernel::poolBlockType(const void *block, POOL_TYPE *type) const
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    auto it = state_->pool.find(reinterpret_cast<std::uintptr_t>(block));
    if (it == state_->pool.end())
        return false;
    if (type != nullptr)
        *type = it->second.type;
    return true;
}

// Opens of the stack on `pdo` then fail with `refusal`, and 0 lifts it. A device that findDevice
// does not know is ignored.
void Kernel::setStackOpenRefusal(PDEVICE_OBJECT pdo, NTSTATUS refusal)
{
    koru::machine::ProcessorGuard guard(state_->machine.lock());
    if (DeviceRecord *record = findDevice(pdo))
        record->openRefusal = refusal;
}

} // namespace koru::kernel
