// Power management of the card and its ports on the simulated card: system power requests sent
// to each port and to the card in the order the power manager uses, the device power requests
// the driver asks for itself, the card losing its registers in D3 and getting them back.
#include "board_id_fixture.h"

#include <io/uart_power.h>
#include <io/uart_program.h>
#include <io/uart_registers.h>
#include <lifecycle/power.h>

#include <koru_hw/uart_registers.h>

#include <cstring>

namespace koru::test {
namespace {

struct PowerResult {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};

NTSTATUS PowerRequestDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *result = static_cast<PowerResult *>(context);
    result->done = true;
    result->status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

class PowerTest : public BoardIdFixture
{
protected:
    void SetUp() override
    {
        BoardIdFixture::SetUp();
        describePorts(*card, {3, 4});
        nullModem(0, 1);
    }

    // A system power request to the top of a device's stack, as the power manager sends it;
    // waits for it and for the device power requests the driver asks for meanwhile.
    NTSTATUS system(PDEVICE_OBJECT device, UCHAR minor, SYSTEM_POWER_STATE state)
    {
        PowerResult result;
        {
            koru::machine::ProcessorGuard guard(machine.lock());
            PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
            next->MajorFunction = IRP_MJ_POWER;
            next->MinorFunction = minor;
            next->Parameters.Power.Type = SystemPowerState;
            next->Parameters.Power.State.SystemState = state;
            next->Parameters.Power.ShutdownType = state == PowerSystemWorking ? PowerActionNone : PowerActionSleep;
            IoSetCompletionRoutine(irp, PowerRequestDone, &result, TRUE, TRUE, TRUE);
            PoCallDriver(device, irp);
        }
        machine.runUntil([&] { return result.done && kernelLayer->outstandingPowerRequests() == 0; }, 1000 * Ms);
        EXPECT_TRUE(result.done);
        return result.status;
    }
    // The power manager's order: ports (children) before the card on the way down.
    NTSTATUS queryAll(SYSTEM_POWER_STATE state)
    {
        for (unsigned i = 0; i < 2; ++i) {
            NTSTATUS status = system(card->portDevice(i), IRP_MN_QUERY_POWER, state);
            if (!NT_SUCCESS(status))
                return status;
        }
        return system(card->cardDevice(), IRP_MN_QUERY_POWER, state);
    }
    void setAll(SYSTEM_POWER_STATE state)
    {
        if (state == PowerSystemWorking) {
            EXPECT_EQ(system(card->cardDevice(), IRP_MN_SET_POWER, state), STATUS_SUCCESS);
            for (unsigned i = 0; i < 2; ++i)
                EXPECT_EQ(system(card->portDevice(i), IRP_MN_SET_POWER, state), STATUS_SUCCESS);
            return;
        }
        for (unsigned i = 0; i < 2; ++i)
            EXPECT_EQ(system(card->portDevice(i), IRP_MN_SET_POWER, state), STATUS_SUCCESS);
        EXPECT_EQ(system(card->cardDevice(), IRP_MN_SET_POWER, state), STATUS_SUCCESS);
    }
    void sleepAndWake(SYSTEM_POWER_STATE state = PowerSystemSleeping3)
    {
        ASSERT_EQ(queryAll(state), STATUS_SUCCESS);
        setAll(state);
        EXPECT_FALSE(card->hardware().powered());
        runFor(5000 * Ms);
        setAll(PowerSystemWorking);
        EXPECT_TRUE(card->hardware().powered());
    }

    // What the UART of a port runs with, as the card sees it.
    struct UartState {
        std::uint32_t rate;
        std::uint8_t lcr, mcr, efr, ier, fcl, fch, xon1, xoff1;
        bool operator==(const UartState &o) const
        {
            return rate == o.rate && lcr == o.lcr && mcr == o.mcr && efr == o.efr && ier == o.ier && fcl == o.fcl &&
                   fch == o.fch && xon1 == o.xon1 && xoff1 == o.xoff1;
        }
    };
    UartState uartState(unsigned i)
    {
        return kernel([&] {
            auto &u = uart(i);
            using namespace koru::hw::uart;
            return UartState{u.bitRate(),  u.read8(Lcr), u.read8(Mcr),   u.read8(Efr),  u.read8(Ier),
                             u.read8(Fcl), u.read8(Fch), u.read8(Xon1), u.read8(Xoff1)};
        });
    }

