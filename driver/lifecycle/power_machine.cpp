// The power state machine shared by the card and its ports: the transition table and its
// actions. A context belongs to one request; the dispatch routine, the completion routine of
// the request passed down and the callback of the device request the machine asked for each
// run it in turn, never two at once.
#include "power.h"
#include "card_extension.h"
#include "power_queues.h"
#include "../io/card_control.h"
#include "../io/uart_power.h"
#include "../io/uart_program.h"
#include "../io/uart_registers.h"

namespace {

// The actions; ActionReturn ends a run of the machine (the request waits for its next event).
enum PowerAction : ULONG {
    ActionReturn = 0,
    ActionTakeRequest = 1,
    ActionDeviceDirection = 2,
    ActionPassDown = 3,
    ActionSystemUpPassed = 4,
    ActionSystemPassed = 5,
    ActionChooseDeviceState = 6,
    ActionAskDeviceRequest = 7,
    ActionFinish = 8,
    ActionFree = 9,
    ActionSystemUpDone = 10,
    ActionSystemDownDeviceDone = 11,
    ActionDeviceUpPassed = 12,
    ActionDeviceDownBeforePass = 13,
    ActionDeviceDownPass = 14,
    ActionDeviceUpSet = 15,
    ActionDeviceUpQueried = 16,
    ActionDeviceQueryPass = 17,
    ActionDevicePassedOnly = 18,
};

constexpr ULONG None = ActionReturn;

// (state, event) -> action; combinations that do not occur hold ActionReturn.
constexpr ULONG TransitionTable[PowerStateFinished + 1][3] = {
    /* 0 new */                          {ActionTakeRequest, None, None},
    /* 1 system up, passed down */       {None, ActionSystemUpPassed, None},
    /* 2 system up, device asked */      {None, None, ActionSystemUpDone},
    /* 3 system down or query, asked */  {None, None, ActionSystemDownDeviceDone},
    /* 4 system passed after device */   {None, ActionSystemPassed, None},
    /* 5 device up set, passed down */   {None, ActionDeviceUpPassed, None},
    /* 6 device down set, passed down */ {None, ActionFinish, None},
    /* 7 */                              {None, None, None},
    /* 8 */                              {None, None, None},
    /* 9 device up query, passed down */ {None, ActionDeviceUpQueried, None},
    /* 10 device passed, nothing else */ {None, ActionDevicePassedOnly, None},
    /* 11 device request */              {None, None, ActionDeviceDirection},
    /* 12 */                             {None, None, None},
    /* 13 finished */                    {None, None, None},
};

// The fields both extensions have, at their places in each.
struct Device {
    PIO_REMOVE_LOCK RemoveLock;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;
    PDEVICE_OBJECT Physical;
    ULONG *DevicePowerState;
    ULONG *SystemPowerState;
    const DEVICE_CAPABILITIES *Capabilities;
};

Device DeviceOf(PowerContext *c)
{
    if (c->Port != nullptr) {
        PortExtension *p = c->Port;
        return {&p->RemoveLock, p->Self, p->LowerDevice, p->PhysicalDevice, &p->DevicePowerState,
                &p->SystemPowerState, &p->PortCapabilities};
    }
    CardExtension *card = c->Card;
    return {&card->RemoveLock, card->Self, card->LowerDevice, card->PhysicalDevice, &card->DevicePowerState,
            &card->SystemPowerState, &card->CardCapabilities};
}

bool IsSetPower(const PowerContext *c)
{
    return c->Minor == IRP_MN_SET_POWER;
}

// What one run of the machine gives its caller: for the completion routine, whether the
// request completes on (its status) or stays with the machine.
struct Run {
    bool InCompletion;
    NTSTATUS Result;
};

IO_COMPLETION_ROUTINE PowerLowerDone;
REQUEST_POWER_COMPLETE PowerDeviceDone;

ULONG TakeRequest(PowerContext *c)
{
    Device d = DeviceOf(c);
    IoMarkIrpPending(c->Request);
    (void)IoAcquireRemoveLock(d.RemoveLock, c->Request);
    if (c->DeviceRequest) {
        c->State = PowerStateDeviceRequest;
        if (c->Port != nullptr && !StallPortForPower(c->Port, &c->RestartQueues, IsSetPower(c))) {
            c->Status = STATUS_INVALID_DEVICE_REQUEST;
            return ActionFinish;
        }
        return ActionDeviceDirection;
    }
    if (static_cast<ULONG>(c->Wanted.SystemState) < *d.SystemPowerState) {
        c->State = PowerStateSystemUpPassed;
        return ActionPassDown;
    }
    c->State = PowerStateSystemDownDeviceAsked;
    return ActionChooseDeviceState;
}

ULONG DeviceDirection(PowerContext *c)
{
    Device d = DeviceOf(c);
    if (static_cast<ULONG>(c->Wanted.DeviceState) < *d.DevicePowerState) {
        c->State = IsSetPower(c) ? PowerStateDeviceUpSetPassed : PowerStateDeviceUpQueryPassed;
        return ActionPassDown;
    }
    return IsSetPower(c) ? ActionDeviceDownBeforePass : ActionDeviceQueryPass;
}

ULONG PassDown(PowerContext *c, Run &run)
{
    Device d = DeviceOf(c);
    IoCopyCurrentIrpStackLocationToNext(c->Request);
    IoSetCompletionRoutine(c->Request, PowerLowerDone, c, TRUE, TRUE, TRUE);
    run.Result = STATUS_MORE_PROCESSING_REQUIRED;
    (void)PoCallDriver(d.Lower, c->Request);
    return ActionReturn;
}

ULONG SystemUpPassed(PowerContext *c, Run &run)
{
    if (!NT_SUCCESS(c->Status))
        return ActionFinish;
    Device d = DeviceOf(c);
    c->State = PowerStateSystemUpDeviceAsked;
    if (IsSetPower(c)) {
        *d.SystemPowerState = static_cast<ULONG>(c->Wanted.SystemState);
        if (c->Wanted.SystemState == PowerSystemWorking) {
            // The system request completes now, with success: the device comes back to D0
            // behind it, and the system does not wait for this device.
            PoStartNextPowerIrp(c->Request);
            IoReleaseRemoveLock(d.RemoveLock, c->Request);
            c->Request = nullptr;
            run.Result = STATUS_CONTINUE_COMPLETION;
        }
    }
    return ActionChooseDeviceState;
}

ULONG SystemPassed(PowerContext *c)
{
    if (IsSetPower(c) && NT_SUCCESS(c->Status))
        *DeviceOf(c).SystemPowerState = static_cast<ULONG>(c->Wanted.SystemState);
    return ActionFinish;
}

ULONG ChooseDeviceState(PowerContext *c)
{
    c->DeviceState = DeviceStateForSystem(*DeviceOf(c).Capabilities, c->Wanted.SystemState);
    return ActionAskDeviceRequest;
}

ULONG AskDeviceRequest(PowerContext *c, Run &run)
{
    Device d = DeviceOf(c);
    if (static_cast<ULONG>(c->DeviceState) == *d.DevicePowerState) {
        c->Status = STATUS_SUCCESS;
        // A port whose queues a device query stalled, and whose system request comes back to
        // the working state without a power change (the sleep was vetoed after the query),
        // runs its queues again: no device power-up will come to restart them.
        if (c->Port != nullptr && IsSetPower(c) && c->DeviceState == PowerDeviceD0 && c->Port->PowerStalled)
            c->RestartQueues = TRUE;
        return TransitionTable[c->State][PowerEventDeviceDone];
    }
    POWER_STATE state;
    state.DeviceState = c->DeviceState;
    // Until the callback runs, the request stays with the machine.
    if (c->Request != nullptr)
        run.Result = STATUS_MORE_PROCESSING_REQUIRED;
    NTSTATUS status = PoRequestPowerIrp(d.Physical, c->Minor, state, PowerDeviceDone, c, nullptr);
    if (status == STATUS_PENDING || NT_SUCCESS(status))
        return ActionReturn;
    c->Status = status;
    return ActionFinish;
}

ULONG Finish(PowerContext *c, Run &run)
{
    Device d = DeviceOf(c);
    if (c->Request != nullptr) {
        PIRP irp = c->Request;
        c->Request = nullptr;
        PoStartNextPowerIrp(irp);
        if (run.InCompletion) {
            irp->IoStatus.Status = c->Status;
            run.Result = STATUS_CONTINUE_COMPLETION;
        } else {
            irp->IoStatus.Status = c->Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        IoReleaseRemoveLock(d.RemoveLock, irp);
    }
    if (c->Port != nullptr && c->RestartQueues) {
        c->RestartQueues = FALSE;
        c->Port->PowerStalled = 0;
        RestartAllRequests(c->Port);
    }
    return ActionFree;
}

ULONG SystemUpDone(PowerContext *c)
{
    if (c->Port != nullptr) {
        RestoreUartRegisters(c->Port);
        return ActionFinish;
    }
    for (PortExtension *port : c->Card->AttachedPorts) {
        if (port != nullptr)
            RestoreUartRegisters(port);
    }
    return ActionFinish;
}

ULONG SystemDownDeviceDone(PowerContext *c, Run &run)
{
    if (c->Card != nullptr && c->Card->DevicePowerState == PowerDeviceD0) {
        for (PortExtension *port : c->Card->AttachedPorts) {
            if (port != nullptr)
                SaveUartRegisters(port, UartSaveKeepRunning);
        }
    }
    if (!NT_SUCCESS(c->Status))
        return ActionFinish;
    c->State = PowerStateSystemPassedAfterDevice;
    return PassDown(c, run);
}

ULONG DeviceUpPassed(PowerContext *c)
{
    if (!NT_SUCCESS(c->Status) || !IsSetPower(c))
        return ActionFinish;
    Device d = DeviceOf(c);
    c->PreviousDeviceState = *d.DevicePowerState;
    *d.DevicePowerState = static_cast<ULONG>(c->Wanted.DeviceState);
    (void)PoSetPowerState(d.Self, DevicePowerState, c->Wanted);
    return ActionDeviceUpSet;
}

ULONG DeviceDownBeforePass(PowerContext *c)
{
    if (c->Card != nullptr) {
        PersistPortMode(c->Card);
        return ActionDeviceDownPass;
    }
    PortExtension *port = c->Port;
    if (port->Registers != nullptr) {
        // The port keeps its own image of what it was programmed with, taken while it still
        // runs, so that a power-up finds one whether or not a query came first.
        SaveUartRegisters(port, UartSaveStopClock);
        WriteUart(port, UartReg::IER, 0);
    }
    return ActionDeviceDownPass;
}

ULONG DeviceDownPass(PowerContext *c, Run &run)
{
    Device d = DeviceOf(c);
    c->State = PowerStateDeviceDownSetPassed;
    if (static_cast<ULONG>(c->Wanted.DeviceState) > *d.DevicePowerState) {
        *d.DevicePowerState = static_cast<ULONG>(c->Wanted.DeviceState);
        (void)PoSetPowerState(d.Self, DevicePowerState, c->Wanted);
        if (c->Port != nullptr && c->Wanted.DeviceState != PowerDeviceD0)
            c->RestartQueues = FALSE; // the queues stay stalled until the port is back in D0
    }
    return PassDown(c, run);
}

ULONG DeviceUpSet(PowerContext *c)
{
    if (c->Port != nullptr && NT_SUCCESS(c->Status) && c->Port->DevicePowerState == PowerDeviceD0)
        c->RestartQueues = TRUE;
    return ActionFinish;
}

ULONG DeviceQueryPass(PowerContext *c, Run &run)
{
    c->State = PowerStateDevicePassedOnly;
    return PassDown(c, run);
}

ULONG DevicePassedOnly(PowerContext *c)
{
    // A query that raises nothing and that the driver below does not know counts as granted.
    if (c->Status == STATUS_INVALID_PARAMETER)
        c->Status = STATUS_SUCCESS;
    if (c->Port != nullptr && NT_SUCCESS(c->Status))
        c->RestartQueues = FALSE;
    return ActionFinish;
}

ULONG RunAction(PowerContext *c, ULONG action, Run &run)
{
    switch (action) {
    case ActionTakeRequest: return TakeRequest(c);
    case ActionDeviceDirection: return DeviceDirection(c);
    case ActionPassDown: return PassDown(c, run);
    case ActionSystemUpPassed: return SystemUpPassed(c, run);
    case ActionSystemPassed: return SystemPassed(c);
    case ActionChooseDeviceState: return ChooseDeviceState(c);
    case ActionAskDeviceRequest: return AskDeviceRequest(c, run);
    case ActionFinish: return Finish(c, run);
    case ActionFree:
        c->State = PowerStateFinished;
        if (c->Reserve != nullptr)
            (void)InterlockedExchange(&c->Reserve->Busy, 0);
        else
            ExFreePoolWithTag(c, SerQelVexPoolTag);
        return ActionReturn;
    case ActionSystemUpDone: return SystemUpDone(c);
    case ActionSystemDownDeviceDone: return SystemDownDeviceDone(c, run);
    case ActionDeviceUpPassed: return DeviceUpPassed(c);
    case ActionDeviceDownBeforePass: return DeviceDownBeforePass(c);
    case ActionDeviceDownPass: return DeviceDownPass(c, run);
    case ActionDeviceUpSet: return DeviceUpSet(c);
    case ActionDeviceUpQueried: return ActionFinish;
    case ActionDeviceQueryPass: return DeviceQueryPass(c, run);
    case ActionDevicePassedOnly: return DevicePassedOnly(c);
    default: return ActionReturn;
    }
}

NTSTATUS RunWith(PowerContext *c, PowerEvent event, Run &run)
{
    ULONG action = c->State <= PowerStateFinished ? TransitionTable[c->State][event] : ActionReturn;
    while (action != ActionReturn)
        action = RunAction(c, action, run);
    return run.Result;
}

NTSTATUS PowerLowerDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PowerContext *c = static_cast<PowerContext *>(Context);
    c->Status = Irp->IoStatus.Status;
    Run run{true, STATUS_MORE_PROCESSING_REQUIRED};
    return RunWith(c, PowerEventLowerDone, run);
}

VOID PowerDeviceDone(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState, PVOID Context,
                     PIO_STATUS_BLOCK IoStatus)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(MinorFunction);
    UNREFERENCED_PARAMETER(PowerState);
    PowerContext *c = static_cast<PowerContext *>(Context);
    c->Status = IoStatus->Status;
    Run run{false, STATUS_SUCCESS};
    (void)RunWith(c, PowerEventDeviceDone, run);
}

} // namespace

