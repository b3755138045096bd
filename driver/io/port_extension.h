// The state of one port device (the function device of one COM port): every field the I/O
// path uses, in a fixed order. Extensions start zero-filled; InitializePortExtension sets the
// defaults that a new port device reports.
#pragma once

#include "../wdm_api.h"
#include "../lifecycle/power_context.h"
#include "device_kind.h"
#include "request_queue.h"

// The receive buffer never holds more than this many bytes, whatever its allocated size.
constexpr ULONG RxBufferLimit = 16384;
// Bytes of register image kept across a power-down.
constexpr ULONG SavedRegisterCount = 32;

// TxHoldReasons bits: why the transmitter is held, as the status request reports it.
constexpr ULONG TxHoldCts = 0x01;
constexpr ULONG TxHoldDsr = 0x02;
constexpr ULONG TxHoldDcd = 0x04;
constexpr ULONG TxHoldXoff = 0x08;
constexpr ULONG TxHoldBreak = 0x10;
// RxHoldReasons bits: why the other end is held from sending.
constexpr ULONG RxHoldDtr = 0x01;

// Who may change each field, written beside it (the fields keep the record's defined order):
//   [fixed]     set when the port device is created (AddDevice); read-only afterwards
//   [pnp]       changed by Plug and Play and power requests, at passive level, while no request
//               is in service (the queues are stalled or aborted)
//   [start]     set by port start and cleared by stop, while no request is served; read-only
//               while the port is started
//   [irq]       changed only in the interrupt service or under the port's interrupt lock
//               (KeSynchronizeExecution on Interrupt)
//   [slot]      a request slot: changed by atomic exchange, in the interrupt service or under
//               the interrupt lock (the start routines fill the ToStart slots before theirs)
//   [control]   changed by control requests under ControlLock (which may then take the
//               interrupt lock); read by the data path
//   [open]      changed by open and close, under OpenMutex and then OpenLock
//   [read]      the read in service's: set by its start routine before its timers, read by them
//   [own lock]  a queue, lock, DPC or timer: guards itself
struct PortExtension {
    LIST_ENTRY Links;                 // [fixed] points to itself
    ULONG Kind;                       // [fixed] KindPort
    PDEVICE_OBJECT Self;              // [fixed]
    PDEVICE_OBJECT LowerDevice;       // [fixed]
    PDEVICE_OBJECT PhysicalDevice;    // [fixed]
    IO_REMOVE_LOCK RemoveLock;        // [own lock]
    UNICODE_STRING DeviceName;        // [fixed]
    ULONG PnpState;                   // [pnp]
    ULONG PreviousPnpState;           // [pnp]
    ULONG DevicePowerState;           // [pnp] PowerDeviceD0 means powered
    ULONG SystemPowerState;           // [pnp]
    DEVICE_CAPABILITIES PortCapabilities; // [pnp]
    PKINTERRUPT Interrupt;            // [start] the card's interrupt object
    UNICODE_STRING InterfaceName;     // [fixed]
    UNICODE_STRING DosLinkName;       // [fixed]
    UNICODE_STRING PortName;          // [fixed]
    ANSI_STRING DosLinkNameAnsi;      // [fixed]
    ULONG RxFifoTrigger;              // [fixed] SetFifoTriggers
    ULONG TxFifoTrigger;              // [fixed] SetFifoTriggers
    ULONG TxFillLimit;                // [control] the most bytes the transmitter keeps in the FIFO;
                                      // rewritten by baud programming (ControlLock or OpenLock)
                                      // and by ApplyHandFlow (interrupt lock); the service reads it
    ULONG TxBurstSize;                // [fixed] 0 means 128; SetTxBurstSize
    ULONG FlowCtrlLow;                // [fixed]
    ULONG FlowCtrlHigh;               // [fixed]
    ULONG CardPortCount;              // [start]
    ULONG CardPciId;                  // [start]
    UNICODE_STRING WmiPortName;       // [fixed]
    SERIAL_WMI_COMM_DATA CommWmiData; // [control] the serial port class's WMI blocks, as the layout
                                      // checks of both builds verify them; IsBusy: [irq]
    SERIAL_WMI_HW_DATA HwWmiData;     // [start]
    SERIAL_WMI_PERF_DATA PerfWmiData; // [irq] the interrupt side adds to the counters
    RequestQueue ReadQueue;           // [own lock]
    RequestQueue WriteQueue;          // [own lock]
    RequestQueue MaskQueue;           // [own lock]
    RequestQueue *QueueTable[3];      // [fixed] write, read, mask
    PIRP WriteToStart;                // [slot]
    PIRP CurrentWrite;                // [slot]
    PUCHAR WriteCursor;               // [irq] meaningful while CurrentWrite is set
    PIRP ReadToStart;                 // [slot]
    PIRP CurrentRead;                 // [slot]
    PUCHAR ReadCursor;                // [irq] meaningful while CurrentRead is set
    ULONG TxHoldReasons;              // [irq] TxHold bits
    ULONG RxHoldReasons;              // [irq] RxHold bits
    ULONG WaitMask;                   // [irq]
    ULONG PendingEvents;              // [irq]
    ULONG ErrorWord;                  // [irq] taken and cleared by the status request
    KSPIN_LOCK ControlLock;           // [own lock] before the interrupt lock
    KSPIN_LOCK OpenLock;              // [own lock] inside OpenMutex, before the interrupt lock
    FAST_MUTEX OpenMutex;             // [own lock] taken first
    SERIAL_TIMEOUTS Timeouts;         // [control] each request copies it at its start
    SERIAL_CHARS SpecialChars;        // [control]
    SERIAL_HANDFLOW HandFlow;         // [control]
    SERIALPERF_STATS PerfStats;       // [irq] the interrupt side adds; the clear request zeroes
    SERIAL_LINE_CONTROL LineControl;  // [control]
    ULONG CurrentBaud;                // [control]
    KDPC ReadTotalDpc;                // [own lock]
    KDPC ReadIntervalDpc;             // [own lock]
    KDPC WriteTotalDpc;               // [own lock]
    KDPC WriteDoneDpc;                // [own lock] RequestDoneDpc of the write queue
    KDPC ReadDoneDpc;                 // [own lock] RequestDoneDpc of the read queue
    KDPC WaitDoneDpc;                 // [own lock] RequestDoneDpc of the mask queue
    KTIMER ReadTotalTimer;            // [own lock] set by the read start routine, with its hold
    KTIMER ReadIntervalTimer;         // [own lock] set by the read start routine, re-armed by its DPC
    KTIMER WriteTotalTimer;           // [own lock] set by the write start routine, with its hold
    ULONG ReadRemaining;              // [irq] meaningful while CurrentRead is set
    ULONG WriteRemaining;             // [irq] meaningful while CurrentWrite is set
    PIRP MaskToApply;                 // [slot] the set-wait-mask request while it is applied
    PIRP PendingWait;                 // [slot]
    LONGLONG LastReadTime;            // [irq] set by the read start routine before its timers
    LONGLONG ReadInterval;            // [read]
    LONGLONG IntervalCutOver;         // [fixed] 20 s
    LONGLONG ShortIntervalDelay;      // [fixed] next timer tick
    LONGLONG LongIntervalDelay;       // [fixed] 1 s
    LONGLONG *IntervalDelay;          // [read]
    LONG OpenCount;                   // [open] interlocked
    PUCHAR Registers;                 // [start] null while unmapped
    ULONG MappedLength;               // [start]
    ULONG PortIndex;                  // [start]
    LONG ExtraFlagEvents;             // [irq]
    UCHAR IerShadow;                  // [irq] also written by open, close and control requests
                                      // holding ControlLock or OpenLock, before IER
    UCHAR SavedRegisters[SavedRegisterCount]; // [pnp]
    UCHAR SavedRegistersValid;        // [pnp] 1 once an image was saved
    PortExtension **PortSlot;         // [start] this port's entry in its card's AttachedPorts
    ULONG RxBufferSize;               // [start] grows by the queue-size request (interrupt lock)
    ULONG RxCount;                    // [irq]
    PUCHAR RxBuffer;                  // [start] swapped by the queue-size request (interrupt lock)
    UCHAR LatchedStatus;              // [irq]
    UCHAR LatchedLsr;                 // [irq]
    UCHAR LatchedSource;              // [irq]
    UCHAR NinthBitMarkLcr;            // [control]
    UCHAR NinthBitSpaceLcr;           // [control]
    UCHAR NinthBitMode;               // [control] cleared by open under the interrupt lock
    UCHAR PowerStalled;               // [pnp]
    UCHAR IsOpen;                     // [irq] set by open and cleared by close under the lock
    UCHAR InterfaceMode;              // [start] 3: RS-485 with automatic direction control
    UCHAR BoardId;                    // [start]
    ULONG WindowStart;                // [start]
    ULONG WindowLength;               // [start]
    ULONG ComNumber;                  // [fixed]
    UCHAR NamesPublished;             // [pnp] the DOS link and the "SERIALCOMM" value exist
    PowerReserve PowerReserves[PowerReserveKinds]; // [own lock] set-power contexts when pool is refused
};

