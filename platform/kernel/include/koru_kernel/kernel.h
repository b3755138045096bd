// The kernel layer as the machine and its hosts see it: one Kernel per booted machine, bound
// to the machine's processor, clock and address map (and to its stores when it has them).
// Drivers are loaded through it and entered at their DriverEntry; the pool, the verifier and
// the records of Plug and Play calls are reached from here.
//
// Everything a driver calls runs under the machine's processor lock; the host-side calls
// below take it themselves (it is recursive, so they may be made with it held).
#pragma once

#include <koru_wdm.h>

#include <koru_machine/machine.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace koru::store {
class MachineStores;
}

namespace koru::kernel {

struct KernelState;

// Outstanding pool of one tag.
struct PoolUsage {
    ULONG tag = 0;
    std::size_t allocations = 0;
    std::size_t bytes = 0;
};

// A recorded IoInvalidateDeviceRelations / IoInvalidateDeviceState call.
struct RelationsInvalidation {
    PDEVICE_OBJECT device = nullptr;
    DEVICE_RELATION_TYPE type = BusRelations;
    bool deviceState = false; // IoInvalidateDeviceState rather than relations
};

// Calls besides pool allocations that can be made to fail for want of resources, as they can
// on Windows: IoAllocateIrp (and the IoBuild...Request calls) and IoAllocateWorkItem return
// null, MmMapIoSpace returns null, IoConnectInterrupt returns STATUS_INSUFFICIENT_RESOURCES.
enum class FaultyCall { AllocateIrp, AllocateWorkItem, MapIoSpace, ConnectInterrupt };

// A place where driver code asked for something that can be refused for want of resources: a
// pool allocation, or one of the calls above. `ordinal` is the n-th of its kind that driver code
// made (pool allocations and each call counted apart, from the kernel's boot), `caller` the
// return address in the driver's code: the site.
struct FaultSite {
    bool pool = true; // a pool allocation; else `call`
    FaultyCall call = FaultyCall::AllocateIrp;
    std::uint64_t ordinal = 0;
    const void *caller = nullptr;
    ULONG tag = 0;     // pool allocations
    bool refused = false; // this one was made to fail
    PDRIVER_OBJECT driver = nullptr; // the driver whose code asked
};

class Kernel
{
public:
    // Boots the kernel on `machine`. `stores` (optional) are bound for the registry, file and
    // name calls. Only one Kernel may exist at a time.
    explicit Kernel(koru::machine::Machine &machine, koru::store::MachineStores *stores = nullptr);
    ~Kernel();
    Kernel(const Kernel &) = delete;
    Kernel &operator=(const Kernel &) = delete;

    // The booted kernel, or null.
    static Kernel *current();

    koru::machine::Machine &machine();

    // System time at machine time 0 (100-ns units since 1601), as KeQuerySystemTime counts.
    void setBootSystemTime(LONGLONG systemTime);
    LONGLONG bootSystemTime() const;

    // Drivers. loadDriver creates the driver object and calls `entry` at passive level with
    // the service key path "\Registry\Machine\System\CurrentControlSet\Services\<name>",
    // which is valid only until the entry returns (then it is made inaccessible: a driver keeps
    // a copy); a failing entry leaves no driver (null, with *status set). unloadDriver calls
    // the driver's unload routine, then checks that it left no device, no pool, no queued DPC,
    // no set timer, no queued work item and no connected interrupt behind (each a bug check
    // naming what is left).
    PDRIVER_OBJECT loadDriver(const std::u16string &serviceName, PDRIVER_INITIALIZE entry,
                              NTSTATUS *status = nullptr);
    void unloadDriver(PDRIVER_OBJECT driver);
    // Runs `fn` (under the processor lock) as code of `driver`: what it allocates counts
    // against the driver. For hosts that call a driver's routines (AddDevice, ...).
    void runAsDriver(PDRIVER_OBJECT driver, const std::function<void()> &fn);

