// The kernel layer's own state, shared by its source files: the records it keeps beside the
// objects a driver sees (requests, devices, pool blocks, DPCs, timers, interrupt objects).
#pragma once

#include <koru_kernel/kernel.h>

#include <koru_machine/bug_check.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace koru::kernel {

// What made a request, and so what happens when its completion reaches the top.
enum class IrpOrigin {
    Allocated, // IoAllocateIrp: the owner's completion routine must stop it
    Built,     // IoBuild...Request: results copied out, event set, request freed
    Native,    // the native I/O entry
    Power,     // PoRequestPowerIrp
};

// Bit sets over a request's stack locations (1 to 63) are 64-bit masks indexed by location.
struct IrpRecord {
    IrpRecord() {} // the per-location arrays are filled for the request's own stack only
    std::uint64_t id = 0;
    IrpOrigin origin = IrpOrigin::Allocated;
    PDRIVER_OBJECT builtBy = nullptr;  // the driver whose code made it (null: the system)
    std::uint64_t pendingMarks = 0;    // stack locations found marked pending during completion
    std::uint64_t returnedPending = 0; // stack locations whose dispatch returned STATUS_PENDING
    std::uint64_t inheritedPending = 0; // locations already marked when dispatched (skipped to)
    std::uint64_t dispatched = 0;      // locations given to a driver and not completed back
    std::uint64_t completedPast = 0;   // locations the completion has passed
    NTSTATUS completedStatus[64];      // the status each location was completed with
    PDEVICE_OBJECT sentFrom[64];       // the device that passed the request on to each location
    std::function<void(PIRP)> finish; // runs when the completion reaches the top
    bool finished = false;            // freed, kept a while so that late calls stop cleanly
    bool sent = false;                // IoCallDriver has sent it to a driver at least once
    // Power requests: the devices that were given it, and those that started the next one.
    std::vector<PDEVICE_OBJECT> powerHandlers;
    std::vector<PDEVICE_OBJECT> powerStarted;
};

struct PoolBlock {
    std::size_t size = 0;
    ULONG tag = 0;
    POOL_TYPE type = NonPagedPool;
    PDRIVER_OBJECT driver = nullptr;
};

// A device's discretionary access control list as the I/O manager checks it at open; entries
// hold mapped rights and SIDs in text form.
struct SecurityEntry {
    bool allow = true;
    ACCESS_MASK mask = 0;
    std::string sid;
};

struct DeviceSecurity {
    bool nullDacl = false; // a DACL present but null grants everything
    std::vector<SecurityEntry> entries;
};

struct DeviceRecord {
    std::size_t size = 0;           // bytes of the device object and its extension
    PDEVICE_OBJECT attachedTo = nullptr; // the device this one is attached on top of
    bool deleted = false;
    LONG references = 0;
    DEVICE_POWER_STATE power = PowerDeviceUnspecified;
    ULONG opens = 0;
    std::uint64_t ordinal = 0; // order of creation, for the trace
    NTSTATUS openRefusal = 0;  // physical devices: opens of the stack fail with this while not 0
    std::shared_ptr<const DeviceSecurity> security; // null: no security descriptor with a DACL
};

struct DriverRecord {
    std::u16string name;
    std::u16string registryPath;
    std::unique_ptr<char[]> block; // driver object and extension
};

// The verifier's shadow of a remove lock: the holds by tag, and whether removal has waited.
struct RemoveLockShadow {
    std::map<PVOID, LONG> holds;
    bool waited = false;
};

// The lock-order graph (lock_order.cpp): for each lock, the locks taken while it was held, with
// where that was first seen; and the locks each context holds now, innermost context last.
struct HeldLock {
    const void *lock = nullptr;
    int kind = 0;
    KIRQL needs = 0;    // the lowest IRQL the lock may be held at
    unsigned count = 1; // holds of a kernel mutex taken again by its owner
};
struct LockOrderState {
    std::map<const void *, std::map<const void *, std::string>> takenAfter;
    std::map<const void *, int> kinds;
    std::map<std::thread::id, std::vector<std::vector<HeldLock>>> contexts;
};

