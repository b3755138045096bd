// The machine description: the built-in default, parsing of slots, cards, cables and
// legacy ports, the errors a bad file gives, and a round trip through the written form.
#include <koru/card_models.h>
#include <koru_store/machine_description.h>
#include <koru_store/machine_stores.h>
#include <koru_store/store_error.h>

#include "temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace koru::store;

namespace {

constexpr const char *TwoCards = R"toml(
legacy_com_ports = [1, 2]

[[slot]]
slot = 1
bus = 5

[slot.card]
model = "pcie-t420"
ports = 4
board_id = 5
interface_modes = ["RS-232", "rs422", 3]
mode_straps = 2
subsystem_id = 0x0060
eeprom = [0x0000, 0x1E5C, 0xFFFF]

[[slot]]
slot = 2
bus = 4
device = 1
function = 2

[[slot]]
slot = 3
[slot.card]
type = 0x0D
device_id = 0x005D
ports = 2

[[cable]]
kind = "null-modem"
ends = [{ slot = 1, port = 0 }, { slot = 3, port = 1 }]

[[cable]]
kind = "loopback"
ends = [{ slot = 1, port = 3 }]

[[cable]]
kind = "rs485-bus"
ends = [{ slot = 1, port = 1 }, { slot = 1, port = 2 }, { slot = 3, port = 0 }]
)toml";

} // namespace

TEST(MachineDescription, FullDescriptionIsRead)
{
    const MachineDescription machine = parseMachineDescription(TwoCards, "two.toml");
    EXPECT_EQ(machine.legacyComPorts, (std::vector<unsigned>{1, 2}));
    ASSERT_EQ(machine.slots.size(), 3u);

    const SlotDescription &first = machine.slots[0];
    EXPECT_EQ(first.bus, 5u);
    ASSERT_TRUE(first.card.has_value());
    EXPECT_EQ(first.card->model, "PCIE-T420");
    EXPECT_EQ(first.card->typeCode, unsigned(koru::CardTypePcieT420));
    EXPECT_EQ(first.card->vendorId, koru::CardVendorId);
    EXPECT_EQ(first.card->deviceId, koru::CardTypePcieT420);
    EXPECT_EQ(first.card->subsystemVendorId, koru::CardVendorId);
    EXPECT_EQ(first.card->subsystemId, 0x0060);
    EXPECT_EQ(first.card->boardId, 5);
    EXPECT_EQ(first.card->modeStraps, 2);
    EXPECT_EQ(first.card->interfaceModes, (std::vector<std::uint8_t>{1, 2, 3, 1}));
    EXPECT_EQ(first.card->eeprom, (std::vector<std::uint16_t>{0x0000, 0x1E5C, 0xFFFF}));

    const SlotDescription &empty = machine.slots[1];
    EXPECT_FALSE(empty.card.has_value());
    EXPECT_EQ(empty.device, 1u);
    EXPECT_EQ(empty.function, 2u);

    const SlotDescription &third = *machine.findSlot(3);
    EXPECT_EQ(third.bus, 3u); // the bus defaults to the slot number
    EXPECT_EQ(third.card->model, "PCIE-T220");
    EXPECT_EQ(third.card->deviceId, 0x005D);
    EXPECT_EQ(third.card->boardId, 0);

    ASSERT_EQ(machine.cables.size(), 3u);
    EXPECT_EQ(machine.cables[0].kind, CableKind::NullModem);
    EXPECT_EQ(machine.cables[1].kind, CableKind::Loopback);
    EXPECT_EQ(machine.cableOf({3, 0})->kind, CableKind::Rs485Bus);
    EXPECT_EQ(machine.cableOf({3, 1}), &machine.cables[0]);
    EXPECT_EQ(machine.cableOf({2, 0}), nullptr);
}

TEST(MachineDescription, DefaultIsAUsableMachine)
{
    const MachineDescription machine = defaultMachineDescription();
    EXPECT_EQ(machine.source, "built-in default");
    // An eight-port and a four-port card, each with its board ID.
    ASSERT_EQ(machine.slots.size(), 2u);
    ASSERT_TRUE(machine.slots[0].card.has_value() && machine.slots[1].card.has_value());
    EXPECT_EQ(machine.slots[0].card->ports, 8u);
    EXPECT_EQ(machine.slots[1].card->ports, 4u);
    EXPECT_NE(machine.slots[0].card->boardId, 0);
    EXPECT_NE(machine.slots[1].card->boardId, machine.slots[0].card->boardId);
    // Neighbouring ports on null modems, one loopback plug, one port with nothing plugged in.
    for (unsigned port = 0; port < 8; ++port)
        EXPECT_EQ(machine.cableOf({1, port})->kind, CableKind::NullModem) << port;
    EXPECT_EQ(machine.cableOf({1, 6})->ends.at(1), (PortRef{1, 7}));
    EXPECT_EQ(machine.cableOf({2, 1})->kind, CableKind::NullModem);
    EXPECT_EQ(machine.cableOf({2, 2})->kind, CableKind::Loopback);
    EXPECT_EQ(machine.cableOf({2, 3})->kind, CableKind::None);
}

