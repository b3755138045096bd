// The driver's own request queue: waiting requests first in first out, one request in service
// at a time, with stall, abort and restart. Reads, writes and wait-on-mask requests each have
// one per port.
#pragma once

#include "../wdm_api.h"

typedef NTSTATUS (*QueueStartRoutine)(PDEVICE_OBJECT device, PIRP irp);

struct RequestQueue {
    LIST_ENTRY Waiting;             // linked through Tail.Overlay.ListEntry
    KSPIN_LOCK Lock;                // protects every field; innermost of the driver's locks
    QueueStartRoutine StartRoutine; // called with the lock released, at dispatch level
    LONG StallCount;                // above 0: no request is started
    PIRP Current;                   // the request in service
    NTSTATUS AbortStatus;           // non-zero: every new and waiting request fails with it
};

void QueueInitialize(RequestQueue *queue, QueueStartRoutine startRoutine);

// Starts the request at once when the queue is idle and not stalled, else queues it.
NTSTATUS StartRequest(RequestQueue *queue, PDEVICE_OBJECT device, PIRP irp, PDRIVER_CANCEL cancelRoutine);

// Clears the current slot and starts the next waiting request; returns the request that was in
// service, which the caller completes.
PIRP StartNextRequest(RequestQueue *queue, PDEVICE_OBJECT device);

// From a cancel routine, with the system cancel spin lock held: releases it and completes the
// waiting request with STATUS_CANCELLED.
void CancelWaitingRequest(RequestQueue *queue, PIRP irp);

// Lowers the stall count and, once it is 0, starts waiting requests.
void RestartRequests(RequestQueue *queue, PDEVICE_OBJECT device);

// Completes every waiting request of the file object (every one when null) with the status.
void CancelRequests(RequestQueue *queue, PFILE_OBJECT fileObject, NTSTATUS status);

// The request in service (a snapshot; used by cancel routines to tell current from waiting).
PIRP QueueCurrentRequest(RequestQueue *queue);

// True when no request waits in the queue (a snapshot).
bool QueueHasWaiting(RequestQueue *queue);

// Operations over a port's three queues, in the order write, read, mask.
struct PortExtension;
bool StallAllIfIdle(PortExtension *port);
void AbortAllRequests(PortExtension *port);
void AllowAllRequests(PortExtension *port);
void RestartAllRequests(PortExtension *port);
void CancelAllRequests(PortExtension *port, PFILE_OBJECT fileObject);

// Completes a request that left the queue: takes back its cancel routine under the system
// cancel spin lock, then completes it with the status and information already in it.
void CompleteFinishedRequest(PIRP irp);

// The two completion helpers of the driver, both without priority boost.
void CompleteWithInformation(PIRP irp, NTSTATUS status, ULONG_PTR information);
void CompleteWithStatus(PIRP irp, NTSTATUS status);
