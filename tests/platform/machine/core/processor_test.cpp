// The processor: IRQL rules, DPC queue, interrupt delivery by level and by edge.
#include <koru_machine/processor.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace koru::machine;

TEST(Processor, DpcsRunWhenTheIrqlDropsBelowDispatch)
{
    Processor cpu;
    std::vector<std::string> order;
    cpu.raiseIrql(DispatchLevel);
    int a = 0, b = 0, c = 0;
    EXPECT_TRUE(cpu.queueDpc(&a, [&] { order.push_back("a@" + std::to_string(cpu.irql())); }, false));
    EXPECT_FALSE(cpu.queueDpc(&a, [&] { order.push_back("again"); }, false));
    EXPECT_TRUE(cpu.queueDpc(&b, [&] { order.push_back("b"); }, false));
    EXPECT_TRUE(cpu.queueDpc(&c, [&] { order.push_back("c first"); }, true));
    EXPECT_TRUE(cpu.removeDpc(&b));
    cpu.runPendingDpcs(); // at dispatch: nothing
    EXPECT_TRUE(order.empty());
    cpu.lowerIrql(ApcLevel);
    const std::vector<std::string> expected = {"c first", "a@2"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(cpu.irql(), ApcLevel);
}

TEST(Processor, InterruptIsDeliveredOnlyBelowItsLevel)
{
    Processor cpu;
    std::vector<std::string> order;
    bool line = false;
    cpu.addLineSource(4, [&] { return line; });
    cpu.connect({4, 6, false, [&] {
                     order.push_back("isr@" + std::to_string(cpu.irql()));
                     line = false;
                     return true;
                 }});
    cpu.raiseIrql(6);
    line = true;
    cpu.checkInterrupts();
    EXPECT_TRUE(order.empty());
    cpu.lowerIrql(5);
    const std::vector<std::string> expected = {"isr@6"};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(cpu.irql(), 5);
    EXPECT_EQ(cpu.interruptsDelivered(), 1u);
}

TEST(Processor, HigherLevelIsServedFirstAndDisconnectedServicesAreNotCalled)
{
    Processor cpu;
    std::vector<std::string> order;
    cpu.setLineAsserted(1, true);
    cpu.setLineAsserted(2, true);
    auto low = cpu.connect({1, 5, false, [&] {
                                order.push_back("low");
                                cpu.setLineAsserted(1, false);
                                return true;
                            }});
    cpu.connect({2, 8, false, [&] {
                     order.push_back("high");
                     cpu.setLineAsserted(2, false);
                     return true;
                 }});
    cpu.raiseIrql(HighLevel);
    cpu.lowerIrql(PassiveLevel);
    const std::vector<std::string> expected = {"high", "low"};
    EXPECT_EQ(order, expected);
    cpu.disconnect(low);
    cpu.setLineAsserted(1, true);
    cpu.checkInterrupts();
    EXPECT_EQ(order.size(), 2u);
    EXPECT_EQ(cpu.connectionCount(1), 0u);
}

TEST(Processor, LatchedVectorCallsEveryServiceOncePerRisingEdge)
{
    Processor cpu;
    int first = 0, second = 0;
    cpu.connect({3, 5, true, [&] { return ++first, true; }});
    cpu.connect({3, 5, true, [&] { return ++second, false; }});
    cpu.setLineAsserted(3, true);
    cpu.checkInterrupts();
    cpu.checkInterrupts(); // still high: no new edge
    cpu.setLineAsserted(3, false);
    cpu.checkInterrupts();
    cpu.setLineAsserted(3, true);
    cpu.checkInterrupts();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 2);
    // A pulse low and high again between two looks is a new edge too.
    cpu.setLineAsserted(3, false);
    cpu.setLineAsserted(3, true);
    cpu.checkInterrupts();
    EXPECT_EQ(first, 3);
    EXPECT_EQ(second, 3);
}

TEST(Processor, LatchedLineHeldBySourceHasNoNewEdgeWhenItsLevelPulses)
{
    Processor cpu;
    int calls = 0;
    bool sourceHolds = true;
    cpu.connect({4, 5, true, [&] { return ++calls, true; }});
    cpu.addLineSource(4, [&] { return sourceHolds; });
    cpu.checkInterrupts();
    EXPECT_EQ(calls, 1);
    // The set level pulses while the source keeps the line high: the line never fell.
    cpu.setLineAsserted(4, true);
    cpu.setLineAsserted(4, false);
    cpu.setLineAsserted(4, true);
    cpu.checkInterrupts();
    EXPECT_EQ(calls, 1);
    sourceHolds = false;
    cpu.setLineAsserted(4, false);
    cpu.setLineAsserted(4, true);
    cpu.checkInterrupts();
    EXPECT_EQ(calls, 2);
}

TEST(ProcessorDeathTest, RaisingBelowTheCurrentIrqlStops)
{
    EXPECT_DEATH(
        {
            Processor cpu;
            cpu.raiseIrql(DispatchLevel);
            cpu.raiseIrql(ApcLevel);
        },
        "STOP 0x00000009.*KeRaiseIrql to IRQL 1 below the current IRQL 2");
}