    // Pool. Fault injection: failNthAllocation(n) makes the n-th allocation from now fail
    // (1 = the next one); failTag(tag) makes every allocation of `tag` fail until cleared.
    std::vector<PoolUsage> poolUsage(PDRIVER_OBJECT driver = nullptr) const;
    void failNthAllocation(std::uint64_t n);
    void failTag(ULONG tag, bool fail = true);
    void clearPoolFaults();
    std::uint64_t failedAllocations() const;
    // The same for the calls above, counting only the calls driver code makes (the system's own
    // requests and mappings never fail): failNthCall(call, n) fails the n-th from now once,
    // failCalls(call) every one until failCalls(call, false) or clearCallFaults().
    void failNthCall(FaultyCall call, std::uint64_t n);
    void failCalls(FaultyCall call, bool fail = true);
    void clearCallFaults();
    std::uint64_t failedCalls(FaultyCall call) const;
    // Pool allocations by driver code only: failNthDriverAllocation(n) fails the n-th one from
    // now, once; driverAllocations() counts them from the boot, driverCalls(call) the calls above.
    void failNthDriverAllocation(std::uint64_t n);
    std::uint64_t driverAllocations() const;
    std::uint64_t driverCalls(FaultyCall call) const;
    // Told of every pool allocation and faulty call driver code makes (for low-resource sweeps
    // that fail each site in turn).
    void setFaultSiteObserver(std::function<void(const FaultSite &)> observer);

    // Plug and Play calls recorded for the PnP manager.
    std::vector<RelationsInvalidation> takeInvalidations();
    void setInvalidationObserver(std::function<void(const RelationsInvalidation &)> observer);
    // Device power state last set with PoSetPowerState (PowerDeviceUnspecified if never).
    DEVICE_POWER_STATE devicePowerState(PDEVICE_OBJECT device) const;
    std::uint64_t startNextPowerIrpCalls() const;
    // Power requests made with PoRequestPowerIrp and not yet finished (the power manager waits
    // for a device's own requests before it moves on to the next device).
    std::size_t outstandingPowerRequests() const;
    // The devices registered with IoRegisterShutdownNotification, in registration order.
    std::vector<PDEVICE_OBJECT> shutdownNotifications() const;

    // Spin locks the processor holds now, and whether the system cancel spin lock is one.
    std::size_t heldSpinLocks() const;
    bool cancelSpinLockHeld() const;

    // A trace of what the kernel does, one line per step, with the machine time: requests
    // dispatched and completed, DPCs run, timers expired, interrupts serviced. Objects are named
    // by the order they were made in ("device 2", "request 17", "DPC 3"), never by address,
    // so the same scenario gives the same trace.
    void setTrace(std::function<void(const std::string &line)> sink);

    // Where DbgPrint output goes (each call's text, formatted); stderr when none is set.
    void setDebugOutput(std::function<void(const std::string &text)> sink);

    // Number of requests allocated and not yet freed.
    std::size_t outstandingIrps() const;

    // For the Plug and Play manager: whether a device object is live, the references held on
    // it (ObReferenceObject), the device it is attached on top of (null at the bottom of a
    // stack), the files open on it, and the pool type of a block the pool handed out (false
    // when `block` is not one).
    bool isLiveDevice(PDEVICE_OBJECT device) const;
    LONG deviceReferences(PDEVICE_OBJECT device) const;
    PDEVICE_OBJECT deviceBelow(PDEVICE_OBJECT device) const;
    ULONG deviceOpens(PDEVICE_OBJECT device) const;
    bool poolBlockType(const void *block, POOL_TYPE *type) const;
    // Opens of the devices of the stack whose physical device is `pdo` are refused with
    // `refusal` (a failure status), or allowed again with STATUS_SUCCESS: the PnP manager
    // refuses them until the stack has started and once its removal has begun.
    void setStackOpenRefusal(PDEVICE_OBJECT pdo, NTSTATUS refusal);

    KernelState &state() { return *state_; }

private:
    std::unique_ptr<KernelState> state_;
    koru::store::MachineStores *stores_;
};

} // namespace koru::kernel
