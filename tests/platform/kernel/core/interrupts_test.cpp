// Interrupt delivery: an interrupt preempts dispatch code at a register access, but not inside
// KeSynchronizeExecution; DPCs queued by the service run when the IRQL drops below dispatch;
// two interrupt objects share one vector; latched lines interrupt once per edge.
#include "test_machine.h"

#include <gtest/gtest.h>

using namespace koru::test;

namespace {

constexpr ULONG Vector = 7;
constexpr KIRQL DeviceIrql = 9;

// A tiny device: writing 1 to register 1 raises its interrupt; reading register 2 returns 1
// while it is raised and acknowledges it.
class TinyDevice : public koru::hw::RegisterWindow
{
public:
    std::uint32_t windowSize() const override { return 16; }
    std::uint8_t read8(std::uint32_t offset) override
    {
        if (offset == 2) {
            const bool was = pending;
            pending = false;
            return was ? 1 : 0;
        }
        return 0;
    }
    void write8(std::uint32_t offset, std::uint8_t value) override
    {
        if (offset == 1 && value == 1)
            pending = true;
    }
    std::uint32_t read32(std::uint32_t) override { return 0; }
    void write32(std::uint32_t, std::uint32_t) override {}

    bool pending = false;
};

struct Board {
    TestMachine tm;
    TinyDevice device;
    PUCHAR registers = nullptr;
    PKINTERRUPT interrupt = nullptr;
    KDPC dpc;
    bool claimInService = true;

    explicit Board(koru::machine::PhysicalAddress base = 0xF0000000, KINTERRUPT_MODE mode = LevelSensitive,
                   BOOLEAN share = TRUE)
    {
        tm.machine().addressMap().place(base, device);
        tm.machine().processor().addLineSource(Vector, [this] { return device.pending; });
        koru::machine::ProcessorGuard guard(tm.machine().lock());
        PHYSICAL_ADDRESS physical;
        physical.QuadPart = static_cast<LONGLONG>(base);
        registers = static_cast<PUCHAR>(MmMapIoSpace(physical, 16, MmNonCached));
        KeInitializeDpc(&dpc, Dpc, this);
        EXPECT_EQ(IoConnectInterrupt(&interrupt, Isr, this, nullptr, Vector, DeviceIrql, DeviceIrql, mode, share, 1,
                                     FALSE),
                  STATUS_SUCCESS);
    }
    ~Board()
    {
        koru::machine::ProcessorGuard guard(tm.machine().lock());
        if (interrupt != nullptr)
            IoDisconnectInterrupt(interrupt);
        MmUnmapIoSpace(registers, 16);
    }

    static BOOLEAN Isr(PKINTERRUPT, PVOID context)
    {
        auto *self = static_cast<Board *>(context);
        if (READ_REGISTER_UCHAR(self->registers + 2) == 0) {
            self->tm.note("isr: not mine");
            return FALSE;
        }
        self->tm.note("isr at IRQL " + std::to_string(KeGetCurrentIrql()));
        KeInsertQueueDpc(&self->dpc, nullptr, nullptr);
        return TRUE;
    }
    static VOID Dpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        static_cast<Board *>(context)->tm.note("dpc");
    }
    static BOOLEAN RaiseInside(PVOID context)
    {
        auto *self = static_cast<Board *>(context);
        WRITE_REGISTER_UCHAR(self->registers + 1, 1);
        self->tm.note("sync routine after the write");
        return TRUE;
    }
};

} // namespace

TEST(Interrupts, PreemptDispatchCodeAtTheRegisterAccess)
{
    Board board;
    koru::machine::ProcessorGuard guard(board.tm.machine().lock());
    board.tm.note("before");
    WRITE_REGISTER_UCHAR(board.registers + 1, 1);
    board.tm.note("after");
    const std::vector<std::string> expected = {"0 before", "0 isr at IRQL 9", "0 dpc", "0 after"};
    EXPECT_EQ(board.tm.trace, expected);
    EXPECT_FALSE(board.device.pending);
}

TEST(Interrupts, WaitUntilKeSynchronizeExecutionReturns)
{
    Board board;
    koru::machine::ProcessorGuard guard(board.tm.machine().lock());
    EXPECT_TRUE(KeSynchronizeExecution(board.interrupt, Board::RaiseInside, &board));
    board.tm.note("after");
    const std::vector<std::string> expected = {"0 sync routine after the write", "0 isr at IRQL 9", "0 dpc",
                                               "0 after"};
    EXPECT_EQ(board.tm.trace, expected);
}

