// The Plug and Play manager: the requests that build, start, enumerate and take down device
// stacks, and the verifier's Plug and Play rules.
#include <koru_pnp/device_installer.h>
#include <koru_pnp/driver_images.h>
#include <koru_pnp/pnp_manager.h>

#include <koru_machine/bug_check.h>
#include <koru_store/text.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace koru::pnp {

namespace {

using koru::store::KeyId;

constexpr ULONG ManagerPoolTag = 0x4D706E50; // 'PnpM'
constexpr koru::machine::Ticks RemovalRecheck = 100 * 10000; // 100 ms

struct Waiter {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

NTSTATUS OnManagerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *waiter = static_cast<Waiter *>(context);
    waiter->status = irp->IoStatus.Status;
    waiter->information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    KeSetEvent(&waiter->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

[[noreturn]] void stop(std::uint32_t code, PnpRule rule, const std::string &message, const void *device = nullptr)
{
    koru::machine::bugCheck(code, message, rule, reinterpret_cast<std::uintptr_t>(device));
}

std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string deviceText(PDEVICE_OBJECT device)
{
    return hex(reinterpret_cast<std::uintptr_t>(device));
}

// A NUL-terminated wide string (one ID or text) or a list of them ending in an empty one.
std::vector<std::string> wideStrings(const void *block, bool multi)
{
    std::vector<std::string> out;
    const auto *text = static_cast<const char16_t *>(block);
    if (text == nullptr)
        return out;
    while (*text != 0 || (!multi && out.empty())) {
        const char16_t *end = text;
        while (*end != 0)
            ++end;
        out.push_back(koru::store::utf16ToUtf8(std::u16string_view(text, static_cast<std::size_t>(end - text))));
        if (!multi)
            break;
        text = end + 1;
    }
    return out;
}

// Characters a device, hardware, compatible or instance ID may hold: printable ASCII without
// blanks and commas; an instance ID has no backslash either.
bool validId(const std::string &id, bool instance)
{
    if (id.empty() || id.size() > 200)
        return false;
    for (unsigned char c : id) {
        if (c <= 0x20 || c > 0x7F || c == ',' || (instance && c == '\\'))
            return false;
    }
    return true;
}

std::uint32_t hashOf(const std::string &text)
{
    std::uint32_t hash = 2166136261u;
    for (char c : koru::store::foldCase(text)) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

// The CM_DEVCAP_... bits of the "Capabilities" value.
std::uint32_t capabilityBits(const DEVICE_CAPABILITIES &caps)
{
    std::uint32_t bits = 0;
    bits |= caps.LockSupported ? 0x1 : 0;
    bits |= caps.EjectSupported ? 0x2 : 0;
    bits |= caps.Removable ? 0x4 : 0;
    bits |= caps.DockDevice ? 0x8 : 0;
    bits |= caps.UniqueID ? 0x10 : 0;
    bits |= caps.SilentInstall ? 0x20 : 0;
    bits |= caps.RawDeviceOK ? 0x40 : 0;
    bits |= caps.SurpriseRemovalOK ? 0x80 : 0;
    bits |= caps.HardwareDisabled ? 0x100 : 0;
    bits |= caps.NonDynamic ? 0x200 : 0;
    return bits;
}

void initialiseCapabilities(DEVICE_CAPABILITIES &caps)
{
    caps = DEVICE_CAPABILITIES{};
    caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
}

PCM_RESOURCE_LIST buildList(const ResourceAssignment &assignment, const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> &items)
{
    const std::size_t count = items.empty() ? 1 : items.size();
    const std::size_t size = sizeof(CM_RESOURCE_LIST) + (count - 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    auto *list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PagedPool, size, ManagerPoolTag));
    if (list == nullptr)
        return nullptr;
    RtlZeroMemory(list, size);
    list->Count = 1;
    list->List[0].InterfaceType = assignment.interfaceType;
    list->List[0].BusNumber = assignment.busNumber;
    list->List[0].PartialResourceList.Version = 1;
    list->List[0].PartialResourceList.Revision = 1;
    list->List[0].PartialResourceList.Count = static_cast<ULONG>(items.size());
    // The descriptors run past the one the declaration holds: they are copied to their byte
    // offsets in the block (indexing the declared one-element array past its end is undefined,
    // and an optimising compiler drops those stores).
    auto *descriptors = reinterpret_cast<unsigned char *>(list) +
                        offsetof(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors);
    if (!items.empty())
        std::memcpy(descriptors, items.data(), items.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
    return list;
}

} // namespace

PnpManager::PnpManager(koru::kernel::Kernel &kernel, koru::store::MachineStores &stores, DriverImages &images,
                       DeviceInstaller &installer)
    : kernel_(kernel), stores_(stores), images_(images), installer_(installer)
{
    kernel_.setInvalidationObserver([this](const koru::kernel::RelationsInvalidation &change) {
        if (DeviceNode *node = nodeOfStack(change.device)) {
            if (change.deviceState)
                node->needsStateQuery = true;
            else if (change.type == BusRelations)
                node->needsEnumeration = true;
        }
        schedule();
    });
}

PnpManager::~PnpManager()
{
    kernel_.setInvalidationObserver(nullptr);
    koru::machine::ProcessorGuard guard(kernel_.machine().lock());
    if (scheduledEvent_ != 0)
        kernel_.machine().events().cancel(scheduledEvent_);
    if (recheckEvent_ != 0)
        kernel_.machine().events().cancel(recheckEvent_);
}

void PnpManager::note(const std::string &line)
{
    if (log_)
        log_(line);
}

void PnpManager::addMachineBus(MachineBus &bus)
{
    buses_.push_back(&bus);
    invalidateMachineBuses();
}

void PnpManager::invalidateMachineBuses()
{
    koru::machine::ProcessorGuard guard(kernel_.machine().lock());
    machineDirty_ = true;
    schedule();
}

bool PnpManager::idle() const
{
    if (busy_ || scheduled_ || machineDirty_)
        return false;
    for (const auto &node : nodes_)
        if ((node->needsEnumeration || node->needsStateQuery) && node->started())
            return false;
    return true;
}

void PnpManager::schedule()
{
    if (scheduled_ || busy_)
        return;
    scheduled_ = true;
    scheduledEvent_ = kernel_.machine().events().scheduleAfter(0, [this] {
        scheduled_ = false;
        scheduledEvent_ = 0;
        runWork();
    });
}

void PnpManager::processPending()
{
    koru::machine::ProcessorGuard guard(kernel_.machine().lock());
    runWork();
}

void PnpManager::runWork()
{
    if (busy_)
        return;
    busy_ = true;
    for (bool again = true; again;) {
        again = false;
        if (machineDirty_) {
            machineDirty_ = false;
            enumerateMachine();
            again = true;
        }
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            DeviceNode &node = *nodes_[i];
            if (node.needsStateQuery && node.started()) {
                queryDeviceState(node);
                again = true;
                break; // the tree may have changed
            }
            if (node.needsEnumeration && node.started()) {
                enumerate(node);
                again = true;
            }
        }
        finishRemovals();
    }
    busy_ = false;
    if (awaitingRemoval_ && recheckEvent_ == 0) {
        recheckEvent_ = kernel_.machine().events().scheduleAfter(RemovalRecheck, [this] {
            recheckEvent_ = 0;
            runWork();
        });
    }
}

PnpManager::Result PnpManager::send(PDEVICE_OBJECT target, UCHAR minor, const Fill &fill)
{
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(target);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return {STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_PNP;
    next->MinorFunction = minor;
    if (fill)
        fill(next);
    Waiter waiter;
    KeInitializeEvent(&waiter.done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, OnManagerRequestDone, &waiter, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&waiter.done, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(top);
    return {waiter.status, waiter.information};
}

// ---- The tree ----------------------------------------------------------------------------

std::vector<DeviceNode *> PnpManager::nodes() const
{
    std::vector<DeviceNode *> out;
    for (const auto &node : nodes_)
        out.push_back(node.get());
    return out;
}

DeviceNode *PnpManager::find(const std::string &instanceId) const
{
    for (const auto &node : nodes_)
        if (koru::store::equalIgnoringCase(node->instanceId, instanceId))
            return node.get();
    return nullptr;
}

DeviceNode *PnpManager::findByPdo(PDEVICE_OBJECT pdo) const
{
    for (const auto &node : nodes_)
        if (node->pdo == pdo)
            return node.get();
    return nullptr;
}

DeviceNode *PnpManager::nodeOfStack(PDEVICE_OBJECT device) const
{
    for (const auto &node : nodes_) {
        for (PDEVICE_OBJECT d = node->pdo; d != nullptr; d = d->AttachedDevice)
            if (d == device)
                return node.get();
    }
    return nullptr;
}

std::vector<PDEVICE_OBJECT> PnpManager::stackOf(const DeviceNode &node) const
{
    std::vector<PDEVICE_OBJECT> out;
    for (PDEVICE_OBJECT d = node.pdo->AttachedDevice; d != nullptr; d = d->AttachedDevice)
        out.push_back(d);
    return out;
}

MachineBus *PnpManager::busOf(const DeviceNode &node) const
{
    const auto it = busDevices_.find(node.pdo);
    return it == busDevices_.end() ? nullptr : it->second;
}

void PnpManager::postOrder(DeviceNode &node, std::vector<DeviceNode *> &out)
{
    for (DeviceNode *child : node.children)
        postOrder(*child, out);
    out.push_back(&node);
}

// ---- Enumeration -------------------------------------------------------------------------

void PnpManager::enumerateMachine()
{
    std::vector<PDEVICE_OBJECT> reported;
    for (MachineBus *bus : buses_) {
        for (PDEVICE_OBJECT pdo : bus->devices()) {
            busDevices_[pdo] = bus;
            ObReferenceObject(pdo); // as a bus driver's relations carry one
            reported.push_back(pdo);
        }
    }
    reconcile(nullptr, reported);
}

void PnpManager::enumerate(DeviceNode &node)
{
    node.needsEnumeration = false;
    const Result r = send(node.pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
                          [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = BusRelations; });
    note("bus relations " + node.instanceId + ": " + hex(static_cast<ULONG>(r.status)));
    if (!NT_SUCCESS(r.status) || r.information == 0) {
        if (r.status == STATUS_NOT_SUPPORTED || NT_SUCCESS(r.status))
            reconcile(&node, {});
        return;
    }
    reconcile(&node, takeRelations(r.information, node.instanceId));
}

std::vector<PDEVICE_OBJECT> PnpManager::takeRelations(ULONG_PTR information, const std::string &who)
{
    auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(information);
    POOL_TYPE type = NonPagedPool;
    if (!kernel_.poolBlockType(relations, &type) || type != PagedPool)
        stop(koru::machine::stop::PnpFatalError, RuleRelationsNotPagedPool,
             "bus relations of " + who + " are not a block of paged pool (the PnP manager frees them)", relations);
    std::vector<PDEVICE_OBJECT> out;
    for (ULONG i = 0; i < relations->Count; ++i) {
        PDEVICE_OBJECT pdo = relations->Objects[i];
        if (!kernel_.isLiveDevice(pdo) || kernel_.deviceReferences(pdo) < 1 || kernel_.deviceBelow(pdo) != nullptr)
            stop(koru::machine::stop::PnpFatalError, RuleInvalidPdo,
                 "bus relations of " + who + " list " + deviceText(pdo) +
                     ", which is not a referenced physical device object",
                 pdo);
        if (std::find(out.begin(), out.end(), pdo) != out.end())
            stop(koru::machine::stop::PnpFatalError, RuleDuplicatePdo,
                 "bus relations of " + who + " list the device " + deviceText(pdo) + " twice", pdo);
        out.push_back(pdo);
    }
    ExFreePool(relations);
    return out;
}

void PnpManager::reconcile(DeviceNode *parent, const std::vector<PDEVICE_OBJECT> &reported)
{
    std::vector<DeviceNode *> &siblings = parent != nullptr ? parent->children : roots_;
    std::vector<DeviceNode *> fresh;
    for (PDEVICE_OBJECT pdo : reported) {
        DeviceNode *known = nullptr;
        for (DeviceNode *child : siblings)
            if (child->pdo == pdo)
                known = child;
        if (known != nullptr) {
            ObDereferenceObject(pdo); // the tree holds one already
            continue;
        }
        if (DeviceNode *elsewhere = findByPdo(pdo); elsewhere != nullptr)
            stop(koru::machine::stop::PnpFatalError, RuleDuplicatePdo,
                 "the device " + deviceText(pdo) + " is reported by a second bus", pdo);
        fresh.push_back(report(pdo, parent));
    }
    for (DeviceNode *child : std::vector<DeviceNode *>(siblings)) {
        if (child->present && std::find(reported.begin(), reported.end(), child->pdo) == reported.end() &&
            std::find(fresh.begin(), fresh.end(), child) == fresh.end()) {
            note("missing " + child->instanceId);
            surpriseRemove(*child);
        }
    }
    for (DeviceNode *node : fresh) {
        if (!identify(*node)) {
            forget(*node);
            continue;
        }
        writeEnumKey(*node);
        buildAndStart(*node);
    }
}

DeviceNode *PnpManager::report(PDEVICE_OBJECT pdo, DeviceNode *parent)
{
    auto node = std::make_unique<DeviceNode>();
    node->pdo = pdo;
    node->parent = parent;
    node->depth = parent != nullptr ? parent->depth + 1 : 1;
    DeviceNode *raw = node.get();
    nodes_.push_back(std::move(node));
    (parent != nullptr ? parent->children : roots_).push_back(raw);
    kernel_.setStackOpenRefusal(pdo, STATUS_NO_SUCH_DEVICE);
    return raw;
}

bool PnpManager::identify(DeviceNode &node)
{
    auto queryId = [&](BUS_QUERY_ID_TYPE type, bool multi, std::vector<std::string> &out) {
        const Result r = send(node.pdo, IRP_MN_QUERY_ID, [type](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; });
        if (!NT_SUCCESS(r.status))
            return r.status;
        out = wideStrings(reinterpret_cast<const void *>(r.information), multi);
        if (r.information != 0)
            ExFreePool(reinterpret_cast<PVOID>(r.information));
        return r.status;
    };
    std::vector<std::string> deviceId, instance;
    if (!NT_SUCCESS(queryId(BusQueryDeviceID, false, deviceId)) || deviceId.empty()) {
        note("no device ID from " + deviceText(node.pdo));
        return false;
    }
    node.deviceId = deviceId.front();
    if (!NT_SUCCESS(queryId(BusQueryInstanceID, false, instance)))
        instance.clear();
    queryId(BusQueryHardwareIDs, true, node.hardwareIds);
    queryId(BusQueryCompatibleIDs, true, node.compatibleIds);

    initialiseCapabilities(node.capabilities);
    const Result caps = send(node.pdo, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) {
        s->Parameters.DeviceCapabilities.Capabilities = &node.capabilities;
    });
    if (!NT_SUCCESS(caps.status)) {
        note("no capabilities from " + node.deviceId);
        return false;
    }
    auto queryText = [&](DEVICE_TEXT_TYPE type) {
        const Result r = send(node.pdo, IRP_MN_QUERY_DEVICE_TEXT, [type](PIO_STACK_LOCATION s) {
            s->Parameters.QueryDeviceText.DeviceTextType = type;
            s->Parameters.QueryDeviceText.LocaleId = 0x409;
        });
        std::string text;
        if (NT_SUCCESS(r.status) && r.information != 0) {
            const auto strings = wideStrings(reinterpret_cast<const void *>(r.information), false);
            text = strings.empty() ? std::string() : strings.front();
            ExFreePool(reinterpret_cast<PVOID>(r.information));
        }
        return text;
    };
    node.description = queryText(DeviceTextDescription);
    node.location = queryText(DeviceTextLocationInformation);
    const Result bus = send(node.pdo, IRP_MN_QUERY_BUS_INFORMATION);
    ULONG busNumber = 0;
    bool haveBus = false;
    if (NT_SUCCESS(bus.status) && bus.information != 0) {
        const auto *info = reinterpret_cast<const PNP_BUS_INFORMATION *>(bus.information);
        busNumber = info->BusNumber;
        haveBus = true;
        ExFreePool(reinterpret_cast<PVOID>(bus.information));
    }

    // Identifiers must be well formed, and an instance ID unique among the node's siblings
    // unless its bus says it is unique machine-wide.
    if (!validId(node.deviceId, false) || (!instance.empty() && !validId(instance.front(), true)))
        stop(koru::machine::stop::PnpFatalError, RuleInvalidId, "device " + deviceText(node.pdo) + " reported the invalid ID \"" +
                                                  node.deviceId + "\" / \"" + (instance.empty() ? "" : instance.front()) + "\"",
             node.pdo);
    for (const auto *list : {&node.hardwareIds, &node.compatibleIds})
        for (const std::string &id : *list)
            if (!validId(id, false))
                stop(koru::machine::stop::PnpFatalError, RuleInvalidId, "device " + node.deviceId + " reported the invalid ID \"" + id + "\"",
                     node.pdo);
    const std::string local = instance.empty() ? "0" : instance.front();
    if (node.capabilities.UniqueID) {
        node.instanceId = node.deviceId + "\\" + local;
    } else {
        const std::string parentId = node.parent != nullptr ? node.parent->instanceId : "HTREE\\ROOT\\0";
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "%u&%08x&0&", node.depth, hashOf(parentId));
        node.instanceId = node.deviceId + "\\" + prefix + local;
    }
    for (const auto &other : nodes_)
        if (other.get() != &node && other->present && koru::store::equalIgnoringCase(other->instanceId, node.instanceId))
            stop(koru::machine::stop::PnpFatalError, RuleDuplicatePdo,
                 "two devices report the instance ID " + node.instanceId + " (" + deviceText(other->pdo) + " and " +
                     deviceText(node.pdo) + ")",
                 node.pdo);

    const std::u16string wideInstance = koru::store::utf8ToUtf16(node.instanceId);
    KoruSetDeviceNode(node.pdo, reinterpret_cast<PCWSTR>(wideInstance.c_str()), nullptr);
    if (haveBus)
        KoruSetDeviceProperty(node.pdo, DevicePropertyBusNumber, &busNumber, sizeof busNumber);
    if (node.capabilities.Address != 0xFFFFFFFF)
        KoruSetDeviceProperty(node.pdo, DevicePropertyAddress, &node.capabilities.Address, sizeof(ULONG));
    node.pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    note("enumerated " + node.instanceId);
    return true;
}

void PnpManager::writeEnumKey(DeviceNode &node)
{
    auto &registry = stores_.registry();
    const auto key = registry.createPath(DeviceInstaller::enumKeyPath(node.instanceId));
    if (!key.ok())
        return;
    const KeyId k = key.value.key;
    registry.setValue(k, "HardwareID", koru::store::RegMultiSz, koru::store::encodeRegMultiString(node.hardwareIds));
    if (!node.compatibleIds.empty())
        registry.setValue(k, "CompatibleIDs", koru::store::RegMultiSz,
                          koru::store::encodeRegMultiString(node.compatibleIds));
    else
        registry.deleteValue(k, "CompatibleIDs");
    if (!node.location.empty())
        registry.setString(k, "LocationInformation", node.location);
    registry.setDword(k, "Capabilities", capabilityBits(node.capabilities));
    if (node.capabilities.UINumber != 0xFFFFFFFF)
        registry.setDword(k, "UINumber", node.capabilities.UINumber);
    if (!registry.queryValue(k, "DeviceDesc").ok() && !node.description.empty())
        registry.setString(k, "DeviceDesc", node.description);
}

// ---- Building and starting stacks --------------------------------------------------------

void PnpManager::buildAndStart(DeviceNode &node)
{
    DeviceIdentity identity;
    identity.instanceId = node.instanceId;
    identity.hardwareIds = node.hardwareIds;
    identity.compatibleIds = node.compatibleIds;
    identity.description = node.description;
    if (node.capabilities.UINumber != 0xFFFFFFFF)
        identity.uiNumber = node.capabilities.UINumber;
    const InstallOutcome outcome = installer_.install(identity);
    if (!outcome.installed) {
        node.problem = ProblemFailedInstall;
        note("not installed " + node.instanceId + ": " + outcome.message);
        return;
    }
    node.service = outcome.service;
    if (!loadDriver(node) || !addDevice(node))
        return;
    const NTSTATUS status = startStack(node, false);
    if (!NT_SUCCESS(status)) {
        node.problem = ProblemFailedStart;
        removeStack(node);
        node.state = NodeState::Removed;
        return;
    }
    afterFirstStart(node);
}

bool PnpManager::loadDriver(DeviceNode &node)
{
    const std::string key = koru::store::foldCase(node.service);
    if (auto it = drivers_.find(key); it != drivers_.end()) {
        node.driver = it->second;
        return true;
    }
    auto &registry = stores_.registry();
    const auto service = registry.openPath("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + node.service);
    const auto image = service.ok() ? registry.string(service.value, "ImagePath") : koru::store::RegResult<std::string>{};
    PDRIVER_INITIALIZE entry = image.ok() ? images_.driver(DriverImages::fileNameOf(image.value)) : nullptr;
    if (entry == nullptr) {
        node.problem = ProblemDriverFailedLoad;
        note("driver of " + node.service + " cannot be loaded");
        return false;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT driver = kernel_.loadDriver(koru::store::utf8ToUtf16(node.service), entry, &status);
    if (driver == nullptr) {
        node.problem = ProblemFailedDriverEntry;
        note("DriverEntry of " + node.service + " failed: " + hex(static_cast<ULONG>(status)));
        return false;
    }
    for (const auto &[major, name] : std::vector<std::pair<int, const char *>>{
             {IRP_MJ_PNP, "IRP_MJ_PNP"}, {IRP_MJ_POWER, "IRP_MJ_POWER"}, {IRP_MJ_SYSTEM_CONTROL, "IRP_MJ_SYSTEM_CONTROL"}})
        if (driver->MajorFunction[major] == nullptr)
            stop(koru::machine::stop::IoManagerViolation, RuleMissingDispatch,
                 "Plug and Play driver " + node.service + " has no dispatch routine for " + name, driver);
    if (driver->DriverExtension->AddDevice == nullptr)
        stop(koru::machine::stop::IoManagerViolation, RuleMissingDispatch, "Plug and Play driver " + node.service + " has no AddDevice routine",
             driver);
    drivers_[key] = driver;
    node.driver = driver;
    return true;
}

bool PnpManager::addDevice(DeviceNode &node)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT driver = node.driver;
    kernel_.runAsDriver(driver, [&] { status = driver->DriverExtension->AddDevice(driver, node.pdo); });
    note("AddDevice " + node.instanceId + ": " + hex(static_cast<ULONG>(status)));
    if (!NT_SUCCESS(status)) {
        if (node.pdo->AttachedDevice != nullptr)
            stop(koru::machine::stop::IoManagerViolation, RuleRemoveLeftDevice,
                 "AddDevice of " + node.service + " failed for " + node.instanceId + " but left a device attached", node.pdo);
        node.problem = ProblemFailedAdd;
        return false;
    }
    if (node.pdo->AttachedDevice == nullptr) {
        node.problem = ProblemFailedAdd;
        note("AddDevice of " + node.service + " attached no device to " + node.instanceId);
        return false;
    }
    for (PDEVICE_OBJECT below = node.pdo, d = node.pdo->AttachedDevice; d != nullptr; below = d, d = d->AttachedDevice) {
        if ((d->Flags & DO_DEVICE_INITIALIZING) != 0)
            stop(koru::machine::stop::IoManagerViolation, RuleStillInitializing,
                 "AddDevice of " + node.service + " for " + node.instanceId + " returned with device " + deviceText(d) +
                     " still marked DO_DEVICE_INITIALIZING",
                 d);
        if ((d->Flags & DO_POWER_PAGABLE) != 0 && (below->Flags & DO_POWER_PAGABLE) == 0)
            stop(koru::machine::stop::IoManagerViolation, RulePagableAboveNonPagable,
                 "device " + deviceText(d) + " of " + node.service + " is DO_POWER_PAGABLE above " + deviceText(below) +
                     ", which is not",
                 d);
    }
    node.state = NodeState::Added;
    return true;
}

NTSTATUS PnpManager::startStack(DeviceNode &node, bool move)
{
    const Result filter = send(node.pdo, IRP_MN_FILTER_RESOURCE_REQUIREMENTS,
                               [](PIO_STACK_LOCATION s) { s->Parameters.FilterResourceRequirements.IoResourceRequirementList = nullptr; });
    if (NT_SUCCESS(filter.status) && filter.information != 0)
        ExFreePool(reinterpret_cast<PVOID>(filter.information));
    PCM_RESOURCE_LIST raw = nullptr, translated = nullptr;
    if (MachineBus *bus = busOf(node)) {
        const auto assignment = bus->assignResources(node.pdo, move);
        if (!assignment) {
            note("no resources for " + node.instanceId);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        raw = buildList(*assignment, assignment->raw);
        translated = buildList(*assignment, assignment->translated);
        if (raw == nullptr || translated == nullptr) {
            if (raw != nullptr)
                ExFreePool(raw);
            if (translated != nullptr)
                ExFreePool(translated);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    const Result r = send(node.pdo, IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION s) {
        s->Parameters.StartDevice.AllocatedResources = raw;
        s->Parameters.StartDevice.AllocatedResourcesTranslated = translated;
    });
    if (raw != nullptr)
        ExFreePool(raw);
    if (translated != nullptr)
        ExFreePool(translated);
    note("start " + node.instanceId + ": " + hex(static_cast<ULONG>(r.status)));
    node.startStatus = r.status;
    if (!NT_SUCCESS(r.status))
        return r.status;
    node.state = NodeState::Started;
    node.hadStart = true;
    node.problem = ProblemNone;
    kernel_.setStackOpenRefusal(node.pdo, STATUS_SUCCESS);
    return r.status;
}

void PnpManager::afterFirstStart(DeviceNode &node)
{
    DEVICE_CAPABILITIES caps;
    initialiseCapabilities(caps);
    const Result r = send(node.pdo, IRP_MN_QUERY_CAPABILITIES,
                          [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
    if (NT_SUCCESS(r.status))
        node.capabilities = caps;
    queryDeviceState(node);
    if (!node.started())
        return;
    enumerate(node);
}

void PnpManager::queryDeviceState(DeviceNode &node)
{
    node.needsStateQuery = false;
    const Result state = send(node.pdo, IRP_MN_QUERY_PNP_DEVICE_STATE);
    note("device state " + node.instanceId + ": " + hex(static_cast<ULONG>(state.status)) + " " + hex(state.information));
    if (NT_SUCCESS(state.status) && (state.information & PNP_DEVICE_FAILED) != 0)
        takeDown(node, ProblemFailedPostStart);
}

void PnpManager::takeDown(DeviceNode &root, std::uint32_t problem)
{
    std::vector<DeviceNode *> order;
    postOrder(root, order);
    for (DeviceNode *node : order)
        if (hasStack(*node))
            removeStack(*node);
    // The children went with their parent's stack.
    order.pop_back();
    for (DeviceNode *node : order)
        forget(*node);
    root.problem = problem;
    root.state = NodeState::Removed;
}

// ---- Taking stacks down ------------------------------------------------------------------

void PnpManager::checkMustSucceed(const DeviceNode &node, const char *what, NTSTATUS status)
{
    if (!NT_SUCCESS(status))
        stop(koru::machine::stop::IoManagerViolation, RuleMustNotFail,
             std::string(what) + " of " + node.instanceId + " failed with " + hex(static_cast<ULONG>(status)) +
                 "; a driver may not fail it",
             node.pdo);
}

void PnpManager::disableInterfaces(const DeviceNode &node)
{
    auto &names = stores_.names();
    for (const auto &interface : names.interfacesOf(node.instanceId))
        if (interface.enabled)
            names.setInterfaceState(interface.linkName, false);
}

bool PnpManager::hasStack(const DeviceNode &node)
{
    return node.state == NodeState::Added || node.state == NodeState::Started || node.state == NodeState::StopPending ||
           node.state == NodeState::Stopped || node.state == NodeState::RemovePending ||
           node.state == NodeState::SurpriseRemoved;
}

void PnpManager::surpriseRemove(DeviceNode &root)
{
    std::vector<DeviceNode *> order;
    postOrder(root, order);
    for (DeviceNode *node : order) {
        node->present = false;
        kernel_.setStackOpenRefusal(node->pdo, STATUS_NO_SUCH_DEVICE);
        if (!hasStack(*node) || node->state == NodeState::SurpriseRemoved)
            continue;
        const std::vector<PDEVICE_OBJECT> before = stackOf(*node);
        const Result r = send(node->pdo, IRP_MN_SURPRISE_REMOVAL);
        note("surprise removal " + node->instanceId + ": " + hex(static_cast<ULONG>(r.status)));
        checkMustSucceed(*node, "surprise removal", r.status);
        if (stackOf(*node) != before)
            stop(koru::machine::stop::IoManagerViolation, RuleSurpriseChangedStack,
                 "surprise removal of " + node->instanceId + " detached or deleted a device of the stack; only the "
                 "removal that follows may",
                 node->pdo);
        for (PDEVICE_OBJECT d : before)
            if (!kernel_.isLiveDevice(d))
                stop(koru::machine::stop::IoManagerViolation, RuleSurpriseChangedStack,
                     "surprise removal of " + node->instanceId + " deleted device " + deviceText(d), d);
        disableInterfaces(*node);
        node->state = NodeState::SurpriseRemoved;
        node->problem = ProblemDeviceNotThere;
    }
    awaitingRemoval_ = true;
}

void PnpManager::removeStack(DeviceNode &node)
{
    const std::vector<PDEVICE_OBJECT> stack = stackOf(node);
    kernel_.setStackOpenRefusal(node.pdo, STATUS_NO_SUCH_DEVICE);
    const Result r = send(node.pdo, IRP_MN_REMOVE_DEVICE);
    note("remove " + node.instanceId + ": " + hex(static_cast<ULONG>(r.status)));
    checkMustSucceed(node, "removal", r.status);
    for (PDEVICE_OBJECT d : stack)
        if (kernel_.isLiveDevice(d))
            stop(koru::machine::stop::IoManagerViolation, RuleRemoveLeftDevice,
                 "removal of " + node.instanceId + " left device " + deviceText(d) + " undeleted", d);
    if (node.pdo->AttachedDevice != nullptr)
        stop(koru::machine::stop::IoManagerViolation, RuleRemoveLeftDevice,
             "removal of " + node.instanceId + " left a device attached to its physical device", node.pdo);
    disableInterfaces(node);
    node.state = NodeState::Removed;
}

bool PnpManager::subtreeUnused(const DeviceNode &node) const
{
    if (!node.children.empty())
        return false;
    for (PDEVICE_OBJECT d = node.pdo; d != nullptr; d = d->AttachedDevice)
        if (kernel_.deviceOpens(d) != 0)
            return false;
    return true;
}

void PnpManager::finishRemovals()
{
    awaitingRemoval_ = false;
    for (bool again = true; again;) {
        again = false;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            DeviceNode &node = *nodes_[i];
            if (node.present)
                continue;
            if (!subtreeUnused(node)) {
                awaitingRemoval_ = true;
                continue;
            }
            if (hasStack(node)) {
                removeStack(node);
            } else {
                // No stack (never built, or removed before): the bus driver gets the removal of
                // a device it no longer reports, and deletes it.
                const Result r = send(node.pdo, IRP_MN_REMOVE_DEVICE);
                checkMustSucceed(node, "removal", r.status);
            }
            forget(node);
            again = true;
            break;
        }
    }
}

void PnpManager::forget(DeviceNode &node)
{
    std::vector<DeviceNode *> &siblings = node.parent != nullptr ? node.parent->children : roots_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), &node), siblings.end());
    for (DeviceNode *child : node.children)
        child->parent = nullptr;
    if (MachineBus *bus = busOf(node)) {
        bus->releaseResources(node.pdo);
        busDevices_.erase(node.pdo);
    }
    PDEVICE_OBJECT pdo = node.pdo;
    PDRIVER_OBJECT driver = node.driver;
    nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(), [&](const auto &n) { return n.get() == &node; }),
                 nodes_.end());
    ObDereferenceObject(pdo);
    unloadIfUnused(driver);
}

void PnpManager::unloadIfUnused(PDRIVER_OBJECT driver)
{
    // A driver goes when its last device has gone, as Windows unloads it; the kernel's unload
    // checks then find whatever it left behind.
    if (driver == nullptr || driver->DeviceObject != nullptr)
        return;
    for (const auto &node : nodes_)
        if (node->driver == driver)
            return;
    for (auto it = drivers_.begin(); it != drivers_.end(); ++it) {
        if (it->second == driver) {
            note("unload " + it->first);
            drivers_.erase(it);
            kernel_.unloadDriver(driver);
            return;
        }
    }
}

// ---- Rebalance and safe removal ----------------------------------------------------------

NTSTATUS PnpManager::rebalance(DeviceNode &root)
{
    koru::machine::ProcessorGuard guard(kernel_.machine().lock());
    busy_ = true;
    std::vector<DeviceNode *> order, started;
    postOrder(root, order);
    for (DeviceNode *node : order)
        if (node->started())
            started.push_back(node);
    std::vector<DeviceNode *> queried;
    for (DeviceNode *node : started) {
        const Result r = send(node->pdo, IRP_MN_QUERY_STOP_DEVICE);
        note("query stop " + node->instanceId + ": " + hex(static_cast<ULONG>(r.status)));
        if (!NT_SUCCESS(r.status)) {
            for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
                const Result c = send((*it)->pdo, IRP_MN_CANCEL_STOP_DEVICE);
                note("cancel stop " + (*it)->instanceId + ": " + hex(static_cast<ULONG>(c.status)));
                checkMustSucceed(**it, "cancelling a stop", c.status);
                (*it)->state = NodeState::Started;
            }
            busy_ = false;
            return r.status;
        }
        node->state = NodeState::StopPending;
        queried.push_back(node);
    }
    for (DeviceNode *node : started) {
        const Result r = send(node->pdo, IRP_MN_STOP_DEVICE);
        note("stop " + node->instanceId + ": " + hex(static_cast<ULONG>(r.status)));
        checkMustSucceed(*node, "stop", r.status);
        node->state = NodeState::Stopped;
    }
    NTSTATUS result = STATUS_SUCCESS;
    for (auto it = started.rbegin(); it != started.rend(); ++it) {
        DeviceNode *node = *it;
        const NTSTATUS status = startStack(*node, node == &root);
        if (!NT_SUCCESS(status)) {
            node->problem = ProblemFailedStart;
            removeStack(*node);
            result = status;
        }
    }
    busy_ = false;
    runWork();
    return result;
}

