// Power management of the card and port devices: both follow one table-driven state machine,
// each with its own actions. For a system power request the driver works out a device power
// state, asks the power manager for a device power request of its own and passes the system
// request down; device power requests are passed down and followed by saving or reprogramming
// the UARTs and by stalling or restarting the port's queues. Child devices only acknowledge.
#pragma once

#include "../wdm_api.h"
#include "power_context.h"

// What moves a machine on.
enum PowerEvent : ULONG {
    PowerEventNew = 0,        // the dispatch routine hands over a new request
    PowerEventLowerDone = 1,  // the request passed down has completed
    PowerEventDeviceDone = 2, // the device power request the machine asked for has completed
};

// Machine states; PowerStateFinished once the context is done with.
enum PowerMachineState : ULONG {
    PowerStateNew = 0,
    PowerStateSystemUpPassed = 1,
    PowerStateSystemUpDeviceAsked = 2,
    PowerStateSystemDownDeviceAsked = 3,
    PowerStateSystemPassedAfterDevice = 4,
    PowerStateDeviceUpSetPassed = 5,
    PowerStateDeviceDownSetPassed = 6,
    PowerStateDeviceUpQueryPassed = 9,
    PowerStateDevicePassedOnly = 10,
    PowerStateDeviceRequest = 11,
    PowerStateFinished = 13,
};

// A context for the request from non-paged pool (contexts are touched at dispatch level); for a
// set-power request that pool refuses, the device's reserve of its kind when that is free.
// Null when neither is to be had.
PowerContext *NewPowerContext(CardExtension *card, PortExtension *port, PIRP irp);

// Runs the machine for an event. For event 0 the result is what the dispatch routine returns;
// for event 1 what the completion routine returns.
NTSTATUS RunPowerMachine(PowerContext *context, PowerEvent event);

// The device state a system state maps to: D0 for S0 (and an unspecified state), else the
// capabilities' state for it, but never lighter than D3.
DEVICE_POWER_STATE DeviceStateForSystem(const DEVICE_CAPABILITIES &capabilities, SYSTEM_POWER_STATE system);

DRIVER_DISPATCH DispatchPower;
