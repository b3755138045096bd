// The RS232-CARD on a whole machine with the real driver: installed and started through Plug and
// Play with the port count and IDs of its model, its ports carrying bytes, and every port
// reported as RS-232 (the published run mode as a Windows program reads it, the UART without
// automatic direction control) whatever its port-mode register and its mode controller answer,
// while the PCIE-T220 beside it reports the modes it really has.
#include "scenarios.h"

#include <board_id_record.h>

#include <koru/card_models.h>
#include <koru_hw/uart_registers.h>
#include <koru_win32/process.h>

#include <windows.h>

#include <fstream>
#include <iterator>
#include <sstream>

using namespace koru;
using namespace koru::e2e;

namespace {

constexpr unsigned Rs232Slot = 1;
constexpr unsigned NeighbourSlot = 2;

// The RS232-CARD and a PCIE-T220, two ports each, both with the given port modes and mode
// straps; port 0 of one is joined to port 0 of the other. The RS232-CARD's subsystem ID is its
// model's.
std::string TwoCards(const char *modes, unsigned straps)
{
    std::ostringstream text;
    text << "legacy_com_ports = [1, 2]\n";
    const char *models[] = {"RS232-CARD", "PCIE-T220"};
    for (unsigned i = 0; i < 2; ++i)
        text << "[[slot]]\nslot = " << i + 1 << "\n[slot.card]\nmodel = \"" << models[i] << "\"\nports = 2\nboard_id = " << 4 + i
             << "\ninterface_modes = " << modes << "\nmode_straps = " << straps << "\n";
    text << "[[cable]]\nkind = \"null-modem\"\nends = [{ slot = 1, port = 0 }, { slot = 2, port = 0 }]\n";
    return text.str();
}

// The machine with its user-mode side, so that the test's own process can call the registry.
E2eOptions WithUserSide()
{
    E2eOptions options;
    options.userSystem = true;
    return options;
}

class Rs232Card : public ::testing::Test
{
protected:
    // The port's published run mode, read as a Windows program reads it: the port's hardware key
    // through the registry API, in a process of the machine. ~0 when it cannot be read.
    static DWORD runMode(E2eMachine &machine, unsigned slot, unsigned index)
    {
        win32::Process process("modes.exe");
        win32::ThreadBinding binding(process);
        const auto port = machine.port(slot, index);
        if (!port)
            return ~0u;
        const std::string path = "SYSTEM\\CurrentControlSet\\Enum\\" + port->instanceId + "\\Device Parameters";
        const std::u16string wide(path.begin(), path.end());
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return ~0u;
        DWORD type = 0, value = ~0u, bytes = sizeof value;
        const LSTATUS status =
            RegQueryValueExW(key, u"runMode", nullptr, &type, reinterpret_cast<BYTE *>(&value), &bytes);
        RegCloseKey(key);
        return status == ERROR_SUCCESS && type == REG_DWORD ? value : ~0u;
    }

    // Whether the port's UART drives its line with automatic RS-485 direction control.
    static bool directionControl(E2eMachine &machine, unsigned slot, unsigned index)
    {
        koru::machine::ProcessorGuard guard(machine.host().machine().lock());
        return (machine.host().slots().card(slot)->port(index).read8(hw::uart::Mode) & hw::uart::ModeRs485Direction) != 0;
    }

    // Opening a port programs its UART with the interface the driver decided on.
    static void openAndClose(E2eMachine &machine, unsigned slot, unsigned index)
    {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto file = machine.open(machine.port(slot, index)->name, &status);
        EXPECT_EQ(status, STATUS_SUCCESS);
        machine.close(file);
    }

