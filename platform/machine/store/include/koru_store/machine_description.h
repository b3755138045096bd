// The machine description: which cards sit in which PCI slots, how their ports are cabled,
// and which legacy COM ports the machine itself already has. Read from a small TOML file
// (see docs/machine-store.md for the format); a built-in default serves when there is none.
//
// This is the parsed data only; the card model and the Plug and Play manager use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace koru::store {

constexpr unsigned MaxPortsPerCard = 8;

// A card model a description can name: its type code (the PCI device ID unless the description
// says otherwise), the subsystem ID a card of it has unless the description says otherwise, and
// its port count (the installation file's "NumPorts"; 0 where the card's subsystem decides).
struct CardModel {
    std::string name;
    std::uint32_t typeCode = 0;
    std::uint16_t subsystemId = 0;
    unsigned ports = 0;
};

// The model of that name (letter case aside), or of that type code: the first row of the shared
// card tables that names it.
std::optional<CardModel> findCardModel(std::string_view name);
std::optional<CardModel> cardModelOfType(std::uint32_t typeCode);
// Every model's name once, in table order.
std::vector<std::string> cardModelNames();

struct CardDescription {
    std::string model;           // model name from the card table ("PCIE-T220"), may be empty
    std::uint32_t typeCode = 0;  // card type code
    std::uint16_t vendorId = 0;  // PCI vendor ID (default: the card maker's)
    std::uint16_t deviceId = 0;  // PCI device ID (default: the type code)
    std::uint16_t subsystemVendorId = 0;
    std::uint16_t subsystemId = 0;
    unsigned ports = 0;          // 1 to 8 UART channels
    std::uint8_t boardId = 0;    // 0 to 15; 0 = none set
    std::vector<std::uint8_t> interfaceModes; // per port, 0 to 3 (1 RS-232, 2 RS-422, 3 RS-485)
    std::uint8_t modeStraps = 0; // 0 to 3: the straps read in configuration dword 0xD8
    std::vector<std::uint16_t> eeprom; // configuration EEPROM words from word 0 (missing: blank)
};

struct SlotDescription {
    unsigned slot = 0;      // slot number as the machine labels it
    unsigned bus = 0;       // PCI location of the slot's function
    unsigned device = 0;
    unsigned function = 0;
    std::optional<CardDescription> card; // an empty slot has none
    unsigned line = 0;      // where the slot was described (0 for the default)
};

enum class CableKind { None, NullModem, Loopback, Rs485Bus };

struct PortRef {
    unsigned slot = 0;
    unsigned port = 0; // 0-based port index on the card
    bool operator==(const PortRef &other) const { return slot == other.slot && port == other.port; }
};

struct CableDescription {
    CableKind kind = CableKind::None;
    std::vector<PortRef> ends; // loopback: 1, null modem: 2, RS-485 bus: 2 or more, none: 1
};

struct MachineDescription {
    std::vector<SlotDescription> slots;
    std::vector<CableDescription> cables;
    std::vector<unsigned> legacyComPorts; // COM numbers the machine's own ports hold
    std::string source;                   // file name, or "built-in default"

    const SlotDescription *findSlot(unsigned slot) const;
    // The cable a port is on, if any.
    const CableDescription *cableOf(PortRef port) const;
};

// A description that cannot be used: the file, the line (0 when not known) and what is wrong.
class DescriptionError : public std::runtime_error
{
public:
    DescriptionError(std::string file, unsigned line, std::string problem);
    const std::string &file() const { return file_; }
    unsigned line() const { return line_; }
    const std::string &problem() const { return problem_; }

private:
    std::string file_;
    unsigned line_;
    std::string problem_;
};

MachineDescription parseMachineDescription(std::string_view text, std::string_view sourceName);
MachineDescription loadMachineDescription(const std::filesystem::path &file);
MachineDescription defaultMachineDescription();

// The description as a file's text that parses back to the same description: a host that
// moves, adds or removes cards between boots edits the data and writes machine.toml anew.
std::string formatMachineDescription(const MachineDescription &machine);
void saveMachineDescription(const MachineDescription &machine, const std::filesystem::path &file);

// The text of the built-in default, a worked example of the format.
std::string_view defaultMachineDescriptionText();

} // namespace koru::store
