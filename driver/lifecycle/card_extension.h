// The card (bus) device's record, the two small records of its child devices, and the data
// that the driver keeps once for all cards.
#pragma once

#include "../io/device_kind.h"
#include "../io/port_extension.h"
#include "pnp_state.h"

constexpr ULONG CardMaxPorts = 8;
// Each UART channel has a 512-byte slice of the card's memory window.
constexpr ULONG PortSliceLength = 0x200;
// Card and port devices are created with one extension size.
struct CardExtension;
struct ChildExtension;

// Descriptor `index` of a partial resource list. The list declares one descriptor and holds
// Count of them: they are reached by their byte offset, since indexing the declared
// one-element array past its end is undefined and an optimising compiler may drop the access.
inline PCM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptorAt(PCM_PARTIAL_RESOURCE_LIST list, ULONG index)
{
    return reinterpret_cast<PCM_PARTIAL_RESOURCE_DESCRIPTOR>(reinterpret_cast<PUCHAR>(list) +
                                                             offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors) +
                                                             index * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
}

// A resource list with room for three partial descriptors (only the first is used).
struct ChildResourceList {
    CM_RESOURCE_LIST List;                       // holds the first partial descriptor
    CM_PARTIAL_RESOURCE_DESCRIPTOR MoreDescriptors[2];
};

struct ChildSlot {
    PDEVICE_OBJECT Pdo;
    ChildResourceList RawResources;
    ChildResourceList TranslatedResources;
};

struct CardExtension {
    LIST_ENTRY CardLink;               // ring of the cards on one interrupt vector
    ULONG Kind;                        // KindCard
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT LowerDevice;
    PDEVICE_OBJECT PhysicalDevice;
    PDRIVER_OBJECT Driver;
    IO_REMOVE_LOCK RemoveLock;
    UNICODE_STRING DeviceName;
    ULONG PnpState;
    ULONG PreviousPnpState;
    ULONG DevicePowerState;
    ULONG SystemPowerState;
    DEVICE_CAPABILITIES CardCapabilities;
    PKINTERRUPT CardInterrupt;
    ULONG BarLength;
    ULONG CardNumber;
    ULONG PciId;
    ULONG SubsystemId;
    ULONG PciLocation;
    UNICODE_STRING CardInterfaceName;
    LONG InterfaceRefCount;
    ULONG ModeSelect;
    ULONG GpioSetting;
    ULONG NumPorts;
    ULONG InterruptVector;
    UCHAR IrqLevel;
    ChildSlot ChildSlots[CardMaxPorts];
    PortExtension *AttachedPorts[CardMaxPorts];
    UCHAR InIsr;
    UCHAR InterruptConnected;
    UCHAR PortModeDirty;
    // Serialises the requests that change configuration space (a port-mode read-modify-write
    // and its "PortX" copy, raw writes, the EEPROM update): passive level, held across the
    // waits for the bus and the EEPROM.
    KMUTEX PortModeMutex;
    PowerReserve PowerReserves[PowerReserveKinds]; // set-power contexts when pool is refused
};

struct ChildExtension {
    LIST_ENTRY Links;                  // stays zero
    ULONG Kind;                        // KindChild | port index
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT CardDevice;         // where the other records keep LowerDevice
};

static_assert(offsetof(CardExtension, Kind) == offsetof(PortExtension, Kind), "Kind at one place");
static_assert(offsetof(ChildExtension, Kind) == offsetof(PortExtension, Kind), "Kind at one place");
static_assert(offsetof(ChildExtension, CardDevice) == offsetof(PortExtension, LowerDevice),
              "a child's LowerDevice position yields the card");

constexpr ULONG SerQelVexExtensionSize =
    sizeof(PortExtension) > sizeof(CardExtension) ? sizeof(PortExtension) : sizeof(CardExtension);

inline CardExtension *CardOf(PDEVICE_OBJECT device)
{
    return static_cast<CardExtension *>(device->DeviceExtension);
}

// Driver-wide data, from driver entry to unload.
// The interrupt table has one ring head per interrupt vector.
constexpr ULONG InterruptVectors = 256;

struct DriverGlobals {
    UNICODE_STRING RegistryPathCopy;
    CardExtension **InterruptTable;    // one ring head per interrupt vector
    KMUTEX BidFileMutex;
    LONG CardCounter;
    LONG PortCounter;
    LONGLONG PnpDelay;                 // the negated "Dummy" value; 0 if never set (RecordDummySetting)
};

extern DriverGlobals SerQelVexGlobals;

// The registry value "Dummy" of a port, which port creation reads from the port's hardware key
// and records here: one driver-wide number that delays every Plug and Play request (PnpDelay)
// and, while it is non-zero, makes every write complete at once with nothing sent.
void RecordDummySetting(ULONG dummy);

// The write test setting: true while the recorded "Dummy" value is non-zero.
inline bool DummyWritesOn()
{
    return SerQelVexGlobals.PnpDelay != 0;
}

// Allocates the interrupt table and copies the registry path.
NTSTATUS InitializeDriverGlobals(PUNICODE_STRING registryPath);
void FreeDriverGlobals();