TEST(MachineDescription, BadInputNamesFileLineAndProblem)
{
    struct Case {
        const char *text;
        unsigned line;
        const char *problem; // a part of the message
    } cases[] = {
        {"legacy_com_ports = [1,\n  2,, 3]", 2, ""},                       // TOML syntax
        {"[[slot]]\nslot = 1\n[slot.card]\nports = 2\n", 3, "needs a model or a type"},
        {"[[slot]]\nslot = 1\n[slot.card]\nmodel = \"PCIE-T220\"\n", 3, "needs \"ports\""},
        {"[[slot]]\nslot = 1\n[slot.card]\nmodel = \"X-1\"\nports = 2\n", 4, "unknown card model"},
        {"[[slot]]\nslot = 1\n[slot.card]\nmodel = \"PCIE-T220\"\nports = 9\n", 5, "ports is 9"},
        {"[[slot]]\nslot = 1\n[slot.card]\nmodel = \"PCIE-T220\"\nports = 2\nboard_id = 16\n", 6,
         "board_id is 16"},
        {"[[slot]]\nslot = 1\n[slot.card]\nmodel = \"PCIE-T220\"\nports = 2\nbord_id = 1\n", 6,
         "unknown key \"bord_id\""},
        {"[[slot]]\nslot = 1\n[slot.card]\nmodel = \"PCIE-T220\"\nports = 2\n"
         "interface_modes = [1, 2, 3]\n", 6, "names 3 ports"},
        {"[[slot]]\nslot = 1\n[slot.card]\nmodel = \"PCIE-T220\"\nports = 1\n"
         "interface_modes = [\"rs999\"]\n", 6, "not an interface mode"},
        {"[[slot]]\nslot = 1\n[slot.card]\ntype = 0x0D\nmodel = \"PCI-T210\"\nports = 1\n", 4,
         "does not match"},
        {"[[slot]]\nslot = 1\n[[slot]]\nslot = 1\n", 3, "described twice (first at line 1)"},
        {"[[slot]]\nslot = 1\nbus = 2\n[[slot]]\nslot = 2\n", 4, "same PCI location"},
        {"[[slot]]\n", 1, "needs a slot number"},
        {"[[slot]]\nslot = 1\n[slot.card]\ntype = 13\nports = 2\n[[cable]]\nkind = \"null-modem\"\n"
         "ends = [{ slot = 1, port = 0 }]\n", 8, "has 2 ends, not 1"},
        {"[[slot]]\nslot = 1\n[slot.card]\ntype = 13\nports = 2\n[[cable]]\nkind = \"loopback\"\n"
         "ends = [{ slot = 1, port = 2 }]\n", 8, "has 2 ports (0 to 1)"},
        {"[[slot]]\nslot = 1\n[[cable]]\nkind = \"loopback\"\nends = [{ slot = 1, port = 0 }]\n", 5,
         "slot 1 holds no card"},
        {"[[slot]]\nslot = 1\n[slot.card]\ntype = 13\nports = 2\n[[cable]]\nkind = \"loopback\"\n"
         "ends = [{ slot = 1, port = 0 }]\n[[cable]]\nkind = \"loopback\"\n"
         "ends = [{ slot = 1, port = 0 }]\n", 11, "already cabled"},
        {"[[cable]]\nkind = \"coax\"\nends = []\n", 2, "is not one of"},
        {"legacy_com_ports = [1, 1]\n", 1, "listed twice"},
        {"legacy_com_ports = [0]\n", 1, "must be 1 to 256"},
        {"slot = 1\n", 1, "[[slot]] tables"},
        {"extra = true\n", 1, "unknown key \"extra\""},
        // A control character the format does not allow, refused before the TOML library sees
        // it: a vertical tab in a table header stopped the library on a broken assumption.
        // Found by fuzz_machine_description.
        {"\n[\v[slot \"t -= \"one\"%\n", 2, "control character 11"},
        {"legacy_com_ports = [1]\x7f\n", 1, "control character 127"},
        // Table headers whose key does not start on their line broke an assumption of the TOML
        // library (undefined behaviour in an optimised build). Found by fuzz_machine_description.
        {"[\no[]ls]tslo= \"t -= \"one\"\n", 1, "table header without its key"},
        {"legacy_com_ports = [1]\n[[ \nslot]]\n", 2, "table header without its key"},
        // A character beyond ASCII in a bare key reached an unreachable branch of the TOML
        // library. Found by fuzz_machine_description.
        {"# \xc3\xa9 in a comment is fine\nega\xd2\x95Ky = 1\n", 2, "beyond ASCII outside a comment"},
        {"[[slot]]\nslot = 1 # caf\xc3\xa9\n[slot.card]\nmodel = 0\"PCIE\xd3\xab\"\nports = 2\n", 4,
         "beyond ASCII outside a comment"},
        {"[[slot]]\nslot = 1\n[slot.card]\nmodel = \"\xc3\xa9\"\nports = 2\n", 4, "beyond ASCII outside a comment"},
    };
    for (const auto &c : cases) {
        try {
            parseMachineDescription(c.text, "bad.toml");
            ADD_FAILURE() << "accepted:\n" << c.text;
        } catch (const DescriptionError &error) {
            EXPECT_EQ(error.file(), "bad.toml");
            EXPECT_EQ(error.line(), c.line) << error.what();
            EXPECT_NE(error.problem().find(c.problem), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).rfind("bad.toml:" + std::to_string(c.line) + ": ", 0), 0u)
                << error.what();
        }
    }
}