TEST(Interrupts, AtDispatchLevelTheServiceRunsButItsDpcWaits)
{
    Board board;
    koru::machine::ProcessorGuard guard(board.tm.machine().lock());
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    WRITE_REGISTER_UCHAR(board.registers + 1, 1);
    board.tm.note("releasing");
    KeReleaseSpinLock(&lock, old);
    const std::vector<std::string> expected = {"0 isr at IRQL 9", "0 releasing", "0 dpc"};
    EXPECT_EQ(board.tm.trace, expected);
}

TEST(Interrupts, HardwareEventInterruptsAtItsMachineTime)
{
    Board board;
    board.tm.machine().events().scheduleAt(123, [&] { board.device.pending = true; });
    board.tm.machine().runFor(1000);
    const std::vector<std::string> expected = {"123 isr at IRQL 9", "123 dpc"};
    EXPECT_EQ(board.tm.trace, expected);
}

TEST(Interrupts, TwoObjectsShareOneVector)
{
    Board board;
    TinyDevice second;
    board.tm.machine().addressMap().place(0xF0001000, second);
    board.tm.machine().processor().addLineSource(Vector, [&] { return second.pending; });
    struct Other {
        TestMachine *tm;
        TinyDevice *device;
        static BOOLEAN Isr(PKINTERRUPT, PVOID context)
        {
            auto *self = static_cast<Other *>(context);
            if (!self->device->pending) {
                self->tm->note("second isr: not mine");
                return FALSE;
            }
            self->device->pending = false;
            self->tm->note("second isr: mine");
            return TRUE;
        }
    } other{&board.tm, &second};
    koru::machine::ProcessorGuard guard(board.tm.machine().lock());
    PKINTERRUPT secondInterrupt = nullptr;
    ASSERT_EQ(IoConnectInterrupt(&secondInterrupt, Other::Isr, &other, nullptr, Vector, DeviceIrql, DeviceIrql,
                                 LevelSensitive, TRUE, 1, FALSE),
              STATUS_SUCCESS);
    EXPECT_EQ(board.tm.machine().processor().connectionCount(Vector), 2u);
    second.pending = true;
    board.tm.machine().processor().checkInterrupts();
    board.tm.note("both pending");
    second.pending = true;
    board.device.pending = true;
    board.tm.machine().processor().checkInterrupts();
    const std::vector<std::string> expected = {
        "0 isr: not mine", "0 second isr: mine", "0 both pending",
        // The first claims; the line stays asserted for the second, which is served before
        // the DPC can run.
        "0 isr at IRQL 9", "0 isr: not mine", "0 second isr: mine", "0 dpc"};
    EXPECT_EQ(board.tm.trace, expected);
    IoDisconnectInterrupt(secondInterrupt);
}

TEST(Interrupts, UnshareableVectorRefusesASecondConnection)
{
    Board board(0xF0000000, LevelSensitive, FALSE);
    koru::machine::ProcessorGuard guard(board.tm.machine().lock());
    PKINTERRUPT second = reinterpret_cast<PKINTERRUPT>(1);
    EXPECT_EQ(IoConnectInterrupt(&second, Board::Isr, &board, nullptr, Vector, DeviceIrql, DeviceIrql, LevelSensitive,
                                 TRUE, 1, FALSE),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(second, nullptr);
    // A synchronize IRQL below the device IRQL is refused too.
    EXPECT_EQ(IoConnectInterrupt(&second, Board::Isr, &board, nullptr, 8, DeviceIrql, DeviceIrql - 1, LevelSensitive,
                                 TRUE, 1, FALSE),
              STATUS_INVALID_PARAMETER);
}

TEST(Interrupts, LatchedLineInterruptsOncePerEdge)
{
    Board board(0xF0000000, Latched, TRUE);
    koru::machine::ProcessorGuard guard(board.tm.machine().lock());
    board.device.pending = true;
    board.tm.machine().processor().checkInterrupts();
    // The device acknowledged it by the register read; raise it again without an edge in
    // between being seen: a new edge appears only after the line was seen low.
    board.tm.machine().processor().checkInterrupts();
    board.device.pending = true;
    board.tm.machine().processor().checkInterrupts();
    const std::vector<std::string> expected = {"0 isr at IRQL 9", "0 dpc", "0 isr at IRQL 9", "0 dpc"};
    EXPECT_EQ(board.tm.trace, expected);
}

TEST(InterruptsDeathTest, LevelLineThatNobodyClaimsIsAStorm)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Board board;
            board.tm.machine().processor().addLineSource(Vector, [] { return true; });
            koru::machine::ProcessorGuard guard(board.tm.machine().lock());
            board.tm.machine().processor().checkInterrupts();
        },
        "STOP 0x000000F2.*interrupt storm on vector 7: the line stays asserted and no service claims it");
}
