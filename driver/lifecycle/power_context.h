// The record one query-power or set-power request is handled with, and the reserve that every
// card and port device keeps of them, so that a set-power request is followed through even
// when pool is refused.
#pragma once

#include "../wdm_api.h"

struct CardExtension;
struct PortExtension;
struct PowerReserve;

// One query-power or set-power request being handled (non-paged pool, or a device's reserve).
struct PowerContext {
    CardExtension *Card;        // exactly one of Card and Port is set
    PortExtension *Port;
    PIRP Request;               // null once the request was completed early (system power-up to S0)
    ULONG State;                // PowerMachineState
    NTSTATUS Status;            // of the last step
    DEVICE_POWER_STATE DeviceState; // chosen for a system request
    UCHAR Minor;                // of the request, and so of the device request to ask for
    ULONG PreviousDeviceState;  // DevicePowerState before a device power-up
    BOOLEAN RestartQueues;      // port: restart the queues when the request finishes
    // Taken from the request when the machine takes it, so they outlive an early completion.
    BOOLEAN DeviceRequest;      // a device (not a system) power request
    POWER_STATE Wanted;         // the state the request asks for
    PowerReserve *Reserve;      // the reserve this context is, or null when it came from pool
};

// A context kept in the device's extension. A set-power request must not fail, and one that
// went down untracked left the driver's records behind the hardware: a port powered down so
// took no register image (the card later restored an old one), a card powered up so stayed
// recorded in D3 and was never served while its ports interrupted. The power manager sends a
// device one system and one device request at a time, so one reserve of each kind covers a
// refused allocation.
struct PowerReserve {
    PowerContext Context;
    LONG Busy;                  // 1 while a request uses Context (interlocked)
};

enum PowerReserveKind : ULONG {
    PowerReserveSystem = 0,
    PowerReserveDevice = 1,
    PowerReserveKinds = 2,
};