TEST(MachineStores, BootReadsTheFolderDescriptionOrTheDefault)
{
    TempFolder temp;
    {
        MachineStores machine(temp.path());
        EXPECT_EQ(machine.description().source, "built-in default");
    }
    std::ofstream(temp.path() / "machine.toml") << TwoCards;
    MachineStores machine(temp.path());
    EXPECT_EQ(machine.description().slots.size(), 3u);
    EXPECT_THROW(MachineStores(temp.path()), FolderInUseError);
}

TEST(MachineStores, BadDescriptionStopsTheBootAndFreesTheFolder)
{
    TempFolder temp;
    std::ofstream(temp.path() / "machine.toml") << "[[slot]]\nslot = \"one\"\n";
    try {
        MachineStores machine(temp.path());
        FAIL() << "a bad description was accepted";
    } catch (const DescriptionError &error) {
        EXPECT_EQ(error.line(), 2u);
        EXPECT_NE(error.file().find("machine.toml"), std::string::npos);
    }
    std::ofstream(temp.path() / "machine.toml", std::ios::trunc) << "legacy_com_ports = [1]\n";
    EXPECT_NO_THROW(MachineStores machine(temp.path()));
}

namespace {

void expectSameMachine(const MachineDescription &a, const MachineDescription &b)
{
    EXPECT_EQ(a.legacyComPorts, b.legacyComPorts);
    ASSERT_EQ(a.slots.size(), b.slots.size());
    for (std::size_t i = 0; i < a.slots.size(); ++i) {
        const SlotDescription &x = a.slots[i], &y = b.slots[i];
        EXPECT_EQ(x.slot, y.slot);
        EXPECT_EQ(x.bus, y.bus);
        EXPECT_EQ(x.device, y.device);
        EXPECT_EQ(x.function, y.function);
        ASSERT_EQ(x.card.has_value(), y.card.has_value());
        if (!x.card)
            continue;
        EXPECT_EQ(x.card->model, y.card->model);
        EXPECT_EQ(x.card->typeCode, y.card->typeCode);
        EXPECT_EQ(x.card->vendorId, y.card->vendorId);
        EXPECT_EQ(x.card->deviceId, y.card->deviceId);
        EXPECT_EQ(x.card->subsystemVendorId, y.card->subsystemVendorId);
        EXPECT_EQ(x.card->subsystemId, y.card->subsystemId);
        EXPECT_EQ(x.card->ports, y.card->ports);
        EXPECT_EQ(x.card->boardId, y.card->boardId);
        EXPECT_EQ(x.card->interfaceModes, y.card->interfaceModes);
        EXPECT_EQ(x.card->modeStraps, y.card->modeStraps);
        EXPECT_EQ(x.card->eeprom, y.card->eeprom);
    }
    ASSERT_EQ(a.cables.size(), b.cables.size());
    for (std::size_t i = 0; i < a.cables.size(); ++i) {
        EXPECT_EQ(a.cables[i].kind, b.cables[i].kind);
        EXPECT_EQ(a.cables[i].ends, b.cables[i].ends);
    }
}

} // namespace

