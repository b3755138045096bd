// The same stepped scenario, run twice on fresh machines, gives the same trace: timers, DPCs,
// an interrupting device, requests completed from DPCs and waits with time-outs.
#include "test_machine.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace koru::test;

namespace {

constexpr LONGLONG Ms = 10000;

class Ticker : public koru::hw::RegisterWindow
{
public:
    explicit Ticker(koru::hw::Scheduler &scheduler) : scheduler_(scheduler) { arm(); }
    std::uint32_t windowSize() const override { return 4; }
    std::uint8_t read8(std::uint32_t) override
    {
        const bool was = pending;
        pending = false;
        return was ? 1 : 0;
    }
    void write8(std::uint32_t, std::uint8_t) override {}
    std::uint32_t read32(std::uint32_t) override { return 0; }
    void write32(std::uint32_t, std::uint32_t) override {}
    bool pending = false;

private:
    void arm()
    {
        scheduler_.scheduleAt(scheduler_.now() + 3 * Ms + 7, [this] {
            pending = true;
            arm();
        });
    }
    koru::hw::Scheduler &scheduler_;
};

struct Scenario {
    TestMachine tm;
    Ticker ticker{tm.machine().scheduler()};
    PUCHAR registers = nullptr;
    PKINTERRUPT interrupt = nullptr;
    KDPC isrDpc, timerDpc;
    KTIMER timer;
    int ticks = 0;

    static BOOLEAN Isr(PKINTERRUPT, PVOID context)
    {
        auto *s = static_cast<Scenario *>(context);
        if (READ_REGISTER_UCHAR(s->registers) == 0)
            return FALSE;
        s->tm.note("isr");
        KeInsertQueueDpc(&s->isrDpc, nullptr, nullptr);
        return TRUE;
    }
    static VOID IsrDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto *s = static_cast<Scenario *>(context);
        s->tm.note("isr dpc " + std::to_string(++s->ticks));
    }
    static VOID TimerDpc(PKDPC, PVOID context, PVOID, PVOID)
    {
        static_cast<Scenario *>(context)->tm.note("timer dpc");
    }

    std::vector<std::string> kernelTrace;

    std::vector<std::string> run()
    {
        tm.kernel().setTrace([this](const std::string &line) { kernelTrace.push_back(line); });
        tm.machine().addressMap().place(0xE0000000, ticker);
        tm.machine().processor().addLineSource(3, [this] { return ticker.pending; });
        {
            koru::machine::ProcessorGuard guard(tm.machine().lock());
            PHYSICAL_ADDRESS physical;
            physical.QuadPart = 0xE0000000;
            registers = static_cast<PUCHAR>(MmMapIoSpace(physical, 4, MmNonCached));
            KeInitializeDpc(&isrDpc, IsrDpc, this);
            KeInitializeDpc(&timerDpc, TimerDpc, this);
            KeInitializeTimerEx(&timer, NotificationTimer);
            IoConnectInterrupt(&interrupt, Isr, this, nullptr, 3, 5, 5, LevelSensitive, TRUE, 1, FALSE);
            LARGE_INTEGER due;
            due.QuadPart = -4 * Ms;
            KeSetTimerEx(&timer, due, 5, &timerDpc);
            KEVENT never;
            KeInitializeEvent(&never, NotificationEvent, FALSE);
            LARGE_INTEGER timeout;
            timeout.QuadPart = -11 * Ms;
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
            tm.note("wait timed out");
        }
        tm.machine().runFor(25 * Ms);
        koru::machine::ProcessorGuard guard(tm.machine().lock());
        KeCancelTimer(&timer);
        IoDisconnectInterrupt(interrupt);
        MmUnmapIoSpace(registers, 4);
        tm.kernel().setTrace(nullptr);
        return tm.trace;
    }
};

} // namespace

TEST(Determinism, SameScenarioGivesTheSameTrace)
{
    std::vector<std::string> first, second, firstKernel, secondKernel;
    {
        Scenario scenario;
        first = scenario.run();
        firstKernel = scenario.kernelTrace;
    }
    {
        Scenario scenario;
        second = scenario.run();
        secondKernel = scenario.kernelTrace;
    }
    EXPECT_EQ(first, second);
    EXPECT_EQ(firstKernel, secondKernel);
    // The kernel's own trace names objects by order, not address.
    ASSERT_GE(firstKernel.size(), 3u);
    EXPECT_EQ(firstKernel[0], "30007 interrupt on vector 3 at IRQL 5");
    EXPECT_EQ(firstKernel[1], "30007 DPC 1 runs");
    EXPECT_NE(std::find(firstKernel.begin(), firstKernel.end(), "156250 timer expires, queues DPC 2"),
              firstKernel.end());
    // The trace is the scenario's, not an empty one: ticks every 3.0007 ms, the time-out at
    // 11 ms, and the periodic timer (due at 4 ms, every 5 ms) on each 15.625-ms clock tick.
    ASSERT_GE(first.size(), 12u);
    EXPECT_EQ(first[0], "30007 isr");
    EXPECT_EQ(first[1], "30007 isr dpc 1");
    EXPECT_NE(std::find(first.begin(), first.end(), "110000 wait timed out"), first.end());
    EXPECT_EQ(std::count(first.begin(), first.end(), "156250 timer dpc"), 1);
    EXPECT_EQ(std::count(first.begin(), first.end(), "312500 timer dpc"), 1);
    EXPECT_EQ(std::count_if(first.begin(), first.end(),
                            [](const std::string &line) { return line.find("timer dpc") != std::string::npos; }),
              2);
}
