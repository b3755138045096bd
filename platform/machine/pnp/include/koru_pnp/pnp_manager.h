// The machine's Plug and Play manager: the device tree, and the requests that build, start,
// stop, rebalance and remove device stacks, sent in the order and with the parameters Windows
// uses.
//
// A new physical device (reported by one of the machine's buses, or in a started device's bus
// relations) is asked, at its bus driver only, for its identifiers (device, instance, hardware
// and compatible IDs), its capabilities, its texts (description, location) and its bus
// information. The device installer finds and installs its driver; the driver is loaded by its
// service (entered at DriverEntry the first time) and its AddDevice builds the stack; the
// stack is started with the raw and translated resource lists the bus assigns; after the start
// the stack is asked for its capabilities again, for its device state and for its bus
// relations, whose new devices are built the same way. IoInvalidateDeviceState asks for the
// device state again (a stack that reports PNP_DEVICE_FAILED is removed, problem 43).
// IoInvalidateDeviceRelations asks for the relations again: a device no longer reported is surprise-removed (children first) and
// removed once nothing has it open. Every request starts as STATUS_NOT_SUPPORTED and is sent at
// passive level from the manager's own work, which runs as machine events (stepped: on the
// thread that runs the machine; a request that waits runs the machine meanwhile).
//
// The manager also checks the drivers as Windows' verifier does: AddDevice leaves no device
// initialising and no pageable device above one that is not; a Plug and Play driver has its
// dispatch routines for Plug and Play, power and system control; relations lists are pool
// blocks of paged pool listing referenced physical devices, each once, with no two devices of
// one instance ID; removal requests never fail, and removal detaches and deletes the driver's
// devices while surprise removal leaves the stack as it was. Each broken rule stops the
// machine (a bug check naming the rule, the driver and the device).
#pragma once

#include <koru_pnp/device_node.h>

#include <koru_kernel/kernel.h>
#include <koru_store/machine_stores.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace koru::pnp {

class DeviceInstaller;
class DriverImages;

// Resources a bus of the machine assigns to one of its devices.
struct ResourceAssignment {
    INTERFACE_TYPE interfaceType = PCIBus;
    ULONG busNumber = 0;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw, translated;
};

// A bus of the machine itself (the PCI bus): the physical devices it reports at the root of
// the tree, and the resources it assigns them. `move` asks for other resources than the ones
// held now (a rebalance); the bus may refuse by returning none.
class MachineBus
{
public:
    virtual ~MachineBus() = default;
    virtual std::vector<PDEVICE_OBJECT> devices() = 0;
    virtual std::optional<ResourceAssignment> assignResources(PDEVICE_OBJECT pdo, bool move) = 0;
    virtual void releaseResources(PDEVICE_OBJECT pdo) = 0;
};

// The manager's rules stop the machine with koru::machine::stop::PnpFatalError (0xCA) or
// stop::IoManagerViolation (0xC9); parameter 1 tells the rules apart.
enum PnpRule : std::uintptr_t {
    RuleDuplicatePdo = 0x1,          // 0xCA: a device reported twice, or two of one instance ID
    RuleInvalidPdo = 0x2,            // 0xCA: a relations entry that is not a referenced physical device
    RuleInvalidId = 0x3,             // 0xCA: an identifier with characters IDs may not have
    RuleRelationsNotPagedPool = 0x4, // 0xCA: a relations list that is not a paged pool block
    RuleStillInitializing = 0x220,   // 0xC9: AddDevice left DO_DEVICE_INITIALIZING set
    RulePagableAboveNonPagable = 0x221,
    RuleMissingDispatch = 0x222,     // a PnP driver without a PnP, power or system control routine
    RuleMustNotFail = 0x223,         // a removal, surprise removal, stop or cancel that failed
    RuleRemoveLeftDevice = 0x224,    // removal left a driver's device attached or undeleted
    RuleSurpriseChangedStack = 0x225,// surprise removal detached or deleted a device
};

class PnpManager
{
public:
    PnpManager(koru::kernel::Kernel &kernel, koru::store::MachineStores &stores, DriverImages &images,
               DeviceInstaller &installer);
    ~PnpManager();
    PnpManager(const PnpManager &) = delete;
    PnpManager &operator=(const PnpManager &) = delete;

    // A bus of the machine; its devices join the tree at the next enumeration.
    void addMachineBus(MachineBus &bus);
    // Enumerates the machine's buses again (after a card was inserted or pulled), as
    // IoInvalidateDeviceRelations does for a driver's bus. Work runs as machine events.
    void invalidateMachineBuses();
    // True when no work is queued or running.
    bool idle() const;
    // Runs queued work now, on the calling thread (a host call; takes the processor lock).
    void processPending();