    // Both cards' port-mode registers rewritten behind the driver, and every port's relations
    // asked for again, which makes the driver read the interface modes anew.
    static void changeModesAndQuery(E2eMachine &machine, std::uint32_t modes)
    {
        {
            koru::machine::ProcessorGuard guard(machine.host().machine().lock());
            for (unsigned slot : {Rs232Slot, NeighbourSlot})
                machine.host().slots().card(slot)->writeConfig(hw::Card::OffsetPortModes, &modes, sizeof modes);
        }
        for (const auto &port : machine.comPorts())
            EXPECT_EQ(machine.host().pnp().queryTargetDevice(*port.node), STATUS_SUCCESS) << port.instanceId;
    }
};

TEST_F(Rs232Card, BootsWithItsModelsPortsAndIdsAndItsPortsCarryBytes)
{
    E2eMachine machine(TwoCards("[\"rs232\", \"rs232\"]", 0), WithUserSide());
    ASSERT_TRUE(machine.boot());
    const auto ports = machine.comPorts();
    ASSERT_EQ(ports.size(), 4u);

    // The card: the model's IDs on the bus, two ports in its hardware key.
    auto &pnp = machine.host().pnp();
    auto *card = pnp.findByPdo(machine.host().slots().pdo(Rs232Slot));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->instanceId.rfind("PCI\\VEN_1E5C&DEV_0060&SUBSYS_00601E5C", 0), 0u) << card->instanceId;
    auto &registry = machine.host().stores().registry();
    const auto cardKey =
        registry.openPath("\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + card->instanceId + "\\Device Parameters");
    ASSERT_TRUE(cardKey.ok());
    EXPECT_EQ(registry.dword(cardKey.value, "NumPorts").value, 2u);

    // Its two ports: started, with the card's device and subsystem in their hardware IDs.
    for (unsigned index = 0; index < 2; ++index) {
        const auto port = machine.port(Rs232Slot, index);
        ASSERT_TRUE(port);
        EXPECT_TRUE(port->node->started());
        EXPECT_EQ(port->node->hardwareIds.at(0), "VEX\\SERQELVEX_00601E5C_00601E5C");
    }
    EXPECT_FALSE(machine.port(Rs232Slot, 2));

    // Bytes both ways between it and its neighbour.
    auto a = machine.open(machine.port(Rs232Slot, 0)->name);
    auto b = machine.open(machine.port(NeighbourSlot, 0)->name);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(transfer(machine, a, b, pattern(300, 3)), pattern(300, 3));
    EXPECT_EQ(transfer(machine, b, a, pattern(300, 4)), pattern(300, 4));
    machine.close(a);
    machine.close(b);

    // Its board-ID record: keyed by its device ID, two ports, their COM numbers.
    std::ifstream in(machine.host().stores().folder().windowsDirectory() / "QelSerBIDNew.dat", std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool found = false;
    for (std::size_t i = 0; i < bid::RecordCount(image.size()); ++i) {
        bid::BoardIdRecord r{};
        bid::LoadRecord(image.data() + i * bid::RecordBytes, &r);
        if (r.boardID != 4)
            continue;
        found = true;
        EXPECT_EQ(r.cardDID, CardTypeRs232Card);
        EXPECT_EQ(r.childNum, 2);
        for (unsigned k = 0; k < 2; ++k)
            EXPECT_EQ("COM" + std::to_string(r.comID[k]), machine.port(Rs232Slot, k)->name);
    }
    EXPECT_TRUE(found);
}

TEST_F(Rs232Card, ReportsRs232WhateverItsModeRegisterSaysAtStart)
{
    struct Case {
        const char *modes; // both cards' port modes (their configuration EEPROMs)
        unsigned straps;   // both cards' mode straps: 1 to 3 preset every port at start
        DWORD neighbour[2];
    };
    const Case cases[] = {
        {"[\"rs485\", \"rs422\"]", 0, {3, 2}},
        {"[\"none\", \"rs485\"]", 0, {0, 3}},
        {"[\"rs232\", \"rs232\"]", 2, {3, 3}}, // all RS-485
        {"[\"rs232\", \"rs485\"]", 3, {2, 2}}, // all RS-422
        {"[\"rs485\", \"none\"]", 1, {1, 1}},  // all RS-232
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.modes) + " straps " + std::to_string(c.straps));
        E2eMachine machine(TwoCards(c.modes, c.straps), WithUserSide());
        ASSERT_TRUE(machine.boot());
        for (unsigned index = 0; index < 2; ++index) {
            SCOPED_TRACE("port " + std::to_string(index));
            EXPECT_EQ(runMode(machine, Rs232Slot, index), 1u);
            EXPECT_EQ(runMode(machine, NeighbourSlot, index), c.neighbour[index]);
            // Automatic direction control only where the driver decided on RS-485.
            openAndClose(machine, Rs232Slot, index);
            openAndClose(machine, NeighbourSlot, index);
            EXPECT_FALSE(directionControl(machine, Rs232Slot, index));
            EXPECT_EQ(directionControl(machine, NeighbourSlot, index), c.neighbour[index] == 3);
        }
    }
}

TEST_F(Rs232Card, ReportsRs232WhateverItsControllerAnswersLater)
{
    E2eMachine machine(TwoCards("[\"rs232\", \"rs232\"]", 0), WithUserSide());
    ASSERT_TRUE(machine.boot());
    struct Case {
        std::uint32_t modes; // both cards' port-mode registers
        std::uint8_t wrong;  // every answer of both controllers flipped by this mask
        DWORD neighbour;     // what the PCIE-T220's ports then report
    };
    const Case cases[] = {
        {0xBBBBBBBB, 0, 2},    // RS-422
        {0x00000000, 0, 0},    // none
        {0xBBBBBBBB, 0xAA, 3}, // RS-422 answered as RS-485
        {0xBBBBBBBB, 0xFF, 0}, // RS-422 answered as no interface
        {0xFFFFFFFF, 0, 3},    // RS-485, answered rightly again
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.modes << " answers flipped by " << unsigned(c.wrong));
        for (unsigned slot : {Rs232Slot, NeighbourSlot})
            machine.host().slots().card(slot)->boardIdController().answerWronglyEvery(c.wrong ? 1 : 0, c.wrong);
        changeModesAndQuery(machine, c.modes);
        for (unsigned index = 0; index < 2; ++index) {
            EXPECT_EQ(runMode(machine, Rs232Slot, index), 1u) << "port " << index;
            EXPECT_EQ(runMode(machine, NeighbourSlot, index), c.neighbour) << "port " << index;
        }
    }
    // The ports work on with what the driver decided: with every register saying RS-485, direction
    // control on the PCIE-T220 only.
    for (unsigned index = 0; index < 2; ++index) {
        openAndClose(machine, Rs232Slot, index);
        openAndClose(machine, NeighbourSlot, index);
        EXPECT_FALSE(directionControl(machine, Rs232Slot, index));
        EXPECT_TRUE(directionControl(machine, NeighbourSlot, index));
    }
    auto a = machine.open(machine.port(Rs232Slot, 0)->name);
    auto b = machine.open(machine.port(NeighbourSlot, 0)->name);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(transfer(machine, a, b, pattern(100, 7)), pattern(100, 7));
    machine.close(a);
    machine.close(b);
}

} // namespace