inline PortExtension *PortOf(PDEVICE_OBJECT device)
{
    return static_cast<PortExtension *>(device->DeviceExtension);
}

// Sets the defaults of a new port device and initialises its queues, locks, DPCs and timers.
// The extension must be zero-filled; the device object is the port device.
void InitializePortExtension(PortExtension *port, PDEVICE_OBJECT self);

// Stores the "TxBurstSize" setting. Values above the FIFO size are limited to it: a larger one
// would leave the transmitter with more room than the FIFO has and it would never refill.
void SetTxBurstSize(PortExtension *port, ULONG burstSize);

// Stores the "RxFIFO" and "TxFIFO" trigger settings, limited to the FIFO size: the baud table
// scales them in 32 bits and the UART takes them as a byte, so a larger value would wrap or be
// cut to an unrelated level.
void SetFifoTriggers(PortExtension *port, ULONG rxTrigger, ULONG txTrigger);

// The fill limit that the burst setting gives: TxBurstSize when set, else the FIFO size.
ULONG BurstFillLimit(const PortExtension *port);

// True while the port device is in D0.
inline bool PortIsPowered(const PortExtension *port)
{
    return port->DevicePowerState == PowerDeviceD0;
}

// True when the port serves requests: registers mapped and the device powered.
inline bool PortIsReady(const PortExtension *port)
{
    return port->Registers != nullptr && PortIsPowered(port);
}

// Runs the routine under the port's interrupt lock. A port without an interrupt object (not
// started) has no interrupt service that could race, so the routine runs directly.
BOOLEAN SynchronizeWithIsr(PortExtension *port, PKSYNCHRONIZE_ROUTINE routine, PVOID context);