    // A resource rebalance of a device and everything below it: stop queries children first
    // (a refusal cancels the queries already made and is returned), stops children first,
    // new resources from the bus, starts parents first. STATUS_SUCCESS when it was done.
    NTSTATUS rebalance(DeviceNode &node);
    // An orderly removal of a device and everything below it (a "safe removal"): removal
    // queries children first (a refusal cancels the ones made and is returned), then removals
    // children first. The device stays in the tree, held for ejection, until its bus stops
    // reporting it.
    NTSTATUS removeSafely(DeviceNode &node);
    // Uninstalls a device and everything below it: a safe removal, then each device's
    // installation goes (its COM number is released, its keys deleted). The device stays in the
    // tree without a driver until its bus stops reporting it; reported again after that, it is
    // installed afresh.
    NTSTATUS uninstall(DeviceNode &node);

    // A restart of a device whose properties changed (what the installer's property change asks
    // for): removal queries to the device and everything below it, children first (a refusal
    // cancels the ones made and is returned, nothing changed); removals children first; then the
    // device's stack is built again (its driver's AddDevice, the start, its children enumerated
    // anew), so it reads its settings afresh. STATUS_SUCCESS when it started again. Waits for the
    // manager's own work to finish first; called from a host or program thread, never from the
    // manager's work. `beforeRebuild`, when given, runs once the old stack is gone and before the
    // new one is built.
    NTSTATUS restart(DeviceNode &node, const std::function<void()> &beforeRebuild = nullptr);
    // Asks a device's stack which device a handle's notifications are about (a target device
    // relation query), as the manager does when a program registers for the notifications of a
    // handle it opened; the device answered is let go and the list freed. STATUS_SUCCESS when the
    // stack answered with one device; the stack's status when it failed.
    NTSTATUS queryTargetDevice(DeviceNode &node);
    // Asks a started device's bus driver for its children again, as IoInvalidateDeviceRelations
    // does (work runs as machine events).
    void invalidateRelations(DeviceNode &node);

    // The tree.
    std::vector<DeviceNode *> nodes() const;
    DeviceNode *find(const std::string &instanceId) const;
    DeviceNode *findByPdo(PDEVICE_OBJECT pdo) const;
    // The node whose stack holds `device` (any device of the stack).
    DeviceNode *nodeOfStack(PDEVICE_OBJECT device) const;

    // A line per step ("start VEX\...: 0x0"), for tests that check the order of requests.
    void setLog(std::function<void(const std::string &)> log) { log_ = std::move(log); }

private:
    struct Result {
        NTSTATUS status = STATUS_NOT_SUPPORTED;
        ULONG_PTR information = 0;
    };
    using Fill = std::function<void(PIO_STACK_LOCATION)>;

    Result send(PDEVICE_OBJECT target, UCHAR minor, const Fill &fill = nullptr);
    void note(const std::string &line);
    void schedule();
    void runWork();

    // Building a node.
    DeviceNode *report(PDEVICE_OBJECT pdo, DeviceNode *parent);
    bool identify(DeviceNode &node);
    void writeEnumKey(DeviceNode &node);
    void buildAndStart(DeviceNode &node);
    bool loadDriver(DeviceNode &node);
    bool addDevice(DeviceNode &node);
    NTSTATUS startStack(DeviceNode &node, bool move);
    void afterFirstStart(DeviceNode &node);
    // Queries the device state; a failed device's stack (and everything below it) is removed.
    void queryDeviceState(DeviceNode &node);
    void takeDown(DeviceNode &node, std::uint32_t problem);
    void enumerate(DeviceNode &node);
    void enumerateMachine();
    void reconcile(DeviceNode *parent, const std::vector<PDEVICE_OBJECT> &reported);
    std::vector<PDEVICE_OBJECT> takeRelations(ULONG_PTR information, const std::string &who);

    // Taking stacks down.
    static bool hasStack(const DeviceNode &node);
    void surpriseRemove(DeviceNode &node);
    void removeStack(DeviceNode &node);
    void finishRemovals();
    bool subtreeUnused(const DeviceNode &node) const;
    void disableInterfaces(const DeviceNode &node);
    void forget(DeviceNode &node);
    void unloadIfUnused(PDRIVER_OBJECT driver);
    void checkMustSucceed(const DeviceNode &node, const char *what, NTSTATUS status);
    std::vector<PDEVICE_OBJECT> stackOf(const DeviceNode &node) const;
    MachineBus *busOf(const DeviceNode &node) const;
    void postOrder(DeviceNode &node, std::vector<DeviceNode *> &out);
    // Removal queries children first; a refusal cancels those made and is returned.
    NTSTATUS queryRemoval(const std::vector<DeviceNode *> &order);

    koru::kernel::Kernel &kernel_;
    koru::store::MachineStores &stores_;
    DriverImages &images_;
    DeviceInstaller &installer_;
    std::vector<MachineBus *> buses_;
    std::map<PDEVICE_OBJECT, MachineBus *> busDevices_;
    std::vector<std::unique_ptr<DeviceNode>> nodes_;
    std::vector<DeviceNode *> roots_;
    std::map<std::string, PDRIVER_OBJECT> drivers_; // loaded, by folded service name
    bool machineDirty_ = false;
    bool busy_ = false;
    bool scheduled_ = false;
    bool awaitingRemoval_ = false;
    koru::machine::EventHandle scheduledEvent_ = 0;
    koru::machine::EventHandle recheckEvent_ = 0;
    std::function<void(const std::string &)> log_;
};

} // namespace koru::pnp