    // Opens both ports at 115200 bit/s, 8N1, hardware handshake, and checks a block crosses.
    void openWithHandshake()
    {
        for (unsigned i = 0; i < 2; ++i) {
            lineSettings(i, 115200);
            port(i)->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE;
            port(i)->HandFlow.FlowReplace = SERIAL_RTS_HANDSHAKE;
            port(i)->SpecialChars.XonChar = 0x21;
            port(i)->SpecialChars.XoffChar = 0x23;
            ASSERT_TRUE(runUntilDone(open(i)));
            kernel([&] { return SynchronizeWithIsr(port(i), ApplyHandFlow, port(i)); });
        }
    }
    void expectBlockCrosses(std::size_t length, unsigned seed)
    {
        const auto data = pattern(length, seed);
        auto rd = read(1, static_cast<ULONG>(length));
        auto wr = write(0, data);
        ASSERT_TRUE(runUntilDone(wr));
        ASSERT_TRUE(runUntilDone(rd));
        EXPECT_EQ(wr->status, STATUS_SUCCESS);
        EXPECT_EQ(rd->status, STATUS_SUCCESS);
        EXPECT_EQ(rd->buffer, data);
    }
};

TEST_F(PowerTest, SleepAndWakeBringTheUartsBackAsTheyWereProgrammed)
{
    openWithHandshake();
    expectBlockCrosses(3000, 1);
    const UartState before0 = uartState(0), before1 = uartState(1);
    ASSERT_EQ(before0.rate, 115200u);

    sleepAndWake();
    EXPECT_EQ(port(0)->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(card->card()->DevicePowerState, PowerDeviceD0);
    EXPECT_EQ(port(0)->PowerStalled, 0);
    // The rate too: the image read the transmit level at 0x16, which is the sample-rate
    // register when written.
    EXPECT_EQ(uartState(0), before0);
    EXPECT_EQ(uartState(1), before1);
    expectBlockCrosses(3000, 2);
}

// An event character set before the sleep is compared again after it: its registers are not
// in the image (the character register cannot be read back), and the port's interrupt-enable
// shadow keeps the event-character source.
TEST_F(PowerTest, AnEventCharacterIsComparedAgainAfterWake)
{
    openWithHandshake();
    std::vector<std::uint8_t> chars(sizeof(SERIAL_CHARS));
    SERIAL_CHARS set{0, 0, 0, 0x7E, 0x21, 0x23};
    std::memcpy(chars.data(), &set, sizeof(set));
    auto done = SendRequest(machine, card->portDevice(1), &files[1], IRP_MJ_DEVICE_CONTROL, 0, &chars,
                            IOCTL_SERIAL_SET_CHARS);
    ASSERT_TRUE(runUntilDone(done));
    ASSERT_EQ(done->status, STATUS_SUCCESS);
    const UCHAR shadow = port(1)->IerShadow;
    ASSERT_NE(shadow & IerEventChar, 0);

    sleepAndWake();
    EXPECT_EQ(port(1)->IerShadow, shadow);
    kernel([&] {
        using namespace koru::hw::uart;
        EXPECT_EQ(uart(1).read8(SpChar), 0x7E);
        EXPECT_NE(uart(1).read8(SpCtl) & 0x01, 0);
        EXPECT_EQ(uart(1).read8(Ier), shadow);
    });
}

TEST_F(PowerTest, HibernationAndShutdownPowerTheCardDownAndDeleteTheNewFile)
{
    for (SYSTEM_POWER_STATE state : {PowerSystemHibernate, PowerSystemShutdown}) {
        ASSERT_EQ(record(*card, 0), STATUS_SUCCESS);
        ASSERT_TRUE(std::filesystem::exists(newFile()));
        ASSERT_EQ(queryAll(state), STATUS_SUCCESS);
        setAll(state);
        EXPECT_FALSE(card->hardware().powered());
        EXPECT_EQ(port(0)->DevicePowerState, PowerDeviceD3);
        EXPECT_FALSE(std::filesystem::exists(newFile())) << state;
        setAll(PowerSystemWorking);
        EXPECT_TRUE(card->hardware().powered());
    }
}

TEST_F(PowerTest, AQueryWhileARequestIsInServiceFailsAndTheSystemStaysUp)
{
    openWithHandshake();
    auto pending = read(1, 100); // in service: waits for data
    runFor(10 * Ms);
    ASSERT_FALSE(pending->done);
    // Port 0 grants the query (its queues are held from now on), port 1 refuses it.
    EXPECT_EQ(queryAll(PowerSystemSleeping3), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(port(0)->PowerStalled, 1);
    EXPECT_EQ(port(1)->PowerStalled, 0);
    // The power manager tells both ports asked that the system stays up.
    for (unsigned i = 0; i < 2; ++i)
        EXPECT_EQ(system(card->portDevice(i), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(port(1)->DevicePowerState, PowerDeviceD0);
    EXPECT_TRUE(card->hardware().powered());
    // Nothing is lost, and port 0's queues, held since its query, run again.
    EXPECT_EQ(port(0)->PowerStalled, 0);
    const auto data = pattern(100, 3);
    auto wr = write(0, data);
    ASSERT_TRUE(runUntilDone(wr));
    ASSERT_TRUE(runUntilDone(pending));
    EXPECT_EQ(pending->buffer, data);
    expectBlockCrosses(500, 4);
}

TEST_F(PowerTest, QueuesStayStalledFromTheDeviceQueryUntilTheDeviceIsBackInD0)
{
    openWithHandshake();
    ASSERT_EQ(queryAll(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(port(1)->PowerStalled, 1);
    auto early = read(1, 10); // waits: the queue is stalled
    setAll(PowerSystemSleeping3);
    EXPECT_EQ(port(1)->ReadQueue.StallCount, 1) << "stalled once, by the query";
    runFor(100 * Ms);
    EXPECT_FALSE(early->done);
    setAll(PowerSystemWorking);
    EXPECT_EQ(port(1)->PowerStalled, 0);
    const auto data = pattern(10, 5);
    auto wr = write(0, data);
    ASSERT_TRUE(runUntilDone(early));
    EXPECT_EQ(early->buffer, data);
}

// A critical sleep (no query first) while a read is in service: the set-power request does not
// fail; the read stays in service through the sleep and gets the bytes sent after wake.
TEST_F(PowerTest, ACriticalSleepWithARequestInServiceNeverFailsAndTheRequestGoesOn)
{
    openWithHandshake();
    auto pending = read(1, 64);
    runFor(10 * Ms);
    setAll(PowerSystemSleeping3);
    EXPECT_FALSE(card->hardware().powered());
    EXPECT_EQ(port(1)->DevicePowerState, PowerDeviceD3);
    EXPECT_FALSE(pending->done);
    setAll(PowerSystemWorking);
    const auto data = pattern(64, 6);
    auto wr = write(0, data);
    ASSERT_TRUE(runUntilDone(pending));
    EXPECT_EQ(pending->status, STATUS_SUCCESS);
    EXPECT_EQ(pending->buffer, data);
}

TEST_F(PowerTest, ARequestToTheStateHeldSkipsTheDeviceRequest)
{
    const auto before = kernelLayer->startNextPowerIrpCalls();
    EXPECT_EQ(system(card->portDevice(0), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(port(0)->DevicePowerState, PowerDeviceD0);
    // The port and the child below it, and no device request of the port's own.
    EXPECT_EQ(kernelLayer->startNextPowerIrpCalls() - before, 2u);
}

// Without memory for its context a query is refused; a set-power request, which must not fail,
// is followed with the device's reserve context.
TEST_F(PowerTest, WithoutMemoryAQueryFailsAndASetGoesDownAnyway)
{
    kernelLayer->failNthAllocation(1);
    EXPECT_EQ(system(card->portDevice(0), IRP_MN_QUERY_POWER, PowerSystemSleeping1), STATUS_INSUFFICIENT_RESOURCES);
    kernelLayer->failNthAllocation(1);
    EXPECT_EQ(system(card->portDevice(0), IRP_MN_SET_POWER, PowerSystemWorking), STATUS_SUCCESS);
    EXPECT_EQ(kernelLayer->failedAllocations(), 2u);
    EXPECT_EQ(port(0)->DevicePowerState, PowerDeviceD0);
}

// Found by the soak (an interrupt storm, bug check 0xF2, after a set-power request whose
// context pool refused went down untracked; the soak's own path is the next test). Replay:
//   <build>/tests/campaign/campaign_soak --seed 6 --count 1 --in-process --machine-seconds 3600
// Each of the driver's allocations in the set-power requests of a sleep and wake is refused in
// turn: every device ends in D0 in its records, as its hardware is, and blocks cross again.
// Untracked before, the card's device power-up at wake left it recorded in D3 while it and its
// ports ran again, and the service passed it over while its line stayed up (the same stop); a
// port's left it in D3 with its queues held.
TEST_F(PowerTest, EverySetPowerIsFollowedThroughWhenPoolIsRefused)
{
    openWithHandshake();
    const auto sets = [this] {
        setAll(PowerSystemSleeping3);
        setAll(PowerSystemWorking);
    };
    ASSERT_EQ(queryAll(PowerSystemSleeping3), STATUS_SUCCESS);
    const auto before = kernelLayer->driverAllocations();
    sets();
    const auto perCycle = kernelLayer->driverAllocations() - before;
    ASSERT_GE(perCycle, 6u); // a system and a device context for each of the three devices
    for (std::uint64_t n = 1; n <= perCycle; ++n) {
        SCOPED_TRACE("refused allocation " + std::to_string(n) + " of " + std::to_string(perCycle));
        ASSERT_EQ(queryAll(PowerSystemSleeping3), STATUS_SUCCESS);
        const auto refused = kernelLayer->failedAllocations();
        kernelLayer->failNthDriverAllocation(n);
        sets();
        EXPECT_EQ(kernelLayer->failedAllocations(), refused + 1);
        ASSERT_TRUE(card->hardware().powered());
        ASSERT_EQ(card->card()->DevicePowerState, PowerDeviceD0);
        ASSERT_EQ(card->card()->SystemPowerState, PowerSystemWorking);
        for (unsigned i = 0; i < 2; ++i) {
            ASSERT_EQ(port(i)->DevicePowerState, PowerDeviceD0) << "port " << i;
            ASSERT_EQ(port(i)->PowerStalled, 0) << "port " << i;
        }
        expectBlockCrosses(300, static_cast<unsigned>(20 + n));
    }
}

// The soak's path to the stop (replay above): a port closed since a sleep that took its image,
// then a critical sleep (no query, so the card takes no image) in which the port's device
// power-down got no context. Untracked, the port took no new image; at wake the card wrote the
// old one back, interrupts on, into a port the service does not attend (it looks at open ports
// only), and a transmit source held the line up. Each allocation of such a critical cycle is
// refused in turn: the closed port's interrupts stay off and the open one's come back. Then the
// restore on its own: an image taken while the port was open, applied after its close.
TEST_F(PowerTest, AClosedPortGetsNoInterruptsBackAtWakeWhateverContextIsRefused)
{
    openWithHandshake();
    const auto ier = [this](unsigned i) { return kernel([&] { return uart(i).read8(koru::hw::uart::Ier); }); };
    // An image of port 1 taken while it is open, then the port closed.
    const auto openSleepWakeClose = [this] {
        ASSERT_TRUE(runUntilDone(open(1)));
        sleepAndWake();
        ASSERT_TRUE(runUntilDone(close(1)));
    };
    const auto criticalSleepAndWake = [this] {
        setAll(PowerSystemSleeping3);
        EXPECT_FALSE(card->hardware().powered());
        setAll(PowerSystemWorking);
    };
    ASSERT_TRUE(runUntilDone(close(1)));
    openSleepWakeClose();
    const auto before = kernelLayer->driverAllocations();
    criticalSleepAndWake();
    const auto perCycle = kernelLayer->driverAllocations() - before;
    for (std::uint64_t n = 1; n <= perCycle; ++n) {
        SCOPED_TRACE("refused allocation " + std::to_string(n) + " of " + std::to_string(perCycle));
        openSleepWakeClose();
        kernelLayer->failNthDriverAllocation(n);
        criticalSleepAndWake();
        ASSERT_EQ(card->card()->DevicePowerState, PowerDeviceD0);
        for (unsigned i = 0; i < 2; ++i)
            ASSERT_EQ(port(i)->DevicePowerState, PowerDeviceD0) << "port " << i;
        EXPECT_EQ(ier(1), 0);
        EXPECT_EQ(ier(0), port(0)->IerShadow);
        EXPECT_NE(ier(0), 0);
    }

    ASSERT_TRUE(runUntilDone(open(1)));
    kernel([&] {
        SaveUartRegisters(port(1), UartSaveKeepRunning);
        return 0;
    });
    ASSERT_TRUE(runUntilDone(close(1)));
    kernel([&] {
        RestoreUartRegisters(port(1));
        return 0;
    });
    EXPECT_EQ(ier(1), 0);
    runFor(10 * Ms);
}

TEST_F(PowerTest, EverySleepingStateMapsToD3WhateverTheCapabilitiesSay)
{
    DEVICE_CAPABILITIES caps{};
    for (auto &state : caps.DeviceState)
        state = PowerDeviceD1;
    EXPECT_EQ(DeviceStateForSystem(caps, PowerSystemWorking), PowerDeviceD0);
    EXPECT_EQ(DeviceStateForSystem(caps, PowerSystemUnspecified), PowerDeviceD0);
    for (SYSTEM_POWER_STATE s : {PowerSystemSleeping1, PowerSystemSleeping2, PowerSystemSleeping3, PowerSystemHibernate,
                                 PowerSystemShutdown})
        EXPECT_EQ(DeviceStateForSystem(caps, s), PowerDeviceD3) << s;
}

TEST_F(PowerTest, APowerDownTakesTheCurrentComNumberIntoTheOldFile)
{
    ASSERT_EQ(record(*card, 0), STATUS_SUCCESS);
    writeBytes(oldFile(), imageOf({koru::bid::NewRecord(static_cast<USHORT>(port(0)->CardPciId >> 16), 2,
                                                        port(0)->BoardId, 0, 3)}));
    renamePort(*card, 0, 9);
    ASSERT_EQ(queryAll(PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_FALSE(std::filesystem::exists(newFile()));
    EXPECT_EQ(records(readBytes(oldFile()))[0].comID[0], 9);
    setAll(PowerSystemSleeping3);
    setAll(PowerSystemWorking);
}

TEST_F(PowerTest, TenPowerCyclesLeaveNoPoolBehind)
{
    openWithHandshake();
    sleepAndWake();
    const auto usage = [this] {
        std::size_t bytes = 0;
        for (const auto &u : kernelLayer->poolUsage(driver))
            bytes += u.bytes;
        return bytes;
    };
    const std::size_t before = usage();
    for (int i = 0; i < 10; ++i)
        sleepAndWake();
    EXPECT_EQ(usage(), before);
    expectBlockCrosses(200, 7);
}

// Two cards on one level, one of them powered down (its card device in D3, its ports still
// open): the interrupts of the other are served whichever of the two the walk starts at, and
// the powered-down card's window is never touched.
class SharedLevelPowerTest : public PowerTest
{
protected:
    void powerDownCard(SimulatedCard &c)
    {
        kernel([&] {
            IoInitializeRemoveLock(&c.card()->RemoveLock, 0, 0, 0);
            POWER_STATE d3;
            d3.DeviceState = PowerDeviceD3;
            return PoRequestPowerIrp(c.card()->PhysicalDevice, IRP_MN_SET_POWER, d3, nullptr, nullptr, nullptr);
        });
        machine.runUntil([&] { return kernelLayer->outstandingPowerRequests() == 0; }, 100 * Ms);
        EXPECT_FALSE(c.hardware().powered());
    }
};

TEST_F(SharedLevelPowerTest, TheCardWhereTheWalkStartsIsDown)
{
    auto other = addCard(2, 0xE0010000, Vector, Level);
    openWithHandshake(); // the first card's ports, open while it goes down
    powerDownCard(*card);
    target = other.get();
    for (unsigned i = 0; i < 2; ++i)
        lineSettings(i, 9600);
    cables.push_back(std::make_unique<koru::hw::NullModemCable>(machine.scheduler(), uart(0), uart(1)));
    for (unsigned i = 0; i < 2; ++i)
        ASSERT_TRUE(runUntilDone(open(i)));
    const auto before = card->hardware().counters().unpoweredAccesses;
    expectBlockCrosses(2000, 8);
    EXPECT_EQ(card->hardware().counters().unpoweredAccesses, before);
    for (unsigned i = 0; i < 2; ++i)
        ASSERT_TRUE(runUntilDone(close(i)));
    cables.pop_back();
    target = nullptr;
    other->remove();
}

TEST_F(SharedLevelPowerTest, ACardFurtherOnTheRingIsDown)
{
    auto other = addCard(2, 0xE0010000, Vector, Level);
    target = other.get();
    for (unsigned i = 0; i < 2; ++i)
        ASSERT_TRUE(runUntilDone(open(i)));
    target = nullptr;
    powerDownCard(*other);
    const auto before = other->hardware().counters().unpoweredAccesses;
    openWithHandshake();
    expectBlockCrosses(2000, 9);
    EXPECT_EQ(other->hardware().counters().unpoweredAccesses, before);
    other->remove();
}

} // namespace
} // namespace koru::test
