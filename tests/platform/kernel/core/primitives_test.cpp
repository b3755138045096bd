// The header-level primitives: interlocked operations, list links, record and code macros.
#include "test_machine.h"

#include <gtest/gtest.h>

namespace {

struct Item {
    ULONG value;
    LIST_ENTRY link;
};

} // namespace

TEST(Primitives, InterlockedOperationsReturnTheDocumentedValues)
{
    LONG value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);
    EXPECT_EQ(value, 12);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 12); // no match: unchanged
    EXPECT_EQ(value, 12);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 12), 12);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(InterlockedOr(&value, 6), 1);
    EXPECT_EQ(InterlockedAnd(&value, 3), 7);
    EXPECT_EQ(value, 3);

    LONG bits[2] = {0, 0};
    EXPECT_FALSE(InterlockedBitTestAndSet(bits, 33));
    EXPECT_TRUE(InterlockedBitTestAndSet(bits, 33));
    EXPECT_EQ(bits[1], 2);
    EXPECT_TRUE(InterlockedBitTestAndReset(bits, 33));
    EXPECT_EQ(bits[1], 0);

    int a = 0, b = 0;
    PVOID slot = &a;
    EXPECT_EQ(InterlockedExchangePointer(&slot, &b), &a);
    EXPECT_EQ(InterlockedCompareExchangePointer(&slot, nullptr, &a), &b);
    EXPECT_EQ(slot, &b);
}

TEST(Primitives, ListLinksKeepOrderAndContainingRecordFindsTheItem)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    Item items[3] = {{1, {}}, {2, {}}, {3, {}}};
    InsertTailList(&head, &items[1].link);
    InsertTailList(&head, &items[2].link);
    InsertHeadList(&head, &items[0].link);
    EXPECT_EQ(CONTAINING_RECORD(head.Flink, Item, link)->value, 1u);
    EXPECT_EQ(CONTAINING_RECORD(RemoveTailList(&head), Item, link)->value, 3u);
    EXPECT_FALSE(RemoveEntryList(&items[0].link)); // one left
    EXPECT_TRUE(RemoveEntryList(&items[1].link));  // now empty
    EXPECT_TRUE(IsListEmpty(&head));
}

TEST(Primitives, ControlCodesAndStatusClasses)
{
    EXPECT_EQ(CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1, METHOD_BUFFERED, FILE_ANY_ACCESS), 0x1B0004u);
    EXPECT_EQ(CTL_CODE(FILE_DEVICE_BUS_EXTENDER, 0x7F, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS),
              0x2AC1FCu);
    EXPECT_EQ(METHOD_FROM_CTL_CODE(0x80052044u), static_cast<ULONG>(METHOD_BUFFERED));
    EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(0x80052044u), 0x8005u);
    EXPECT_TRUE(NT_SUCCESS(STATUS_PENDING));
    EXPECT_TRUE(NT_SUCCESS(STATUS_SERIAL_MORE_WRITES));
    EXPECT_FALSE(NT_SUCCESS(STATUS_BUFFER_OVERFLOW));
    EXPECT_TRUE(NT_WARNING(STATUS_BUFFER_OVERFLOW));
    EXPECT_TRUE(NT_ERROR(STATUS_CANCELLED));
    EXPECT_EQ(FIELD_OFFSET(UNICODE_STRING, Buffer), 8);
}

TEST(Primitives, QueuedSpinLocksAndInterlockedListsRaiseAndRestoreTheIrql)
{
    koru::test::TestMachine tm;
    koru::machine::ProcessorGuard guard(tm.machine().lock());
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&lock, &handle);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_FALSE(KeTestSpinLock(&lock));
    KeReleaseInStackQueuedSpinLock(&handle);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&lock));

    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a{1, {}}, b{2, {}};
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &a.link, &lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &b.link, &lock), &a.link);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &b.link);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a.link);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(tm.kernel().heldSpinLocks(), 0u);
}

TEST(Primitives, DebugPrintGoesToTheHostsSink)
{
    koru::test::TestMachine tm;
    std::string seen;
    tm.kernel().setDebugOutput([&](const std::string &text) { seen += text; });
    DbgPrint("port %u: %s\n", 3u, "ready");
    KdPrint(("baud %d\n", 9600));
    EXPECT_EQ(seen, "port 3: ready\nbaud 9600\n");
    EXPECT_EQ(RtlCompareMemory("abcd", "abXd", 4), 2u);
}
