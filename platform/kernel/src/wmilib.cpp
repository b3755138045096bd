// The WMI library: registration and the dispatch of system-control requests to a driver's
// WMILIB_CONTEXT callbacks.
#include "kernel_state.h"

#include <koru_kernel/kernel.h>
#include <koru_machine/bug_check.h>
#include <koru_wdm.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <vector>

using namespace koru::kernel;

namespace {

// What WmiCompleteRequest needs to know of a request a callback is answering.
struct PendingRequest {
    UCHAR minor = 0;
    ULONG dataOffset = 0;     // where the data starts in the WNODE
    ULONG instanceCount = 0;  // QUERY_ALL_DATA
    std::vector<ULONG> lengths;
};

struct WmiState {
    std::mutex mutex;
    std::map<PDEVICE_OBJECT, PDRIVER_OBJECT> registered; // and the driver that registered it
    std::map<PIRP, PendingRequest> pending;
};

WmiState &wmi()
{
    static WmiState *state = new WmiState;
    return *state;
}

ULONG align8(ULONG value)
{
    return (value + 7) & ~7u;
}

NTSTATUS notCompleted(PIRP irp, NTSTATUS status, ULONG_PTR information, PSYSCTL_IRP_DISPOSITION disposition)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    *disposition = IrpNotCompleted;
    return status;
}

bool findGuid(PWMILIB_CONTEXT context, const void *dataPath, ULONG &index)
{
    if (!dataPath)
        return false;
    const auto *guid = static_cast<const GUID *>(dataPath);
    for (ULONG i = 0; i < context->GuidCount; ++i) {
        if (context->GuidList[i].Guid && IsEqualGUID(*context->GuidList[i].Guid, *guid)) {
            index = i;
            return true;
        }
    }
    return false;
}

// Appends a counted string (USHORT byte count, then the characters) at `offset`.
ULONG putCounted(PUCHAR buffer, ULONG offset, PCUNICODE_STRING text)
{
    const USHORT bytes = text ? text->Length : 0;
    RtlCopyMemory(buffer + offset, &bytes, sizeof bytes);
    if (bytes)
        RtlCopyMemory(buffer + offset + sizeof bytes, text->Buffer, bytes);
    return offset + sizeof bytes + bytes;
}

NTSTATUS registrationInfo(PWMILIB_CONTEXT context, PDEVICE_OBJECT device, PIRP irp, PIO_STACK_LOCATION stack,
                          PSYSCTL_IRP_DISPOSITION disposition)
{
    if (!context->QueryWmiRegInfo)
        return notCompleted(irp, STATUS_INVALID_DEVICE_REQUEST, 0, disposition);
    ULONG regFlags = 0;
    UNICODE_STRING instanceName{};
    PUNICODE_STRING registryPath = nullptr;
    UNICODE_STRING mofName{};
    PDEVICE_OBJECT pdo = nullptr;
    const NTSTATUS status = context->QueryWmiRegInfo(device, &regFlags, &instanceName, &registryPath, &mofName, &pdo);
    if (!NT_SUCCESS(status)) {
        if (instanceName.Buffer)
            ExFreePool(instanceName.Buffer);
        return notCompleted(irp, status, 0, disposition);
    }
    requireCountedString(registryPath, "QueryWmiRegInfo's registry path");
    const ULONG guidsOffset = offsetof(WMIREGINFOW, WmiRegGuid);
    ULONG size = guidsOffset + context->GuidCount * sizeof(WMIREGGUIDW);
    const ULONG registryOffset = size;
    size += sizeof(USHORT) + (registryPath ? registryPath->Length : 0);
    const ULONG mofOffset = size;
    size += sizeof(USHORT) + mofName.Length;
    const bool baseName = (regFlags & WMIREG_FLAG_INSTANCE_BASENAME) != 0;
    const ULONG baseNameOffset = size;
    if (baseName)
        size += sizeof(USHORT) + instanceName.Length;

    const ULONG available = stack->Parameters.WMI.BufferSize;
    auto *buffer = static_cast<PUCHAR>(stack->Parameters.WMI.Buffer);
    NTSTATUS result = STATUS_SUCCESS;
    ULONG_PTR information = size;
    if (available < size) {
        // The caller learns the size it needs from the first ULONG.
        if (available >= sizeof(ULONG) && buffer)
            RtlCopyMemory(buffer, &size, sizeof size);
        result = STATUS_BUFFER_TOO_SMALL;
        information = sizeof(ULONG);
    } else {
        RtlZeroMemory(buffer, size);
        auto *info = reinterpret_cast<PWMIREGINFOW>(buffer);
        info->BufferSize = size;
        info->NextWmiRegInfo = 0;
        info->RegistryPath = registryOffset;
        info->MofResourceName = mofOffset;
        info->GuidCount = context->GuidCount;
        auto *guids = reinterpret_cast<PWMIREGGUIDW>(buffer + guidsOffset);
        for (ULONG i = 0; i < context->GuidCount; ++i) {
            guids[i].Guid = *context->GuidList[i].Guid;
            guids[i].Flags = context->GuidList[i].Flags | regFlags;
            guids[i].InstanceCount = context->GuidList[i].InstanceCount;
            if (guids[i].Flags & WMIREG_FLAG_INSTANCE_PDO)
                guids[i].Pdo = reinterpret_cast<ULONG_PTR>(pdo);
            else if (baseName)
                guids[i].BaseNameOffset = baseNameOffset;
        }
        putCounted(buffer, registryOffset, registryPath);
        putCounted(buffer, mofOffset, &mofName);
        if (baseName)
            putCounted(buffer, baseNameOffset, &instanceName);
    }
    if (instanceName.Buffer)
        ExFreePool(instanceName.Buffer);
    return notCompleted(irp, result, information, disposition);
}

} // namespace

