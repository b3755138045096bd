// Pool with tags: every block is recorded with its tag, size and the driver that took it, so
// that double frees, frees with the wrong tag and leaks at unload are caught; allocations can
// be made to fail on demand. Fresh blocks are filled with a pattern, not zeroes, as pool
// memory is not cleared.
#include "kernel_state.h"

#include <cstdlib>
#include <cstring>

using namespace koru::kernel;

namespace {

// Implements the pool routines on top of malloc, with a table in the shared kernel state that maps
// each block address to its record. An allocation validates the call, counts it, asks shouldFail
// whether to refuse it, and then fills and records the block. Both free routines go through
// freeBlock, which checks the call against the record before it drops the entry and releases the
// memory.
constexpr unsigned char FreshPattern = 0xA5;

bool shouldFail(KernelState &s, ULONG tag)
{
    // Runs after the counter has been raised, so a setting of 3 refuses the third counted
    // allocation. Resetting it to 0 makes the failure happen once.
    if (s.failAtAllocation != 0 && s.allocationCount == s.failAtAllocation) {
        s.failAtAllocation = 0;
        return true;
    }
    // The same one-time failure, counted over allocations made while a driver is current.
    if (s.currentDriver != nullptr && s.failAtDriverAllocation != 0 &&
        s.driverAllocationCount == s.failAtDriverAllocation) {
        s.failAtDriverAllocation = 0;
        return true;
    }
    // Tags stay in the set, so unlike the two counters they refuse every matching allocation.
    return s.failingTags.count(tag) != 0;
}

void freeBlock(PVOID p, bool checkTag, ULONG tag, const char *call)
{
    if (p == nullptr)
        violation(stop::BadPoolCaller, PoolFreedNull, std::string(call) + ": null address");
    KernelState &s = ks();
    auto it = s.pool.find(reinterpret_cast<std::uintptr_t>(p));
    if (it == s.pool.end())
        violation(stop::BadPoolCaller, PoolNotABlock, std::string(call) + ": " + hex(p) +
                                              " is not an allocated pool block (freed twice, or never allocated)",
                  reinterpret_cast<ULONG_PTR>(p));
    const PoolBlock block = it->second;
    // The level allowed depends on the recorded type, so the block has to be found first.
    requireIrqlAtMost(call, block.type == PagedPool ? APC_LEVEL : DISPATCH_LEVEL);
    if (checkTag && tag != block.tag)
        violation(stop::BadPoolCaller, PoolWrongTag, std::string(call) + ": block " + hex(p) + " was allocated with tag " +
                                              tagText(block.tag) + " but is freed with tag " + tagText(tag),
                  reinterpret_cast<ULONG_PTR>(p), block.tag, tag);
    // Must run while the block still exists, because a queued object inside it would leave the
    // kernel's queues pointing at freed memory.
    checkNoQueuedObjectsIn(p, block.size, call);
    // The entry has to go with the block: malloc may return the same address later, and emplace
    // would then keep the old record.
    s.pool.erase(it);
    std::free(p);
}

} // namespace

extern "C" PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    const bool paged = PoolType == PagedPool || PoolType == PagedPoolCacheAligned;
    if (paged && KeGetCurrentIrql() > APC_LEVEL)
        violation(stop::VerifierViolation, PageableAtDispatch,
                  "ExAllocatePoolWithTag of paged pool at IRQL " + std::to_string(KeGetCurrentIrql()) +
                      " (paged pool needs APC_LEVEL or below)");
    requireIrqlAtMost("ExAllocatePoolWithTag", DISPATCH_LEVEL);
    if (Tag == 0)
        badArgument("ExAllocatePoolWithTag", "tag 0 (every allocation needs a non-zero tag)");
    if (PoolType == NonPagedPoolMustSucceed || PoolType == NonPagedPoolCacheAlignedMustS ||
        PoolType == DontUseThisType)
        badArgument("ExAllocatePoolWithTag", "pool type " + std::to_string(PoolType) + " may not be used by drivers");
    if (NumberOfBytes == 0)
        violation(stop::VerifierViolation, ZeroBytePoolAllocation,
                  "ExAllocatePoolWithTag of 0 bytes (tag " + tagText(Tag) + ")", KeGetCurrentIrql(),
                  static_cast<ULONG_PTR>(PoolType), 0);
    KernelState &s = ks();
    // Counted before the decision to fail, so refused allocations use up an ordinal too.
    ++s.allocationCount;
    if (s.currentDriver != nullptr)
        ++s.driverAllocationCount;
    const bool fail = shouldFail(s, Tag);
    // The observer hears of granted and refused allocations alike, once the decision is known.
    if (s.currentDriver != nullptr && s.faultSiteObserver) {
        FaultSite site;
        site.ordinal = s.driverAllocationCount;
        site.caller = __builtin_return_address(0);
        site.tag = Tag;
        site.refused = fail;
        site.driver = s.currentDriver;
        s.faultSiteObserver(site);
    }
    if (fail) {
        // Counts injected refusals only; a null from malloc below is not included.
        ++s.failedAllocations;
        return nullptr;
    }
    void *block = std::malloc(NumberOfBytes);
    if (block == nullptr)
        return nullptr;
    std::memset(block, FreshPattern, NumberOfBytes);
    PoolBlock record;
    record.size = NumberOfBytes;
    record.tag = Tag;
    // Folds the cache-aligned paged type into PagedPool, so that freeBlock needs to compare with
    // one value only.
    record.type = paged ? PagedPool : NonPagedPool;
    record.driver = s.currentDriver;
    s.pool.emplace(reinterpret_cast<std::uintptr_t>(block), record);
    return block;
}

extern "C" PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    // The untagged form counts under the tag the kernel gives it.
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 0x656E6F4E /* 'None' */);
}

extern "C" VOID ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    freeBlock(P, true, Tag, "ExFreePoolWithTag");
}

extern "C" VOID ExFreePool(PVOID P)
{
    // The untagged form skips the tag comparison, so it frees a block whatever its tag.
    freeBlock(P, false, 0, "ExFreePool");
}
