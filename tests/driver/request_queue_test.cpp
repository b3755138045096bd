// The driver's request queue: starting, queueing, stalling, aborting and cancelling requests.
// Requests are real IRPs of the kernel layer, completed into a completion routine that
// records their final status.
#include <koru_kernel/kernel.h>
#include <koru_machine/machine.h>

#include <io/port_extension.h>
#include <io/request_queue.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace koru::test {
namespace {

NTSTATUS TestDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_SUCCESS;
}

struct Completion {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};

std::vector<PIRP> g_started;
NTSTATUS g_startResult = STATUS_PENDING;

NTSTATUS RecordStart(PDEVICE_OBJECT, PIRP irp)
{
    g_started.push_back(irp);
    return g_startResult;
}

VOID TestCancel(PDEVICE_OBJECT device, PIRP irp);
RequestQueue *g_cancelQueue = nullptr;

VOID TestCancel(PDEVICE_OBJECT, PIRP irp)
{
    if (irp == QueueCurrentRequest(g_cancelQueue)) {
        IoReleaseCancelSpinLock(irp->CancelIrql);
        return;
    }
    CancelWaitingRequest(g_cancelQueue, irp);
}

NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    Completion *c = static_cast<Completion *>(context);
    c->done = true;
    c->status = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class RequestQueueTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_started.clear();
        g_startResult = STATUS_PENDING;
        driver = kernelLayer.loadDriver(u"queuetest", TestDriverEntry);
        ASSERT_NE(driver, nullptr);
        koru::machine::ProcessorGuard guard(machine.lock());
        ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_SERIAL_PORT, 0, FALSE, &device), STATUS_SUCCESS);
        QueueInitialize(&queue, RecordStart);
        g_cancelQueue = &queue;
    }

    void TearDown() override
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        // Requests the test left in the queue are taken back before they are freed.
        for (auto &entry : irps) {
            (void)IoSetCancelRoutine(entry.first, nullptr);
            IoFreeIrp(entry.first);
        }
        IoDeleteDevice(device);
    }

    PIRP newIrp(PFILE_OBJECT file = nullptr)
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        PIRP irp = IoAllocateIrp(1, FALSE);
        IoSetCompletionRoutine(irp, OnComplete, &irps[irp], TRUE, TRUE, TRUE);
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        stack->MajorFunction = IRP_MJ_READ;
        stack->DeviceObject = device;
        stack->FileObject = file;
        return irp;
    }

    NTSTATUS start(PIRP irp)
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        return StartRequest(&queue, device, irp, TestCancel);
    }

    const Completion &completion(PIRP irp) { return irps[irp]; }

    koru::machine::Machine machine;
    koru::kernel::Kernel kernelLayer{machine};
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    RequestQueue queue{};
    std::map<PIRP, Completion> irps;
};

TEST_F(RequestQueueTest, StartsOnlyOnceRestartedAndOneAtATime)
{
    PIRP first = newIrp();
    PIRP second = newIrp();
    // A new queue is stalled: requests wait.
    EXPECT_EQ(start(first), STATUS_PENDING);
    EXPECT_TRUE(g_started.empty());
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        RestartRequests(&queue, device);
    }
    ASSERT_EQ(g_started, std::vector<PIRP>{first});
    EXPECT_EQ(start(second), STATUS_PENDING);
    EXPECT_EQ(g_started.size(), 1u) << "the second waits while the first is in service";

    PIRP finished;
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        finished = StartNextRequest(&queue, device);
    }
    EXPECT_EQ(finished, first);
    EXPECT_EQ(g_started, (std::vector<PIRP>{first, second}));
    EXPECT_EQ(QueueCurrentRequest(&queue), second);
}

TEST_F(RequestQueueTest, IdleQueueReturnsStartRoutineResult)
{
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        RestartRequests(&queue, device);
    }
    g_startResult = STATUS_SUCCESS;
    EXPECT_EQ(start(newIrp()), STATUS_SUCCESS);
}

TEST_F(RequestQueueTest, AbortedQueueFailsNewRequestsAtOnce)
{
    queue.AbortStatus = STATUS_DELETE_PENDING;
    PIRP irp = newIrp();
    EXPECT_EQ(start(irp), STATUS_DELETE_PENDING);
    EXPECT_TRUE(completion(irp).done);
    EXPECT_EQ(completion(irp).status, STATUS_DELETE_PENDING);
    EXPECT_TRUE(g_started.empty());
}