TEST(MachineDescription, WrittenDescriptionReadsBackTheSame)
{
    const MachineDescription original = parseMachineDescription(TwoCards, "two.toml");
    expectSameMachine(parseMachineDescription(formatMachineDescription(original), "written"), original);
    const MachineDescription builtIn = defaultMachineDescription();
    expectSameMachine(parseMachineDescription(formatMachineDescription(builtIn), "written"), builtIn);
}

TEST(MachineStores, CardMovedBetweenBootsThroughTheSavedDescription)
{
    TempFolder temp;
    MachineDescription machine = defaultMachineDescription();
    {
        MachineStores first(temp.path());
        // The card goes to another slot for the next boot.
        machine.slots[0].slot = 4;
        machine.slots[0].bus = 7;
        for (CableDescription &cable : machine.cables)
            for (PortRef &end : cable.ends)
                if (end.slot == 1)
                    end.slot = 4;
        saveMachineDescription(machine, first.folder().descriptionFile());
    }
    MachineStores second(temp.path());
    ASSERT_EQ(second.description().slots.size(), 2u);
    EXPECT_EQ(second.description().slots[0].slot, 4u);
    EXPECT_EQ(second.description().slots[0].bus, 7u);
    EXPECT_EQ(second.description().cableOf({4, 1})->kind, CableKind::NullModem);
}

TEST(MachineDescription, TheModelTableNamesEachModelOnceWithItsPortCount)
{
    const std::vector<std::string> names = cardModelNames();
    ASSERT_EQ(names.size(), 15u); // PORT-CARD's three codes give one name
    EXPECT_EQ(names.front(), "PCIE-T220");
    EXPECT_EQ(names.back(), "RS232-CARD");
    struct Case {
        const char *name;
        unsigned ports;
    } cases[] = {{"PCIE-T210", 2}, {"PCI-T320", 4}, {"PCIE-T410", 8}, {"PORT-CARD", 0}, {"PCM-T520I", 0},
                 {"RS232-CARD", 2}};
    for (const Case &c : cases) {
        const auto model = findCardModel(c.name);
        ASSERT_TRUE(model) << c.name;
        EXPECT_EQ(model->ports, c.ports) << c.name;
    }
    EXPECT_EQ(cardModelOfType(koru::CardTypePortCard3)->name, "PORT-CARD");
    EXPECT_FALSE(findCardModel("RS232"));
    EXPECT_FALSE(cardModelOfType(0x10));
}

TEST(MachineDescription, ACardTakesItsModelsCodesAndSubsystem)
{
    struct Case {
        const char *card; // the card table's lines besides "ports"
        std::uint32_t type;
        std::uint16_t deviceId;
        std::uint16_t subsystemId;
        const char *model;
    } cases[] = {
        {"model = \"RS232-CARD\"", 0x60, 0x0060, 0x0060, "RS232-CARD"},
        {"model = \"rs232-card\"\nsubsystem_id = 0", 0x60, 0x0060, 0, "RS232-CARD"},
        {"type = 0x60", 0x60, 0x0060, 0x0060, "RS232-CARD"},
        {"model = \"PCIE-T220\"", 0x0D, 0x000D, 0, "PCIE-T220"},
        {"model = \"PORT-CARD\"\ntype = 0x15", 0x15, 0x0015, 0, "PORT-CARD"},
        {"type = 0x99", 0x99, 0x0099, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.card);
        const std::string text = std::string("[[slot]]\nslot = 1\n[slot.card]\nports = 2\n") + c.card + "\n";
        const MachineDescription machine = parseMachineDescription(text, "card.toml");
        const CardDescription &card = *machine.slots.at(0).card;
        EXPECT_EQ(card.typeCode, c.type);
        EXPECT_EQ(card.deviceId, c.deviceId);
        EXPECT_EQ(card.subsystemId, c.subsystemId);
        EXPECT_EQ(card.model, c.model);
        // What is written reads back the same, a subsystem other than the model's included.
        expectSameMachine(parseMachineDescription(formatMachineDescription(machine), "written"), machine);
    }
    EXPECT_THROW(parseMachineDescription("[[slot]]\nslot = 1\n[slot.card]\nmodel = \"RS232-CARD\"\ntype = 0x14\nports = 2\n",
                                         "card.toml"),
                 DescriptionError);
}