struct TimerRecord {
    koru::machine::EventHandle event = koru::hw::NoEvent; // the clock tick it expires on
    PDRIVER_OBJECT driver = nullptr; // the driver that set it
    koru::machine::Ticks due = 0;    // the due time asked for (machine time)
    koru::machine::Ticks expiry = 0; // the clock tick at or after it (or now, if already due)
    std::uint64_t order = 0;         // order of setting, for timers of one due time
};

} // namespace koru::kernel

// The layer's interrupt object.
struct _KINTERRUPT {
    ULONG Vector;
    KIRQL Irql;
    KIRQL SynchronizeIrql;
    KINTERRUPT_MODE Mode;
    BOOLEAN ShareVector;
    PKSERVICE_ROUTINE ServiceRoutine;
    PVOID ServiceContext;
    KSPIN_LOCK OwnLock;
    PKSPIN_LOCK Lock;
    PDRIVER_OBJECT Driver;
    koru::machine::ConnectionId Connection;
};

// The layer's work item.
struct _IO_WORKITEM {
    PDEVICE_OBJECT Device;
    bool Queued;
};

namespace koru::kernel {

struct KernelState {
    explicit KernelState(koru::machine::Machine &m) : machine(m) {}

    koru::machine::Machine &machine;
    LONGLONG bootSystemTime = 0;
    PDRIVER_OBJECT currentDriver = nullptr;
    std::vector<PKSPIN_LOCK> heldSpinLocks;
    KSPIN_LOCK cancelLock = 0;

    std::map<std::uintptr_t, PoolBlock> pool;
    std::uint64_t allocationCount = 0;
    std::uint64_t failAtAllocation = 0; // absolute allocation number to fail, 0 = none
    std::set<ULONG> failingTags;
    std::uint64_t failedAllocations = 0;
    std::uint64_t driverAllocationCount = 0;    // allocations made by driver code
    std::uint64_t failAtDriverAllocation = 0;   // absolute driver allocation number to fail, 0 = none
    std::function<void(const FaultSite &)> faultSiteObserver;
    struct CallFaults {
        std::uint64_t calls = 0;    // calls made by driver code
        std::uint64_t failAt = 0;   // absolute call number to fail, 0 = none
        bool always = false;
        std::uint64_t failed = 0;
    };
    CallFaults callFaults[4]; // by FaultyCall

    std::map<PIRP, IrpRecord> irps;
    std::uint64_t nextIrpId = 1;
    std::deque<PIRP> finishedIrps; // freed requests whose memory is kept for a while

    std::map<PDEVICE_OBJECT, DeviceRecord> devices;
    std::map<PDRIVER_OBJECT, DriverRecord> drivers;
    std::map<PKDPC, PDRIVER_OBJECT> dpcs;   // initialised DPCs and the driver that owns each
    std::map<PKDPC, std::uint64_t> dpcOrdinals;
    std::map<PKTIMER, TimerRecord> timers;  // timers that are set
    std::map<PIO_REMOVE_LOCK, RemoveLockShadow> removeLocks;
    LockOrderState lockOrder;
    std::map<koru::machine::Ticks, koru::machine::EventHandle> clockTicks; // ticks with timers due
    std::uint64_t nextTimerOrder = 1;
    std::set<PKINTERRUPT> interrupts;
    struct QueuedWork {
        PDRIVER_OBJECT driver = nullptr;
        koru::machine::EventHandle event = koru::hw::NoEvent;
    };
    std::map<PIO_WORKITEM, QueuedWork> queuedWorkItems;