PowerContext *NewPowerContext(CardExtension *card, PortExtension *port, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PowerReserve *reserve = nullptr;
    PowerContext *c =
        static_cast<PowerContext *>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerContext), SerQelVexPoolTag));
    if (c == nullptr) {
        // A query may be refused; a set-power request is followed through with the reserve.
        if (stack->MinorFunction != IRP_MN_SET_POWER)
            return nullptr;
        PowerReserve *reserves = port != nullptr ? port->PowerReserves : card->PowerReserves;
        reserve = &reserves[stack->Parameters.Power.Type == DevicePowerState ? PowerReserveDevice : PowerReserveSystem];
        if (InterlockedCompareExchange(&reserve->Busy, 1, 0) != 0)
            return nullptr;
        c = &reserve->Context;
    }
    RtlZeroMemory(c, sizeof(*c));
    c->Reserve = reserve;
    c->Card = card;
    c->Port = port;
    c->Request = irp;
    c->State = PowerStateNew;
    c->Status = STATUS_SUCCESS;
    c->Minor = stack->MinorFunction;
    c->DeviceRequest = stack->Parameters.Power.Type == DevicePowerState;
    c->Wanted = stack->Parameters.Power.State;
    return c;
}

NTSTATUS RunPowerMachine(PowerContext *context, PowerEvent event)
{
    Run run{event == PowerEventLowerDone, event == PowerEventNew ? STATUS_PENDING : STATUS_SUCCESS};
    NTSTATUS result = RunWith(context, event, run);
    return event == PowerEventNew ? STATUS_PENDING : result;
}

DEVICE_POWER_STATE DeviceStateForSystem(const DEVICE_CAPABILITIES &capabilities, SYSTEM_POWER_STATE system)
{
    if (system == PowerSystemWorking || system == PowerSystemUnspecified || system >= PowerSystemMaximum)
        return PowerDeviceD0;
    const DEVICE_POWER_STATE mapped = capabilities.DeviceState[system];
    return mapped < PowerDeviceD3 ? PowerDeviceD3 : mapped;
}