NTSTATUS PnpManager::queryRemoval(const std::vector<DeviceNode *> &order)
{
    std::vector<DeviceNode *> queried;
    for (DeviceNode *node : order) {
        if (!hasStack(*node))
            continue;
        const Result r = send(node->pdo, IRP_MN_QUERY_REMOVE_DEVICE);
        note("query remove " + node->instanceId + ": " + hex(static_cast<ULONG>(r.status)));
        if (!NT_SUCCESS(r.status)) {
            for (auto it = queried.rbegin(); it != queried.rend(); ++it) {
                const Result c = send((*it)->pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
                note("cancel remove " + (*it)->instanceId + ": " + hex(static_cast<ULONG>(c.status)));
                checkMustSucceed(**it, "cancelling a removal", c.status);
                (*it)->state = NodeState::Started;
            }
            return r.status;
        }
        node->state = NodeState::RemovePending;
        queried.push_back(node);
    }
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::removeSafely(DeviceNode &root)
{
    koru::machine::ProcessorGuard guard(kernel_.machine().lock());
    busy_ = true;
    std::vector<DeviceNode *> order;
    postOrder(root, order);
    const NTSTATUS queried = queryRemoval(order);
    if (!NT_SUCCESS(queried)) {
        busy_ = false;
        return queried;
    }
    takeDown(root, ProblemHeldForEject);
    busy_ = false;
    runWork();
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::queryTargetDevice(DeviceNode &node)
{
    koru::machine::ProcessorGuard guard(kernel_.machine().lock());
    if (!hasStack(node) || !node.present)
        return STATUS_INVALID_DEVICE_STATE;
    const Result r = send(node.pdo, IRP_MN_QUERY_DEVICE_RELATIONS,
                          [](PIO_STACK_LOCATION s) { s->Parameters.QueryDeviceRelations.Type = TargetDeviceRelation; });
    note("target device " + node.instanceId + ": " + hex(static_cast<ULONG>(r.status)));
    if (!NT_SUCCESS(r.status))
        return r.status;
    if (r.information == 0)
        return STATUS_UNSUCCESSFUL;
    auto *relations = reinterpret_cast<PDEVICE_RELATIONS>(r.information);
    const bool one = relations->Count == 1;
    for (ULONG i = 0; i < relations->Count; ++i)
        ObDereferenceObject(relations->Objects[i]);
    ExFreePool(relations);
    return one ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS PnpManager::restart(DeviceNode &root, const std::function<void()> &beforeRebuild)
{
    koru::machine::Machine &machine = kernel_.machine();
    koru::machine::ProcessorGuard guard(machine.lock());
    machine.waitUntil([this] { return !busy_ && !scheduled_; }, std::nullopt, "the Plug and Play manager's work");
    if (!hasStack(root) || !root.present)
        return STATUS_INVALID_DEVICE_STATE;
    busy_ = true;
    std::vector<DeviceNode *> order;
    postOrder(root, order);
    const NTSTATUS queried = queryRemoval(order);
    if (!NT_SUCCESS(queried)) {
        busy_ = false;
        runWork();
        return queried;
    }
    takeDown(root, ProblemNone);
    note("restart " + root.instanceId);
    if (beforeRebuild)
        beforeRebuild();
    root.state = NodeState::Enumerated;
    buildAndStart(root);
    busy_ = false;
    runWork();
    if (root.started())
        return STATUS_SUCCESS;
    return NT_SUCCESS(root.startStatus) ? STATUS_UNSUCCESSFUL : root.startStatus;
}

void PnpManager::invalidateRelations(DeviceNode &node)
{
    koru::machine::ProcessorGuard guard(kernel_.machine().lock());
    node.needsEnumeration = true;
    schedule();
}

NTSTATUS PnpManager::uninstall(DeviceNode &root)
{
    std::vector<std::string> instances;
    std::vector<DeviceNode *> order;
    postOrder(root, order);
    for (DeviceNode *node : order)
        instances.push_back(node->instanceId);
    const NTSTATUS status = removeSafely(root);
    if (!NT_SUCCESS(status))
        return status;
    for (const std::string &instance : instances)
        installer_.uninstall(instance);
    root.problem = ProblemNone;
    return STATUS_SUCCESS;
}

} // namespace koru::pnp
