// Booting a machine with the package: every port of every card started, named from the COM
// database above the machine's own ports, openable by its DOS name, with its "SERIALCOMM"
// entry, its COM port interface, its WMI name block and the coinstaller's friendly name; each port
// answering for its handles' notifications; the child identities; the subsystem table; a card
// without an interrupt.
#include "scenarios.h"

#include <koru_pnp/node_status.h>
#include <koru_store/text.h>

#include <cstring>

using namespace koru;
using namespace koru::e2e;

namespace {

// GUID_DEVINTERFACE_COMPORT
const store::Guid ComPortInterface = *store::Guid::parse("{86E0D1E0-8089-11D0-9CE4-08003E301F73}");

TEST(Boot, EveryPortStartsWithItsComNameAboveTheLegacyPorts)
{
    E2eMachine machine(ThreeCards);
    ASSERT_TRUE(machine.boot());
    const auto ports = machine.comPorts();
    ASSERT_EQ(ports.size(), 14u);
    for (unsigned i = 0; i < ports.size(); ++i) {
        const auto &port = ports[i];
        SCOPED_TRACE(port.instanceId);
        EXPECT_EQ(port.name, "COM" + std::to_string(3 + i));
        EXPECT_TRUE(port.node->started());
        EXPECT_EQ(port.node->status() & (pnp::DnStarted | pnp::DnHasProblem), pnp::DnStarted);
        // The coinstaller named the port with its UI number, and the name was kept.
        EXPECT_EQ(port.friendlyName, "Merolin's Communications Port (COM" + std::to_string(port.index) + ")");
        // Openable by its DOS name; its device map entry and its interface are there.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto file = machine.open(port.name, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        machine.close(file);
        const auto entry = machine.serialCommEntryOf(port.name);
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->rfind("\\Device\\SERQELVEX_", 0), 0u) << *entry;
        bool enabled = false;
        for (const auto &interface : machine.host().stores().names().interfacesOf(port.instanceId))
            enabled = enabled || (interface.classGuid == ComPortInterface && interface.enabled);
        EXPECT_TRUE(enabled);
        // The port's WMI name block names it.
        std::vector<UCHAR> wnode(512);
        ULONG_PTR used = 0;
        const GUID nameBlock = SERIAL_PORT_WMI_NAME_GUID;
        ASSERT_EQ(kernel::sendWmiRequest(port.node->pdo->AttachedDevice, IRP_MN_QUERY_ALL_DATA, &nameBlock, wnode.data(),
                                         static_cast<ULONG>(wnode.size()), &used),
                  STATUS_SUCCESS);
        const auto *all = reinterpret_cast<const WNODE_ALL_DATA *>(wnode.data());
        ASSERT_LT(all->DataBlockOffset + 2u, wnode.size());
        USHORT bytes = 0;
        std::memcpy(&bytes, wnode.data() + all->DataBlockOffset, sizeof bytes);
        ASSERT_LE(all->DataBlockOffset + 2u + bytes, wnode.size());
        std::u16string name(bytes / 2, u'\0');
        std::memcpy(name.data(), wnode.data() + all->DataBlockOffset + 2, bytes);
        EXPECT_EQ(store::utf16ToUtf8(name), port.name);
    }
    EXPECT_EQ(machine.host().slots().irqOf(1), machine.host().slots().irqOf(5));
    for (unsigned n = 3; n <= 16; ++n)
        EXPECT_TRUE(machine.host().installer().comDatabase().claimed(n)) << n;
    EXPECT_FALSE(machine.host().installer().comDatabase().claimed(17));
}

// What the manager asks when a program registers for a handle's notifications: each port
// answers with its own device (referenced, in a list the manager frees); the machine's removal
// then finds no reference or pool left behind.
TEST(Boot, EachPortAnswersThatItsHandlesAreAboutItsOwnDevice)
{
    E2eMachine machine(ThreeCards);
    ASSERT_TRUE(machine.boot());
    std::string log;
    machine.host().pnp().setLog([&log](const std::string &line) { log += line + "\n"; });
    for (const auto &port : machine.comPorts()) {
        SCOPED_TRACE(port.instanceId);
        EXPECT_EQ(machine.host().pnp().queryTargetDevice(*port.node), STATUS_SUCCESS);
        EXPECT_NE(log.find("target device " + port.instanceId + ": 0x0"), std::string::npos) << log;
    }
    machine.host().pnp().setLog(nullptr);
}

TEST(Boot, ChildrenCarryTheirCardsIdentityAndLocation)
{
    E2eMachine machine(R"toml(
legacy_com_ports = [1]
[[slot]]
slot = 3
[slot.card]
model = "PORT-CARD"
type = 0x14
ports = 2
subsystem_id = 0x005D
[[slot]]
slot = 4
[slot.card]
model = "PORT-CARD"
type = 0x14
ports = 1
subsystem_id = 0x1234
)toml");
    ASSERT_TRUE(machine.boot());
    const auto ports = machine.comPorts();
    // A listed subsystem gives two ports and the longer hardware ID; an unlisted one one port.
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].node->hardwareIds.at(0), "VEX\\SERQELVEX_00141E5C_005D1E5C");
    EXPECT_EQ(ports[2].node->hardwareIds.at(0), "VEX\\SERQELVEX_00141E5C");
    // Port 1 of the card at bus 3, device 0, function 0.
    EXPECT_EQ(ports[1].instanceId, "VEX\\SERQELVEX_00141E5C_005D1E5C\\00196608:0001");
    EXPECT_EQ(ports[1].node->location, "VEX:00196608:0001");
    EXPECT_EQ(ports[1].node->description, "SERQELVEX");
    EXPECT_EQ(ports[1].name, "COM3");
}

TEST(Boot, ACardWithoutAnInterruptFailsToStartWithTheConfigurationError)
{
    E2eMachine machine(ThreeCards);
    machine.host().slots().withholdInterrupt(2);
    machine.boot();
    machine.runUntilIdle();
    auto *card = machine.host().pnp().findByPdo(machine.host().slots().pdo(2));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->problem, pnp::ProblemFailedStart);
    EXPECT_EQ(card->startStatus, STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_TRUE(card->children.empty());
    // The other cards are not affected.
    EXPECT_EQ(machine.comPorts().size(), 10u);
}

} // namespace