TEST_F(RequestQueueTest, CancelRequestsTakesOnlyThatFilesWaitingRequests)
{
    FILE_OBJECT fileA{}, fileB{};
    PIRP a1 = newIrp(&fileA), b1 = newIrp(&fileB), a2 = newIrp(&fileA);
    for (PIRP irp : {a1, b1, a2})
        EXPECT_EQ(start(irp), STATUS_PENDING);
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        CancelRequests(&queue, &fileA, STATUS_CANCELLED);
    }
    EXPECT_EQ(completion(a1).status, STATUS_CANCELLED);
    EXPECT_EQ(completion(a2).status, STATUS_CANCELLED);
    EXPECT_FALSE(completion(b1).done);
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        RestartRequests(&queue, device);
    }
    EXPECT_EQ(g_started, std::vector<PIRP>{b1});
}

TEST_F(RequestQueueTest, CancelledWaitingRequestLeavesTheQueue)
{
    PIRP first = newIrp(), second = newIrp();
    start(first);
    start(second);
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        EXPECT_TRUE(IoCancelIrp(first));
    }
    EXPECT_EQ(completion(first).status, STATUS_CANCELLED);
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        RestartRequests(&queue, device);
    }
    EXPECT_EQ(g_started, std::vector<PIRP>{second});
}

TEST_F(RequestQueueTest, AlreadyCancelledRequestIsNotQueued)
{
    PIRP irp = newIrp();
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        irp->Cancel = TRUE;
    }
    EXPECT_EQ(start(irp), STATUS_CANCELLED);
    EXPECT_EQ(completion(irp).status, STATUS_CANCELLED);
}

TEST_F(RequestQueueTest, StallCountsNest)
{
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        ++queue.StallCount; // stalled twice
        start(newIrp());
        RestartRequests(&queue, device);
        EXPECT_TRUE(g_started.empty());
        RestartRequests(&queue, device);
    }
    EXPECT_EQ(g_started.size(), 1u);
}

TEST_F(RequestQueueTest, StallAllIfIdleBacksOutWhenAQueueIsBusy)
{
    auto port = std::make_unique<PortExtension>();
    koru::machine::ProcessorGuard guard(machine.lock());
    InitializePortExtension(port.get(), device);
    RestartAllRequests(port.get());
    PIRP busy = IoAllocateIrp(1, FALSE);
    port->ReadQueue.Current = busy; // a read in service

    EXPECT_TRUE(StallAllIfIdle(port.get()));
    EXPECT_EQ(port->WriteQueue.StallCount, 0) << "the write queue, stalled first, is restarted";
    EXPECT_EQ(port->ReadQueue.StallCount, 0);
    EXPECT_EQ(port->MaskQueue.StallCount, 0);

    port->ReadQueue.Current = nullptr;
    EXPECT_FALSE(StallAllIfIdle(port.get()));
    EXPECT_EQ(port->WriteQueue.StallCount, 1);
    EXPECT_EQ(port->ReadQueue.StallCount, 1);
    EXPECT_EQ(port->MaskQueue.StallCount, 1);
    IoFreeIrp(busy);
}

TEST_F(RequestQueueTest, AbortAllFailsWaitingRequestsWithDeletePending)
{
    auto port = std::make_unique<PortExtension>();
    PIRP waiting = newIrp();
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        InitializePortExtension(port.get(), device);
        g_cancelQueue = &port->WriteQueue;
        EXPECT_EQ(StartRequest(&port->WriteQueue, device, waiting, TestCancel), STATUS_PENDING);
        AbortAllRequests(port.get());
    }
    EXPECT_EQ(completion(waiting).status, STATUS_DELETE_PENDING);
    PIRP late = newIrp();
    {
        koru::machine::ProcessorGuard guard(machine.lock());
        EXPECT_EQ(StartRequest(&port->ReadQueue, device, late, TestCancel), STATUS_DELETE_PENDING);
        AllowAllRequests(port.get());
        EXPECT_EQ(port->ReadQueue.AbortStatus, STATUS_SUCCESS);
    }
}

} // namespace
} // namespace koru::test
