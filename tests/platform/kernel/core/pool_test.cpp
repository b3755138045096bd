// Pool with tags: fault injection (the n-th allocation, every allocation of a tag), usage by
// tag and driver, fresh blocks not zero-filled.
#include "test_machine.h"

#include <gtest/gtest.h>

using namespace koru::test;

namespace {

constexpr ULONG PortTag = 0x00504343; // "CCP"
constexpr ULONG OtherTag = 0x72687443; // "Cthr"

} // namespace

TEST(Pool, NthAllocationFailsOnceThenAllocationsSucceedAgain)
{
    TestMachine tm;
    koru::machine::ProcessorGuard guard(tm.machine().lock());
    tm.kernel().failNthAllocation(3);
    PVOID blocks[5];
    for (PVOID &block : blocks)
        block = ExAllocatePoolWithTag(NonPagedPool, 32, PortTag);
    EXPECT_NE(blocks[0], nullptr);
    EXPECT_NE(blocks[1], nullptr);
    EXPECT_EQ(blocks[2], nullptr);
    EXPECT_NE(blocks[3], nullptr);
    EXPECT_NE(blocks[4], nullptr);
    EXPECT_EQ(tm.kernel().failedAllocations(), 1u);
    for (PVOID block : blocks)
        if (block != nullptr)
            ExFreePoolWithTag(block, PortTag);
}

TEST(Pool, EveryAllocationOfAFailingTagFailsUntilCleared)
{
    TestMachine tm;
    koru::machine::ProcessorGuard guard(tm.machine().lock());
    tm.kernel().failTag(PortTag);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, PortTag), nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, PortTag), nullptr);
    PVOID other = ExAllocatePoolWithTag(NonPagedPool, 8, OtherTag);
    EXPECT_NE(other, nullptr);
    tm.kernel().clearPoolFaults();
    PVOID now = ExAllocatePoolWithTag(NonPagedPool, 8, PortTag);
    EXPECT_NE(now, nullptr);
    EXPECT_EQ(tm.kernel().failedAllocations(), 2u);
    ExFreePoolWithTag(other, OtherTag);
    ExFreePool(now);
}

TEST(Pool, UsageIsReportedByTagAndDriver)
{
    TestMachine tm;
    PVOID a = nullptr, b = nullptr, c = nullptr, mine = nullptr;
    tm.asDriver([&] {
        a = ExAllocatePoolWithTag(NonPagedPool, 100, PortTag);
        b = ExAllocatePoolWithTag(NonPagedPool, 28, PortTag);
        c = ExAllocatePoolWithTag(PagedPool, 5, OtherTag);
    });
    {
        koru::machine::ProcessorGuard guard(tm.machine().lock());
        mine = ExAllocatePoolWithTag(NonPagedPool, 7, OtherTag); // not the driver's
    }
    auto usage = tm.kernel().poolUsage(tm.driver());
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].tag, PortTag);
    EXPECT_EQ(usage[0].allocations, 2u);
    EXPECT_EQ(usage[0].bytes, 128u);
    EXPECT_EQ(usage[1].tag, OtherTag);
    EXPECT_EQ(usage[1].bytes, 5u);
    EXPECT_EQ(tm.kernel().poolUsage().size(), 2u);
    EXPECT_EQ(tm.kernel().poolUsage()[1].bytes, 12u);
    koru::machine::ProcessorGuard guard(tm.machine().lock());
    ExFreePoolWithTag(a, PortTag);
    ExFreePoolWithTag(b, PortTag);
    ExFreePoolWithTag(c, OtherTag);
    ExFreePoolWithTag(mine, OtherTag);
    EXPECT_TRUE(tm.kernel().poolUsage().empty());
}

TEST(Pool, FreshBlocksAreNotZeroed)
{
    TestMachine tm;
    koru::machine::ProcessorGuard guard(tm.machine().lock());
    auto *block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, 16, PortTag));
    ASSERT_NE(block, nullptr);
    int zeroes = 0;
    for (int i = 0; i < 16; ++i)
        zeroes += block[i] == 0;
    EXPECT_EQ(zeroes, 0);
    ExFreePoolWithTag(block, PortTag);
}

TEST(Pool, FailedDeviceCreationLeavesNothingBehind)
{
    // A name collision fails IoCreateDevice; the device memory goes and the name stays with
    // the first device.
    TestMachine tm;
    PDEVICE_OBJECT first = tm.createDevice(u"\\Device\\KtestPool");
    ASSERT_NE(first, nullptr);
    koru::machine::ProcessorGuard guard(tm.machine().lock());
    UNICODE_STRING name = unicode(u"\\Device\\KtestPool");
    PDEVICE_OBJECT second = reinterpret_cast<PDEVICE_OBJECT>(1);
    EXPECT_EQ(IoCreateDevice(tm.driver(), 8, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &second),
              STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(tm.driver()->DeviceObject, first);
    EXPECT_EQ(first->NextDevice, nullptr);
}