namespace {

struct SentRequest {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

NTSTATUS SentRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *sent = static_cast<SentRequest *>(context);
    sent->status = irp->IoStatus.Status;
    sent->information = irp->IoStatus.Information;
    sent->done = true;
    koru::kernel::Kernel::current()->machine().wake(sent);
    return STATUS_MORE_PROCESSING_REQUIRED; // the sender frees the request
}

} // namespace

NTSTATUS koru::kernel::sendWmiRequest(PDEVICE_OBJECT provider, UCHAR minorFunction, const GUID *guid, PVOID buffer,
                                      ULONG bufferSize, ULONG_PTR *information)
{
    requireArgument(provider, "sendWmiRequest", "null provider");
    Kernel *kernel = Kernel::current();
    if (!kernel)
        bugCheck(stop::VerifierViolation, "sendWmiRequest", "no kernel is running");
    koru::machine::ProcessorGuard guard(kernel->machine().lock());
    requirePassiveLevel("sendWmiRequest");
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(provider);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
    next->MinorFunction = minorFunction;
    next->Parameters.WMI.ProviderId = reinterpret_cast<ULONG_PTR>(provider);
    next->Parameters.WMI.DataPath = const_cast<GUID *>(guid);
    next->Parameters.WMI.BufferSize = bufferSize;
    next->Parameters.WMI.Buffer = buffer;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    SentRequest sent;
    IoSetCompletionRoutine(irp, SentRequestDone, &sent, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    kernel->machine().waitUntil([&] { return sent.done; }, std::nullopt,
                                "WMI request to " + std::to_string(reinterpret_cast<ULONG_PTR>(provider)), {&sent});
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    if (information)
        *information = sent.information;
    return sent.status;
}

void koru::kernel::forgetWmiDevice(PDEVICE_OBJECT device)
{
    std::lock_guard lock(wmi().mutex);
    wmi().registered.erase(device);
}

void koru::kernel::forgetAllWmiDevices()
{
    std::lock_guard lock(wmi().mutex);
    wmi().registered.clear();
    wmi().pending.clear();
}

bool koru::kernel::wmiRegistered(PDEVICE_OBJECT device)
{
    std::lock_guard lock(wmi().mutex);
    return wmi().registered.count(device) != 0;
}

namespace {

// True while a system-control request for `provider` that has been sent is not completed.
bool systemControlInFlight(PDEVICE_OBJECT provider)
{
    for (const auto &[irp, record] : ks().irps) {
        if (record.finished || !record.sent)
            continue;
        for (int location = 1; location <= irp->StackCount; ++location) {
            const PIO_STACK_LOCATION stack = stackEntry(irp, location);
            if (stack->MajorFunction == IRP_MJ_SYSTEM_CONTROL &&
                stack->Parameters.WMI.ProviderId == reinterpret_cast<ULONG_PTR>(provider))
                return true;
        }
    }
    return false;
}

} // namespace

unsigned koru::kernel::wmiRegistrationsOf(PDRIVER_OBJECT driver, PDEVICE_OBJECT *first)
{
    std::lock_guard lock(wmi().mutex);
    unsigned count = 0;
    for (const auto &[device, registrant] : wmi().registered) {
        if (registrant != driver)
            continue;
        if (count++ == 0 && first != nullptr)
            *first = device;
    }
    return count;
}

extern "C" NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action)
{
    requireArgument(DeviceObject, "IoWMIRegistrationControl", "null device");
    requirePassiveLevel("IoWMIRegistrationControl");
    switch (Action) {
    case WMIREG_ACTION_REGISTER:
    case WMIREG_ACTION_REREGISTER: {
        PDRIVER_OBJECT driver = ks().currentDriver;
        std::lock_guard lock(wmi().mutex);
        wmi().registered[DeviceObject] = driver;
        return STATUS_SUCCESS;
    }
    case WMIREG_ACTION_DEREGISTER: {
        {
            std::lock_guard lock(wmi().mutex);
            if (wmi().registered.erase(DeviceObject) == 0)
                return STATUS_INVALID_PARAMETER;
        }
        // As WMI does, the call returns once every system-control request sent to the device
        // has completed (from that request's own dispatch it never returns).
        ks().machine.waitUntil([DeviceObject] { return !systemControlInFlight(DeviceObject); }, std::nullopt,
                               "IoWMIRegistrationControl deregistering " + hex(DeviceObject) +
                                   " until the system-control requests sent to it complete");
        return STATUS_SUCCESS;
    }
    case WMIREG_ACTION_UPDATE_GUIDS:
    case WMIREG_ACTION_BLOCK_IRPS: {
        std::lock_guard lock(wmi().mutex);
        return wmi().registered.count(DeviceObject) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

extern "C" NTSTATUS WmiSystemControl(PWMILIB_CONTEXT WmiLibInfo, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                     PSYSCTL_IRP_DISPOSITION IrpDisposition)
{
    requireArgument(WmiLibInfo, "WmiSystemControl", "null WMILIB_CONTEXT");
    requireArgument(DeviceObject, "WmiSystemControl", "null device");
    requireArgument(Irp, "WmiSystemControl", "null request");
    requireArgument(IrpDisposition, "WmiSystemControl", "null disposition");
    requirePassiveLevel("WmiSystemControl");
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction != IRP_MJ_SYSTEM_CONTROL) {
        *IrpDisposition = IrpNotWmi;
        return Irp->IoStatus.Status;
    }
    if (stack->Parameters.WMI.ProviderId != reinterpret_cast<ULONG_PTR>(DeviceObject)) {
        *IrpDisposition = IrpForward;
        return Irp->IoStatus.Status;
    }
    const UCHAR minor = stack->MinorFunction;
    if (minor == IRP_MN_REGINFO || minor == IRP_MN_REGINFO_EX)
        return registrationInfo(WmiLibInfo, DeviceObject, Irp, stack, IrpDisposition);
    if (minor > IRP_MN_EXECUTE_METHOD) {
        *IrpDisposition = IrpNotWmi;
        return Irp->IoStatus.Status;
    }

    ULONG index = 0;
    if (!findGuid(WmiLibInfo, stack->Parameters.WMI.DataPath, index))
        return notCompleted(Irp, STATUS_WMI_GUID_NOT_FOUND, 0, IrpDisposition);
    const ULONG instances = WmiLibInfo->GuidList[index].InstanceCount;
    const ULONG size = stack->Parameters.WMI.BufferSize;
    auto *buffer = static_cast<PUCHAR>(stack->Parameters.WMI.Buffer);

    if (minor >= IRP_MN_ENABLE_EVENTS && minor <= IRP_MN_DISABLE_COLLECTION) {
        if (!WmiLibInfo->WmiFunctionControl)
            return notCompleted(Irp, STATUS_SUCCESS, 0, IrpDisposition);
        {
            std::lock_guard lock(wmi().mutex);
            wmi().pending[Irp] = PendingRequest{minor, 0, 0, {}};
        }
        *IrpDisposition = IrpProcessed;
        const bool events = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_DISABLE_EVENTS;
        const bool enable = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_ENABLE_COLLECTION;
        return WmiLibInfo->WmiFunctionControl(DeviceObject, Irp, index, events ? WmiEventControl : WmiDataBlockControl,
                                              enable ? TRUE : FALSE);
    }

    if (minor == IRP_MN_QUERY_ALL_DATA) {
        if (!WmiLibInfo->QueryWmiDataBlock)
            return notCompleted(Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IrpDisposition);
        const ULONG dataOffset =
            align8(offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength) + instances * sizeof(OFFSETINSTANCEDATAANDLENGTH));
        PendingRequest request{minor, dataOffset, instances, std::vector<ULONG>(instances ? instances : 1, 0)};
        const ULONG available = size > dataOffset ? size - dataOffset : 0;
        ULONG *lengths = nullptr;
        {
            std::lock_guard lock(wmi().mutex);
            wmi().pending[Irp] = std::move(request);
            lengths = wmi().pending[Irp].lengths.data();
        }
        *IrpDisposition = IrpProcessed;
        // With no room at all the callback only reports the size it needs: no length array and
        // no buffer, as WMI passes them.
        return WmiLibInfo->QueryWmiDataBlock(DeviceObject, Irp, index, 0, instances, available ? lengths : nullptr,
                                             available, available ? buffer + dataOffset : nullptr);
    }

    // The single-instance and single-item requests carry their WNODE's header.
    const ULONG headerNeeded = minor == IRP_MN_CHANGE_SINGLE_ITEM ? offsetof(WNODE_SINGLE_ITEM, VariableData)
                                                                  : offsetof(WNODE_SINGLE_INSTANCE, VariableData);
    if (size < headerNeeded || !buffer)
        return notCompleted(Irp, STATUS_INVALID_PARAMETER, 0, IrpDisposition);

    if (minor == IRP_MN_CHANGE_SINGLE_ITEM) {
        auto *item = reinterpret_cast<PWNODE_SINGLE_ITEM>(buffer);
        if (item->InstanceIndex >= instances)
            return notCompleted(Irp, STATUS_WMI_INSTANCE_NOT_FOUND, 0, IrpDisposition);
        if (!WmiLibInfo->SetWmiDataItem)
            return notCompleted(Irp, STATUS_WMI_READ_ONLY, 0, IrpDisposition);
        if (item->DataBlockOffset > size || item->SizeDataItem > size - item->DataBlockOffset)
            return notCompleted(Irp, STATUS_INVALID_PARAMETER, 0, IrpDisposition);
        {
            std::lock_guard lock(wmi().mutex);
            wmi().pending[Irp] = PendingRequest{minor, item->DataBlockOffset, 0, {}};
        }
        *IrpDisposition = IrpProcessed;
        return WmiLibInfo->SetWmiDataItem(DeviceObject, Irp, index, item->InstanceIndex, item->ItemId,
                                          item->SizeDataItem, buffer + item->DataBlockOffset);
    }
    if (minor == IRP_MN_EXECUTE_METHOD) // no method is offered by this library's users
        return notCompleted(Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IrpDisposition);

    auto *single = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(buffer);
    if (single->InstanceIndex >= instances)
        return notCompleted(Irp, STATUS_WMI_INSTANCE_NOT_FOUND, 0, IrpDisposition);
    if (single->DataBlockOffset < headerNeeded || single->DataBlockOffset > size)
        return notCompleted(Irp, STATUS_INVALID_PARAMETER, 0, IrpDisposition);
    const ULONG available = size - single->DataBlockOffset;
    if (minor == IRP_MN_QUERY_SINGLE_INSTANCE) {
        if (!WmiLibInfo->QueryWmiDataBlock)
            return notCompleted(Irp, STATUS_INVALID_DEVICE_REQUEST, 0, IrpDisposition);
        PendingRequest request{minor, single->DataBlockOffset, 1, std::vector<ULONG>(1, 0)};
        ULONG *lengths = nullptr;
        {
            std::lock_guard lock(wmi().mutex);
            wmi().pending[Irp] = std::move(request);
            lengths = wmi().pending[Irp].lengths.data();
        }
        *IrpDisposition = IrpProcessed;
        return WmiLibInfo->QueryWmiDataBlock(DeviceObject, Irp, index, single->InstanceIndex, 1,
                                             available ? lengths : nullptr, available,
                                             available ? buffer + single->DataBlockOffset : nullptr);
    }
    // IRP_MN_CHANGE_SINGLE_INSTANCE
    if (!WmiLibInfo->SetWmiDataBlock)
        return notCompleted(Irp, STATUS_WMI_READ_ONLY, 0, IrpDisposition);
    if (single->SizeDataBlock > available)
        return notCompleted(Irp, STATUS_INVALID_PARAMETER, 0, IrpDisposition);
    {
        std::lock_guard lock(wmi().mutex);
        wmi().pending[Irp] = PendingRequest{minor, single->DataBlockOffset, 0, {}};
    }
    *IrpDisposition = IrpProcessed;
    return WmiLibInfo->SetWmiDataBlock(DeviceObject, Irp, index, single->InstanceIndex, single->SizeDataBlock,
                                       buffer + single->DataBlockOffset);
}

extern "C" NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status, ULONG BufferUsed,
                                       CCHAR PriorityBoost)
{
    requireArgument(DeviceObject, "WmiCompleteRequest", "null device");
    requireArgument(Irp, "WmiCompleteRequest", "null request");
    requireIrqlAtMost("WmiCompleteRequest", DISPATCH_LEVEL);
    PendingRequest request;
    {
        std::lock_guard lock(wmi().mutex);
        const auto it = wmi().pending.find(Irp);
        if (it == wmi().pending.end())
            bugCheck(stop::VerifierViolation, "WmiCompleteRequest",
                     "the request was not handed to a WMI callback by WmiSystemControl");
        request = std::move(it->second);
        wmi().pending.erase(it);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    const ULONG size = stack->Parameters.WMI.BufferSize;
    auto *buffer = static_cast<PUCHAR>(stack->Parameters.WMI.Buffer);
    const bool query = request.minor == IRP_MN_QUERY_ALL_DATA || request.minor == IRP_MN_QUERY_SINGLE_INSTANCE;
    ULONG_PTR information = 0;
    NTSTATUS completion = Status;

    if (query && Status == STATUS_BUFFER_TOO_SMALL) {
        const ULONG needed = request.dataOffset + BufferUsed;
        if (buffer && size >= sizeof(WNODE_TOO_SMALL)) {
            auto *tooSmall = reinterpret_cast<PWNODE_TOO_SMALL>(buffer);
            tooSmall->WnodeHeader.BufferSize = sizeof(WNODE_TOO_SMALL);
            tooSmall->WnodeHeader.Flags |= WNODE_FLAG_TOO_SMALL;
            tooSmall->SizeNeeded = needed;
            completion = STATUS_SUCCESS;
            information = sizeof(WNODE_TOO_SMALL);
        }
    } else if (NT_SUCCESS(Status) && request.minor == IRP_MN_QUERY_ALL_DATA) {
        auto *all = reinterpret_cast<PWNODE_ALL_DATA>(buffer);
        all->DataBlockOffset = request.dataOffset;
        all->InstanceCount = request.instanceCount;
        all->OffsetInstanceNameOffsets = 0;
        ULONG offset = request.dataOffset;
        for (ULONG i = 0; i < request.instanceCount; ++i) {
            all->OffsetInstanceDataAndLength[i].OffsetInstanceData = offset;
            all->OffsetInstanceDataAndLength[i].LengthInstanceData = request.lengths[i];
            offset = align8(offset + request.lengths[i]);
        }
        all->WnodeHeader.BufferSize = request.dataOffset + BufferUsed;
        all->WnodeHeader.Flags &= ~(WNODE_FLAG_FIXED_INSTANCE_SIZE | WNODE_FLAG_TOO_SMALL);
        all->WnodeHeader.Flags |= WNODE_FLAG_ALL_DATA;
        information = all->WnodeHeader.BufferSize;
    } else if (NT_SUCCESS(Status) && request.minor == IRP_MN_QUERY_SINGLE_INSTANCE) {
        auto *single = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(buffer);
        single->SizeDataBlock = BufferUsed;
        single->WnodeHeader.BufferSize = request.dataOffset + BufferUsed;
        information = single->WnodeHeader.BufferSize;
    }
    Irp->IoStatus.Status = completion;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, PriorityBoost);
    // The status the request was completed with: a too-small answer carried in a
    // WNODE_TOO_SMALL is a success, and the callback returns it from its dispatch.
    return completion;
}
