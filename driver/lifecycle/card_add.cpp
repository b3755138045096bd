// AddDevice of a card: the card device "\Device\VEXENUM_<n>" on top of the card's PCI device,
// with its record and the registration of the port interface its children's ports will ask for.
#include "card_pnp.h"
#include "../io/card_control.h"
#include "card_security.h"
#include "driver_guids.h"
#include "pool_text.h"
#include "wide_text.h"

namespace {

void DeleteCardDevice(CardExtension *card, PDEVICE_OBJECT device)
{
    FreePoolString(&card->DeviceName);
    if (card->LowerDevice != nullptr)
        IoDetachDevice(card->LowerDevice);
    IoDeleteDevice(device);
}

} // namespace

NTSTATUS AddCardDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, ULONG numPorts, ULONG gpio)
{
    const LONG number = InterlockedIncrement(&SerQelVexGlobals.CardCounter);
    WCHAR nameBuffer[32];
    WideText name;
    InitWideText(&name, nameBuffer, 32);
    AppendAscii(&name, "\\Device\\VEXENUM_");
    AppendDecimal(&name, static_cast<ULONG>(number), 1);
    UNICODE_STRING deviceName;
    deviceName.Buffer = nameBuffer;
    deviceName.Length = static_cast<USHORT>(name.Length * sizeof(WCHAR));
    deviceName.MaximumLength = sizeof(nameBuffer);

    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, SerQelVexExtensionSize, &deviceName, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;

    CardExtension *card = CardOf(device);
    InitializeCardControl(card);
    InitializeListHead(&card->CardLink);
    card->Kind = KindCard;
    card->Self = device;
    card->PhysicalDevice = pdo;
    card->Driver = driver;
    IoInitializeRemoveLock(&card->RemoveLock, 0, 0, 0);
    card->PnpState = PnpStateAdded;
    card->DevicePowerState = PowerDeviceD0;
    card->SystemPowerState = PowerSystemWorking;
    card->CardNumber = static_cast<ULONG>(number);
    // The record has room for CardMaxPorts ports; a larger setting serves the first ones.
    card->NumPorts = numPorts > CardMaxPorts ? CardMaxPorts : numPorts;
    card->GpioSetting = gpio;
    // A location the bus does not report counts as 0.
    if (!NT_SUCCESS(QueryPciLocation(pdo, &card->PciLocation)))
        card->PciLocation = 0;

    // Only the system and administrators may open the card device, from its creation on; and
    // the physical device below it too, since the card's device interface names the physical
    // device and the I/O manager checks the descriptor of the device an open names.
    status = ProtectCardDevice(device);
    if (NT_SUCCESS(status))
        status = ProtectCardDevice(pdo);
    if (NT_SUCCESS(status))
        status = CopyToPoolString(&card->DeviceName, nameBuffer, name.Length, NonPagedPool);
    if (!NT_SUCCESS(status)) {
        DeleteCardDevice(card, device);
        return status;
    }

    card->LowerDevice = IoAttachDeviceToDeviceStack(device, pdo);
    if (card->LowerDevice == nullptr) {
        DeleteCardDevice(card, device);
        return STATUS_DEVICE_REMOVED;
    }

    device->Flags |= DO_POWER_PAGABLE;
    POWER_STATE powerState;
    powerState.DeviceState = PowerDeviceD0;
    PoSetPowerState(device, DevicePowerState, powerState);
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    RtlZeroMemory(card->ChildSlots, sizeof(card->ChildSlots));
    status = IoRegisterDeviceInterface(pdo, &PortInterfaceGuid, nullptr, &card->CardInterfaceName);
    if (!NT_SUCCESS(status)) {
        DeleteCardDevice(card, device);
        return status;
    }
    return STATUS_SUCCESS;
}
