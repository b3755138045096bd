// Cancel of queued requests: the cancel routine runs with the system cancel spin lock held at
// dispatch level, the request is flagged, and a request without a cancel routine is left alone.
#include "test_machine.h"

#include <gtest/gtest.h>

using namespace koru::test;

namespace {

struct Queue {
    TestMachine tm;
    PDEVICE_OBJECT device = nullptr;
    LIST_ENTRY waiting;
    KSPIN_LOCK lock = 0;
    std::shared_ptr<koru::kernel::NativeFile> file;
    bool cancelLockHeldInRoutine = false;
    KIRQL irqlInRoutine = 0;
    bool cancelFlagInRoutine = false;
};

Queue *g_queue = nullptr;

VOID CancelQueued(PDEVICE_OBJECT, PIRP irp)
{
    Queue &q = *g_queue;
    q.cancelLockHeldInRoutine = q.tm.kernel().cancelSpinLockHeld();
    q.irqlInRoutine = KeGetCurrentIrql();
    q.cancelFlagInRoutine = irp->Cancel != FALSE;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL old;
    KeAcquireSpinLock(&q.lock, &old);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&q.lock, old);
    q.tm.note("cancelled");
    completeRequest(irp, STATUS_CANCELLED);
}

void openQueue(Queue &q)
{
    g_queue = &q;
    InitializeListHead(&q.waiting);
    q.device = q.tm.createDevice(u"\\Device\\KtestQueue", [&q](PDEVICE_OBJECT, PIRP irp) {
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_READ)
            return completeRequest(irp, STATUS_SUCCESS);
        IoMarkIrpPending(irp);
        KIRQL old;
        KeAcquireSpinLock(&q.lock, &old);
        IoSetCancelRoutine(irp, CancelQueued);
        InsertTailList(&q.waiting, &irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&q.lock, old);
        return STATUS_PENDING;
    });
    ASSERT_EQ(q.tm.io().open(u"\\Device\\KtestQueue", GENERIC_READ, 0, &q.file), STATUS_SUCCESS);
}

// Takes the head request out of the queue for service, taking its cancel routine back.
PIRP startHead(Queue &q)
{
    koru::machine::ProcessorGuard guard(q.tm.machine().lock());
    KIRQL old;
    KeAcquireSpinLock(&q.lock, &old);
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&q.waiting), IRP, Tail.Overlay.ListEntry);
    const bool tookBack = IoSetCancelRoutine(irp, nullptr) != nullptr;
    KeReleaseSpinLock(&q.lock, old);
    EXPECT_TRUE(tookBack);
    return irp;
}

} // namespace

TEST(Cancel, QueuedRequestIsCancelledUnderTheCancelSpinLock)
{
    Queue q;
    openQueue(q);
    char first[4], second[4];
    auto a = q.tm.io().readAsync(q.file, first, sizeof first, nullptr);
    auto b = q.tm.io().readAsync(q.file, second, sizeof second, nullptr);
    EXPECT_TRUE(q.tm.io().cancel(b));
    EXPECT_TRUE(koru::kernel::NativeIo::done(b));
    EXPECT_EQ(koru::kernel::NativeIo::result(b).status, STATUS_CANCELLED);
    EXPECT_TRUE(q.cancelLockHeldInRoutine);
    EXPECT_EQ(q.irqlInRoutine, DISPATCH_LEVEL);
    EXPECT_TRUE(q.cancelFlagInRoutine);
    EXPECT_FALSE(koru::kernel::NativeIo::done(a));
    {
        koru::machine::ProcessorGuard guard(q.tm.machine().lock());
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
    // The first is still queued; cancel it too so that nothing is left.
    EXPECT_TRUE(q.tm.io().cancel(a));
    EXPECT_EQ(koru::kernel::NativeIo::result(a).status, STATUS_CANCELLED);
    EXPECT_EQ(q.tm.trace.size(), 2u);
    q.tm.io().close(q.file);
}

TEST(Cancel, RequestInServiceWithoutCancelRoutineIsOnlyFlagged)
{
    Queue q;
    openQueue(q);
    char buffer[4];
    auto request = q.tm.io().readAsync(q.file, buffer, sizeof buffer, nullptr);
    PIRP irp = startHead(q);
    EXPECT_FALSE(q.tm.io().cancel(request));
    EXPECT_TRUE(irp->Cancel);
    EXPECT_FALSE(koru::kernel::NativeIo::done(request));
    {
        koru::machine::ProcessorGuard guard(q.tm.machine().lock());
        completeRequest(irp, STATUS_SUCCESS, 0);
    }
    EXPECT_EQ(koru::kernel::NativeIo::result(request).status, STATUS_SUCCESS);
    EXPECT_TRUE(q.tm.trace.empty());
    q.tm.io().close(q.file);
}

TEST(Cancel, CompletedRequestCannotBeCancelled)
{
    Queue q;
    openQueue(q);
    char buffer[4];
    auto request = q.tm.io().readAsync(q.file, buffer, sizeof buffer, nullptr);
    PIRP irp = startHead(q);
    {
        koru::machine::ProcessorGuard guard(q.tm.machine().lock());
        completeRequest(irp, STATUS_SUCCESS, 0);
    }
    EXPECT_FALSE(q.tm.io().cancel(request));
    q.tm.io().close(q.file);
}
