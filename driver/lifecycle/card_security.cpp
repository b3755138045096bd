// The card stack's security descriptor, set through a kernel handle to each device object
// (ObOpenObjectByPointer, ZwSetSecurityObject): the documented way to give an existing device
// object a DACL. The I/O manager checks it when the device is opened, so a request of a caller
// it refuses never reaches the driver.
#include "card_security.h"

#if defined(_WIN32)
#include <ntifs.h>
#endif

#include "../io/device_kind.h"

NTSTATUS ProtectCardDevice(PDEVICE_OBJECT device)
{
    PSID system = SeExports->SeLocalSystemSid;
    PSID administrators = SeExports->SeAliasAdminsSid;
    const ULONG aceBase = sizeof(ACCESS_ALLOWED_ACE) - sizeof(ULONG);
    const ULONG aclLength = sizeof(ACL) + aceBase + RtlLengthSid(system) + aceBase + RtlLengthSid(administrators);
    PACL acl = static_cast<PACL>(ExAllocatePoolWithTag(PagedPool, aclLength, SerQelVexPoolTag));
    if (acl == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;

    SECURITY_DESCRIPTOR descriptor;
    NTSTATUS status = RtlCreateAcl(acl, aclLength, ACL_REVISION);
    if (NT_SUCCESS(status))
        status = RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, system);
    if (NT_SUCCESS(status))
        status = RtlAddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, administrators);
    if (NT_SUCCESS(status))
        status = RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (NT_SUCCESS(status))
        status = RtlSetDaclSecurityDescriptor(&descriptor, TRUE, acl, FALSE);
    HANDLE handle = nullptr;
    if (NT_SUCCESS(status))
        status = ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, nullptr, WRITE_DAC, nullptr, KernelMode,
                                       &handle);
    if (NT_SUCCESS(status)) {
        status = ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &descriptor);
        ZwClose(handle);
    }
    ExFreePoolWithTag(acl, SerQelVexPoolTag);
    return status;
}