    std::vector<RelationsInvalidation> invalidations;
    std::function<void(const RelationsInvalidation &)> invalidationObserver;
    std::uint64_t startNextPowerIrpCalls = 0;
    std::vector<PDEVICE_OBJECT> shutdownNotifications; // IoRegisterShutdownNotification
    bool poCallNext = false; // the next IoCallDriver is made by PoCallDriver or PoRequestPowerIrp
    std::function<void(const std::string &)> debugOutput;
    std::function<void(const std::string &)> trace;
    // The registry paths given to DriverEntry; retired (inaccessible) once the entry returned.
    struct Retired {
        void *base = nullptr;
        std::size_t size = 0;
        bool retired = false;
    };
    std::vector<Retired> entryRegistryPaths;
    std::uint64_t nextDeviceOrdinal = 1;
    std::uint64_t nextDpcOrdinal = 1;
    std::uint64_t autogeneratedNames = 0;
};

// The booted kernel's state; a bug check when no kernel is booted.
KernelState &ks();

// Runs driver code as `driver` (for pool attribution and the unload checks).
class DriverScope
{
public:
    explicit DriverScope(PDRIVER_OBJECT driver) : state_(ks()), saved_(state_.currentDriver)
    {
        if (driver != nullptr)
            state_.currentDriver = driver;
    }
    ~DriverScope() { state_.currentDriver = saved_; }
    DriverScope(const DriverScope &) = delete;
    DriverScope &operator=(const DriverScope &) = delete;

private:
    KernelState &state_;
    PDRIVER_OBJECT saved_;
};

// Verifier and bad-input stops. `subcode` is the first parameter of the bug check.
[[noreturn]] void violation(ULONG code, ULONG_PTR subcode, const std::string &message,
                            ULONG_PTR p2 = 0, ULONG_PTR p3 = 0, ULONG_PTR p4 = 0);
// A call with an argument the API forbids.
[[noreturn]] void badArgument(const char *call, const std::string &problem);

// The bug-check codes (one list with the machine core's) and the verifier's subcodes, the
// first parameter of each stop (see docs/verifier.md).
namespace stop = koru::machine::stop;

constexpr ULONG_PTR ZeroBytePoolAllocation = 0x00;
constexpr ULONG_PTR BadArgument = 0x1000;
constexpr ULONG_PTR WaitHoldingSpinLock = 0x1001;
constexpr ULONG_PTR WaitAtDispatch = 0x1002;
constexpr ULONG_PTR PageableAtDispatch = 0x1003;
constexpr ULONG_PTR FreedWithQueuedDpc = 0x1004;
constexpr ULONG_PTR FreedWithSetTimer = 0x1005;
constexpr ULONG_PTR MutexMisuse = 0x1006;
constexpr ULONG_PTR RemoveLockMisuse = 0x1007;
constexpr ULONG_PTR PoolLeakAtUnload = 0x62;
constexpr ULONG_PTR RetiredEntryArgument = 0x1008;
constexpr ULONG_PTR RemoveLockUnknownTag = 0x1009;
constexpr ULONG_PTR RemoveLockInitialisedAfterWait = 0x100A;
constexpr ULONG_PTR WmiRegisteredAtDelete = 0x100B;
constexpr ULONG_PTR UserHandleInUserContext = 0x100C;
constexpr ULONG_PTR LockOrderInverted = 0x100D;
constexpr ULONG_PTR ReleasedOutOfOrder = 0x100E;

// Subcodes of BadPoolCaller.
constexpr ULONG_PTR PoolNotABlock = 0x7;
constexpr ULONG_PTR PoolWrongTag = 0xA;
constexpr ULONG_PTR PoolFreedNull = 0x46;

constexpr ULONG_PTR PendingNotMarked = 0x101;
constexpr ULONG_PTR CompletedWithCancelRoutine = 0x102;
constexpr ULONG_PTR UncompletedAtDelete = 0x103;
constexpr ULONG_PTR CompletedWithPendingStatus = 0x104;
constexpr ULONG_PTR TooManyBytesReported = 0x105;
constexpr ULONG_PTR AllocatedIrpCompletedToTop = 0x106;
constexpr ULONG_PTR DispatchChangedIrql = 0x107;
constexpr ULONG_PTR CancelRoutineKeptLock = 0x108;
constexpr ULONG_PTR NotAnOutstandingIrp = 0x109;
constexpr ULONG_PTR MarkedPendingNotReturned = 0x10A;
constexpr ULONG_PTR PnpAbovePassive = 0x110;
constexpr ULONG_PTR NotStartedUnsupported = 0x111; // a new Plug and Play, power or WMI request
constexpr ULONG_PTR PnpFailedPassedDown = 0x112;
constexpr ULONG_PTR CapabilitiesNotInitialised = 0x113;
constexpr ULONG_PTR ReturnedOtherStatus = 0x10B;
constexpr ULONG_PTR ReturnedWithoutCompleting = 0x10C;
constexpr ULONG_PTR ForwardedWithCancelRoutine = 0x10D;
constexpr ULONG_PTR SkippedDevice = 0x10E;
constexpr ULONG_PTR NotOwnedByCaller = 0x10F;
constexpr ULONG_PTR FreedInUse = 0x114;
constexpr ULONG_PTR ApcStateChanged = 0x115;
constexpr ULONG_PTR PowerNotByPoCallDriver = 0x130;
constexpr ULONG_PTR PowerNextNotStarted = 0x131;
constexpr ULONG_PTR SetPowerFailed = 0x132;

DeviceRecord *findDevice(PDEVICE_OBJECT device);
// True when a fault injected for `call` makes this call fail (counts the call if driver code
// makes it; `caller` is the return address of the API call, for the fault-site observer).
bool injectedFault(FaultyCall call, const void *caller);
// The device `device` is attached on top of (deleted devices included), or null.
PDEVICE_OBJECT lowerDeviceOf(PDEVICE_OBJECT device);

// A request's stack location by number (1 is the bottom, StackCount the top).
inline PIO_STACK_LOCATION stackEntry(PIRP irp, int location)
{
    return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + (location - 1);
}
inline std::uint64_t locationBit(int location)
{
    return 1ull << location;
}

// The I/O verifier's checks of who passes a request on and who completes it (io_verifier.cpp).
// The device of a request's stack location while a driver holds the request there, else null.
PDEVICE_OBJECT holderAt(PIRP irp, const IrpRecord &record, int location);
// Before IoCallDriver passes `irp` to `target`: no cancel routine set, sent by the driver that
// holds it, to the device right below the sender's; a driver's own power or WMI request starts
// as STATUS_NOT_SUPPORTED (Plug and Play requests have rules of their own).
// Returns the sender's device (null when the request is sent for the first time).
PDEVICE_OBJECT verifyForward(PIRP irp, const IrpRecord &record, PDEVICE_OBJECT target);
// Before IoCompleteRequest: the caller holds the request.
void verifyCompleter(PIRP irp, const IrpRecord &record);

// The power rules (power_verifier.cpp): a power request is passed on with PoCallDriver; every
// driver that handles one starts the next power request (PoStartNextPowerIrp) before it
// passes it down without a completion routine or completes it, or at the latest by the time
// the request's completion reaches the top; a set-power request is never failed.
void verifyPowerSend(PIRP irp, IrpRecord &record, PDEVICE_OBJECT target, PDEVICE_OBJECT sender, bool viaPoCall);
void verifyPowerComplete(PIRP irp, IrpRecord &record);
void verifyPowerFinished(PIRP irp, IrpRecord &record);
void notePowerStarted(PIRP irp);
// Requests made by the kernel itself; `finish` runs when the completion reaches the top,
// after which the request is freed.
PIRP allocateIrp(CHAR stackSize, IrpOrigin origin, std::function<void(PIRP)> finish);
void freeIrp(PIRP irp);
void takeInterruptLock(PKINTERRUPT interrupt, const char *call);
void dropInterruptLock(PKINTERRUPT interrupt, const char *call);

// Dispatcher object types (DISPATCHER_HEADER.Type).
constexpr UCHAR EventNotificationObject = 0;
constexpr UCHAR EventSynchronizationObject = 1;
constexpr UCHAR MutantObject = 2;
constexpr UCHAR SemaphoreObject = 5;
constexpr UCHAR TimerNotificationObject = 8;
constexpr UCHAR TimerSynchronizationObject = 9;
// The kernel object type of an initialised DPC (KDPC.Type).
constexpr UCHAR DpcObject = 0x13;

// Trace lines (only built when a trace sink is set).
bool tracing();
void traceLine(const std::string &text);
std::string deviceName(PDEVICE_OBJECT device);

// Pointer formatting for messages.
std::string hex(const void *pointer);
std::string hex(ULONG_PTR value);
std::string tagText(ULONG tag);

// Shared internals.
void checkNoQueuedObjectsIn(const void *base, std::size_t size, const char *what);
// Wakes the waits on `object` (a dispatcher object, a request): its state changed.
void wakeWaiters(const void *object);
koru::machine::Processor &cpu();
LONGLONG systemTimeNow();
// Absolute machine time of a kernel due time (negative: relative; positive: absolute system time).
koru::machine::Ticks dueTimeToTicks(LONGLONG dueTime);
// The clock interrupt's period (15.625 ms); timers expire only on its ticks.
constexpr koru::machine::Ticks ClockTickPeriod = 156250;

} // namespace koru::kernel
