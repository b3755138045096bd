// Driver entry and unload of serQelVex.
#include "../wdm_api.h"

extern "C" {
DRIVER_INITIALIZE DriverEntry;
}
static DRIVER_UNLOAD SerQelVexUnload;

static VOID SerQelVexUnload(PDRIVER_OBJECT DriverObject)
{
    UNREFERENCED_PARAMETER(DriverObject);
    DbgPrint("serQelVex: unload\n");
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    UNREFERENCED_PARAMETER(RegistryPath);
    DriverObject->DriverUnload = SerQelVexUnload;
    DbgPrint("serQelVex: loaded\n");
    return STATUS_SUCCESS;
}
