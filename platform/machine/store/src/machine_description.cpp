// The machine description's TOML form: parsing (with the file and line of each problem),
// the built-in default machine, and writing a description back out in the same form.
#include <koru_store/machine_description.h>

#include <koru/card_models.h>
#include <koru_store/text.h>

#include <stdexcept>

// The TOML library states assumptions about its input with an assertion that an optimised
// build turns into an assumption the compiler may rely on. Some texts break one (a table header
// whose key does not start on its line: "[" and a line feed), which would be undefined
// behaviour in a release build and an abort in a debug one. Here every such check is kept, in
// every build, and a broken one refuses the text instead.
namespace koru::store::detail {
struct TomlAssumptionBroken : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] inline void tomlAssumptionBroken(const char *expression)
{
    throw TomlAssumptionBroken(expression);
}
} // namespace koru::store::detail
#pragma push_macro("NDEBUG")
#undef NDEBUG
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::koru::store::detail::tomlAssumptionBroken(#expr))
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

namespace koru::store {

namespace {

constexpr std::string_view DefaultText = R"toml(# The built-in machine: an eight-port and a four-port card. Neighbouring ports are joined by
# null-modem cables; the four-port card's third port has a loopback plug and its last port has
# nothing plugged in. COM1 is the machine's own port, so the cards' ports are COM2 and up.
legacy_com_ports = [1]

[[slot]]
slot = 1

[slot.card]
model = "PCI-T420"
ports = 8
board_id = 1

[[slot]]
slot = 2

[slot.card]
model = "PCIE-T320"
ports = 4
board_id = 2

[[cable]]
kind = "null-modem"
ends = [{ slot = 1, port = 0 }, { slot = 1, port = 1 }]

[[cable]]
kind = "null-modem"
ends = [{ slot = 1, port = 2 }, { slot = 1, port = 3 }]

[[cable]]
kind = "null-modem"
ends = [{ slot = 1, port = 4 }, { slot = 1, port = 5 }]

[[cable]]
kind = "null-modem"
ends = [{ slot = 1, port = 6 }, { slot = 1, port = 7 }]

[[cable]]
kind = "null-modem"
ends = [{ slot = 2, port = 0 }, { slot = 2, port = 1 }]

[[cable]]
kind = "loopback"
ends = [{ slot = 2, port = 2 }]

[[cable]]
kind = "none"
ends = [{ slot = 2, port = 3 }]
)toml";

// Reads one parsed document into the data model, with the file and line of each problem.
class Reader
{
public:
    explicit Reader(std::string source) : source_(std::move(source)) {}

    [[noreturn]] void fail(const toml::node &node, const std::string &problem) const
    {
        throw DescriptionError(source_, static_cast<unsigned>(node.source().begin.line), problem);
    }
    [[noreturn]] void fail(unsigned line, const std::string &problem) const
    {
        throw DescriptionError(source_, line, problem);
    }

    void allowOnly(const toml::table &table, std::initializer_list<std::string_view> keys,
                   const std::string &where) const
    {
        for (auto &&[key, value] : table) {
            if (std::find(keys.begin(), keys.end(), key.str()) == keys.end())
                fail(value, "unknown key \"" + std::string(key.str()) + "\" in " + where);
        }
    }

    std::int64_t integer(const toml::node &node, const std::string &what, std::int64_t low,
                         std::int64_t high) const
    {
        const auto *value = node.as_integer();
        if (!value)
            fail(node, what + " must be an integer");
        const std::int64_t v = value->get();
        if (v < low || v > high)
            fail(node, what + " is " + std::to_string(v) + ", must be " + std::to_string(low) +
                           " to " + std::to_string(high));
        return v;
    }

    std::optional<std::int64_t> optionalInteger(const toml::table &table, std::string_view key,
                                                const std::string &what, std::int64_t low,
                                                std::int64_t high) const
    {
        const toml::node *node = table.get(key);
        if (!node)
            return std::nullopt;
        return integer(*node, what, low, high);
    }

    std::string string(const toml::node &node, const std::string &what) const
    {
        const auto *value = node.as_string();
        if (!value)
            fail(node, what + " must be a string");
        return value->get();
    }

    const toml::array &array(const toml::node &node, const std::string &what) const
    {
        const auto *value = node.as_array();
        if (!value)
            fail(node, what + " must be an array");
        return *value;
    }

    std::uint8_t interfaceMode(const toml::node &node, const std::string &what) const
    {
        if (node.is_integer())
            return static_cast<std::uint8_t>(integer(node, what, 0, 3));
        std::string name;
        for (char c : foldCase(string(node, what))) {
            if (c != '-' && c != '_' && c != ' ')
                name.push_back(c);
        }
        if (name == "NONE")
            return 0;
        if (name == "RS232")
            return 1;
        if (name == "RS422" || name == "RS422M")
            return 2;
        if (name == "RS485" || name == "RS422S")
            return 3;
        fail(node, what + " \"" + string(node, what) +
                       "\" is not an interface mode (rs232, rs422, rs485, none or 0 to 3)");
    }

    CardDescription card(const toml::node &node, const std::string &where) const
    {
        const auto *table = node.as_table();
        if (!table)
            fail(node, where + " must be a table");
        allowOnly(*table,
                  {"model", "type", "vendor_id", "device_id", "subsystem_vendor", "subsystem_id",
                   "ports", "board_id", "interface_modes", "mode_straps", "eeprom"},
                  where);
        CardDescription card;
        const toml::node *model = table->get("model");
        const auto type = optionalInteger(*table, "type", where + ": type", 0, 0xFFFF);
        std::optional<CardModel> known;
        if (model) {
            card.model = string(*model, where + ": model");
            known = findCardModel(card.model);
            if (!known)
                fail(*model, where + ": unknown card model \"" + card.model + "\"");
            card.model = known->name;
            card.typeCode = known->typeCode;
            if (type) {
                // A model with several codes (PORT-CARD) takes the one given, if it is the model's.
                const auto named = cardModelOfType(static_cast<std::uint32_t>(*type));
                if (!named || named->name != card.model)
                    fail(*table->get("type"), where + ": type does not match model " + card.model);
                card.typeCode = static_cast<std::uint32_t>(*type);
            }
        } else if (type) {
            card.typeCode = static_cast<std::uint32_t>(*type);
            known = cardModelOfType(card.typeCode);
            if (known)
                card.model = known->name;
        } else {
            fail(node, where + ": needs a model or a type");
        }
        card.vendorId = static_cast<std::uint16_t>(
            optionalInteger(*table, "vendor_id", where + ": vendor_id", 0, 0xFFFF).value_or(CardVendorId));
        card.deviceId = static_cast<std::uint16_t>(
            optionalInteger(*table, "device_id", where + ": device_id", 0, 0xFFFF).value_or(card.typeCode));
        card.subsystemVendorId = static_cast<std::uint16_t>(
            optionalInteger(*table, "subsystem_vendor", where + ": subsystem_vendor", 0, 0xFFFF)
                .value_or(CardVendorId));
        card.subsystemId = static_cast<std::uint16_t>(
            optionalInteger(*table, "subsystem_id", where + ": subsystem_id", 0, 0xFFFF)
                .value_or(known ? known->subsystemId : 0));
        const toml::node *ports = table->get("ports");
        if (!ports)
            fail(node, where + ": needs \"ports\" (1 to " + std::to_string(MaxPortsPerCard) + ")");
        card.ports = static_cast<unsigned>(integer(*ports, where + ": ports", 1, MaxPortsPerCard));
        card.boardId = static_cast<std::uint8_t>(
            optionalInteger(*table, "board_id", where + ": board_id", 0, 15).value_or(0));
        card.modeStraps = static_cast<std::uint8_t>(
            optionalInteger(*table, "mode_straps", where + ": mode_straps", 0, 3).value_or(0));
        card.interfaceModes.assign(card.ports, 1);
        if (const toml::node *modes = table->get("interface_modes")) {
            const toml::array &list = array(*modes, where + ": interface_modes");
            if (list.size() > card.ports)
                fail(*modes, where + ": interface_modes names " + std::to_string(list.size()) +
                                 " ports, the card has " + std::to_string(card.ports));
            for (std::size_t i = 0; i < list.size(); ++i)
                card.interfaceModes[i] =
                    interfaceMode(list[i], where + ": interface mode of port " + std::to_string(i));
        }
        if (const toml::node *eeprom = table->get("eeprom")) {
            const toml::array &list = array(*eeprom, where + ": eeprom");
            if (list.size() > 64)
                fail(*eeprom, where + ": eeprom has " + std::to_string(list.size()) +
                                  " words, at most 64 fit");
            for (std::size_t i = 0; i < list.size(); ++i)
                card.eeprom.push_back(static_cast<std::uint16_t>(
                    integer(list[i], where + ": eeprom word " + std::to_string(i), 0, 0xFFFF)));
        }
        return card;
    }

    SlotDescription slot(const toml::table &table, std::size_t index) const
    {
        const std::string where = "slot entry " + std::to_string(index + 1);
        allowOnly(table, {"slot", "bus", "device", "function", "card"}, where);
        SlotDescription slot;
        slot.line = static_cast<unsigned>(table.source().begin.line);
        const toml::node *number = table.get("slot");
        if (!number)
            fail(slot.line, where + ": needs a slot number (\"slot = n\")");
        slot.slot = static_cast<unsigned>(integer(*number, where + ": slot", 1, 255));
        const std::string name = "slot " + std::to_string(slot.slot);
        slot.bus = static_cast<unsigned>(
            optionalInteger(table, "bus", name + ": bus", 0, 255).value_or(slot.slot));
        slot.device = static_cast<unsigned>(
            optionalInteger(table, "device", name + ": device", 0, 31).value_or(0));
        slot.function = static_cast<unsigned>(
            optionalInteger(table, "function", name + ": function", 0, 7).value_or(0));
        if (const toml::node *card = table.get("card"))
            slot.card = this->card(*card, "card in " + name);
        return slot;
    }

    PortRef portRef(const toml::node &node, const MachineDescription &machine,
                    const std::string &where) const
    {
        const auto *table = node.as_table();
        if (!table)
            fail(node, where + " must be a table like { slot = 1, port = 0 }");
        allowOnly(*table, {"slot", "port"}, where);
        const toml::node *slotNode = table->get("slot");
        const toml::node *portNode = table->get("port");
        if (!slotNode || !portNode)
            fail(node, where + " needs both slot and port");
        PortRef ref;
        ref.slot = static_cast<unsigned>(integer(*slotNode, where + ": slot", 1, 255));
        ref.port = static_cast<unsigned>(integer(*portNode, where + ": port", 0, MaxPortsPerCard - 1));
        const SlotDescription *slot = machine.findSlot(ref.slot);
        if (!slot || !slot->card)
            fail(node, where + ": slot " + std::to_string(ref.slot) + " holds no card");
        if (ref.port >= slot->card->ports)
            fail(node, where + ": the card in slot " + std::to_string(ref.slot) + " has " +
                           std::to_string(slot->card->ports) + " ports (0 to " +
                           std::to_string(slot->card->ports - 1) + ")");
        return ref;
    }

    CableDescription cable(const toml::table &table, std::size_t index,
                           const MachineDescription &machine) const
    {
        const std::string where = "cable " + std::to_string(index + 1);
        allowOnly(table, {"kind", "ends"}, where);
        const toml::node *kindNode = table.get("kind");
        const toml::node *endsNode = table.get("ends");
        const unsigned line = static_cast<unsigned>(table.source().begin.line);
        if (!kindNode || !endsNode)
            fail(line, where + " needs \"kind\" and \"ends\"");
        CableDescription cable;
        const std::string kind = string(*kindNode, where + ": kind");
        std::size_t least = 1, most = 1;
        if (kind == "null-modem") {
            cable.kind = CableKind::NullModem;
            least = most = 2;
        } else if (kind == "loopback") {
            cable.kind = CableKind::Loopback;
        } else if (kind == "none") {
            cable.kind = CableKind::None;
        } else if (kind == "rs485-bus") {
            cable.kind = CableKind::Rs485Bus;
            least = 2;
            most = 64;
        } else {
            fail(*kindNode, where + ": kind \"" + kind +
                                "\" is not one of null-modem, loopback, rs485-bus, none");
        }
        const toml::array &ends = array(*endsNode, where + ": ends");
        if (ends.size() < least || ends.size() > most)
            fail(*endsNode, where + ": a " + kind + " cable has " +
                                (least == most ? std::to_string(least)
                                               : std::to_string(least) + " or more") +
                                " end" + (most == 1 ? "" : "s") + ", not " +
                                std::to_string(ends.size()));
        for (std::size_t i = 0; i < ends.size(); ++i) {
            const PortRef ref = portRef(ends[i], machine, where + ", end " + std::to_string(i + 1));
            if (std::find(cable.ends.begin(), cable.ends.end(), ref) != cable.ends.end() ||
                machine.cableOf(ref))
                fail(ends[i], where + ": port " + std::to_string(ref.port) + " of slot " +
                                  std::to_string(ref.slot) + " is already cabled");
            cable.ends.push_back(ref);
        }
        return cable;
    }

    MachineDescription machine(const toml::table &root) const
    {
        allowOnly(root, {"legacy_com_ports", "slot", "cable"}, "the machine description");
        MachineDescription machine;
        machine.source = source_;
        if (const toml::node *legacy = root.get("legacy_com_ports")) {
            const toml::array &list = array(*legacy, "legacy_com_ports");
            for (const toml::node &item : list) {
                const auto number = static_cast<unsigned>(integer(item, "a legacy COM port", 1, 256));
                if (std::find(machine.legacyComPorts.begin(), machine.legacyComPorts.end(), number) !=
                    machine.legacyComPorts.end())
                    fail(item, "legacy COM port " + std::to_string(number) + " is listed twice");
                machine.legacyComPorts.push_back(number);
            }
        }
        if (const toml::node *slots = root.get("slot")) {
            const auto *list = slots->as_array();
            if (!list || !list->is_array_of_tables())
                fail(*slots, "\"slot\" must be written as [[slot]] tables");
            for (std::size_t i = 0; i < list->size(); ++i) {
                SlotDescription slot = this->slot(*(*list)[i].as_table(), i);
                for (const SlotDescription &other : machine.slots) {
                    if (other.slot == slot.slot)
                        fail(slot.line, "slot " + std::to_string(slot.slot) +
                                            " is described twice (first at line " +
                                            std::to_string(other.line) + ")");
                    if (other.bus == slot.bus && other.device == slot.device &&
                        other.function == slot.function)
                        fail(slot.line, "slot " + std::to_string(slot.slot) +
                                            " has the same PCI location as slot " +
                                            std::to_string(other.slot));
                }
                machine.slots.push_back(std::move(slot));
            }
        }
        if (const toml::node *cables = root.get("cable")) {
            const auto *list = cables->as_array();
            if (!list || !list->is_array_of_tables())
                fail(*cables, "\"cable\" must be written as [[cable]] tables");
            for (std::size_t i = 0; i < list->size(); ++i)
                machine.cables.push_back(cable(*(*list)[i].as_table(), i, machine));
        }
        return machine;
    }

private:
    std::string source_;
};

} // namespace

DescriptionError::DescriptionError(std::string file, unsigned line, std::string problem)
    : std::runtime_error(file + (line ? ":" + std::to_string(line) : std::string()) + ": " + problem),
      file_(std::move(file)), line_(line), problem_(std::move(problem))
{
}

const SlotDescription *MachineDescription::findSlot(unsigned slot) const
{
    for (const SlotDescription &s : slots) {
        if (s.slot == slot)
            return &s;
    }
    return nullptr;
}

const CableDescription *MachineDescription::cableOf(PortRef port) const
{
    for (const CableDescription &cable : cables) {
        if (std::find(cable.ends.begin(), cable.ends.end(), port) != cable.ends.end())
            return &cable;
    }
    return nullptr;
}

namespace {

// Characters refused before the text reaches the parser library, with their line: control
// characters other than tab, line feed and carriage return, which TOML allows nowhere (strings
// write them as escapes), and characters beyond ASCII anywhere but in comments (no key, value
// or name of a description needs one). The library met both with assumptions that do not hold
// there (a vertical tab in a table header; a non-ASCII character in a bare key or a malformed
// value reached an "unreachable" branch of its whitespace table): undefined behaviour in an
// optimised build. Comments are found as TOML finds them: a '#' outside strings, where a
// string starts only where a key or a value may.
void refuseMisplacedCharacters(std::string_view text, const std::string &source)
{
    enum class In { Text, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Text;
    unsigned line = 1;
    char lastSignificant = '\n'; // the last character outside strings that is not a blank
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F)
            throw DescriptionError(source, line, "control character " + std::to_string(byte) +
                                                     " (TOML allows only tab, line feed and carriage return)");
        if (byte >= 0x80 && in != In::Comment)
            throw DescriptionError(source, line, "a character beyond ASCII outside a comment");
        const auto starts = [&](std::string_view what) { return text.substr(i, what.size()) == what; };
        switch (in) {
        case In::Text: {
            const bool stringMayStart = std::string_view("\n=[,{.").find(lastSignificant) != std::string_view::npos;
            if (byte == '#') {
                in = In::Comment;
            } else if (stringMayStart && starts("\"\"\"")) {
                in = In::MultiBasic;
                i += 2;
            } else if (stringMayStart && starts("'''")) {
                in = In::MultiLiteral;
                i += 2;
            } else if (stringMayStart && byte == '"') {
                in = In::Basic;
            } else if (stringMayStart && byte == '\'') {
                in = In::Literal;
            }
            if (byte != ' ' && byte != '\t' && byte != '\r')
                lastSignificant = in == In::Text ? static_cast<char>(byte) : 'x';
            break;
        }
        case In::Comment:
            if (byte == '\n') {
                in = In::Text;
                lastSignificant = '\n';
            }
            break;
        case In::Basic:
            if (byte == '\\')
                ++i;
            else if (byte == '"' || byte == '\n')
                in = In::Text;
            break;
        case In::Literal:
            if (byte == '\'' || byte == '\n')
                in = In::Text;
            break;
        case In::MultiBasic:
            if (byte == '\\')
                ++i;
            else if (starts("\"\"\"")) {
                in = In::Text;
                i += 2;
            }
            break;
        case In::MultiLiteral:
            if (starts("'''")) {
                in = In::Text;
                i += 2;
            }
            break;
        }
        if (i < text.size() && text[i] == '\n') {
            ++line;
            if (in == In::Text)
                lastSignificant = '\n';
        }
    }
}

// The first line that opens a table header ("[" or "[[") with no key after it on the line, for
// the message (1 when none is found).
unsigned lineOfHeaderWithoutKey(std::string_view text)
{
    unsigned line = 1;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        std::string_view l = text.substr(at, end - at);
        std::size_t i = l.find_first_not_of(" \t");
        if (i != std::string_view::npos && l[i] == '[') {
            ++i;
            if (i < l.size() && l[i] == '[')
                ++i;
            i = l.find_first_not_of(" \t", i);
            const bool keyStarts = i != std::string_view::npos &&
                                   (std::isalnum(static_cast<unsigned char>(l[i])) || l[i] == '_' || l[i] == '-' ||
                                    l[i] == '"' || l[i] == '\'');
            if (!keyStarts)
                return line;
        }
        at = end + 1;
        ++line;
    }
    return 1;
}

} // namespace

MachineDescription parseMachineDescription(std::string_view text, std::string_view sourceName)
{
    const std::string source(sourceName);
    refuseMisplacedCharacters(text, source);
    toml::table root;
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error &error) {
        throw DescriptionError(source, static_cast<unsigned>(error.source().begin.line),
                               std::string(error.description()));
    } catch (const detail::TomlAssumptionBroken &) {
        throw DescriptionError(source, lineOfHeaderWithoutKey(text), "not valid TOML: a table header without its key");
    }
    return Reader(source).machine(root);
}

MachineDescription loadMachineDescription(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw DescriptionError(file.string(), 0, "cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    return parseMachineDescription(text.str(), file.string());
}

MachineDescription defaultMachineDescription()
{
    MachineDescription machine = parseMachineDescription(DefaultText, "built-in default");
    return machine;
}

namespace {

const char *cableKindName(CableKind kind)
{
    switch (kind) {
    case CableKind::NullModem:
        return "null-modem";
    case CableKind::Loopback:
        return "loopback";
    case CableKind::Rs485Bus:
        return "rs485-bus";
    case CableKind::None:
        break;
    }
    return "none";
}

template <typename T>
toml::array numbers(const std::vector<T> &values)
{
    toml::array list;
    for (const T value : values)
        list.push_back(static_cast<std::int64_t>(value));
    return list;
}

} // namespace

std::string formatMachineDescription(const MachineDescription &machine)
{
    toml::table root;
    root.insert("legacy_com_ports", numbers(machine.legacyComPorts));
    toml::array slots;
    for (const SlotDescription &slot : machine.slots) {
        toml::table entry;
        entry.insert("slot", static_cast<std::int64_t>(slot.slot));
        entry.insert("bus", static_cast<std::int64_t>(slot.bus));
        entry.insert("device", static_cast<std::int64_t>(slot.device));
        entry.insert("function", static_cast<std::int64_t>(slot.function));
        if (slot.card) {
            const CardDescription &card = *slot.card;
            toml::table c;
            c.insert("type", static_cast<std::int64_t>(card.typeCode));
            c.insert("vendor_id", static_cast<std::int64_t>(card.vendorId));
            c.insert("device_id", static_cast<std::int64_t>(card.deviceId));
            c.insert("subsystem_vendor", static_cast<std::int64_t>(card.subsystemVendorId));
            c.insert("subsystem_id", static_cast<std::int64_t>(card.subsystemId));
            c.insert("ports", static_cast<std::int64_t>(card.ports));
            c.insert("board_id", static_cast<std::int64_t>(card.boardId));
            c.insert("interface_modes", numbers(card.interfaceModes));
            c.insert("mode_straps", static_cast<std::int64_t>(card.modeStraps));
            if (!card.eeprom.empty())
                c.insert("eeprom", numbers(card.eeprom));
            entry.insert("card", std::move(c));
        }
        slots.push_back(std::move(entry));
    }
    if (!slots.empty())
        root.insert("slot", std::move(slots));
    toml::array cables;
    for (const CableDescription &cable : machine.cables) {
        toml::table entry;
        entry.insert("kind", cableKindName(cable.kind));
        toml::array ends;
        for (const PortRef &end : cable.ends) {
            toml::table ref;
            ref.insert("slot", static_cast<std::int64_t>(end.slot));
            ref.insert("port", static_cast<std::int64_t>(end.port));
            ends.push_back(std::move(ref));
        }
        entry.insert("ends", std::move(ends));
        cables.push_back(std::move(entry));
    }
    if (!cables.empty())
        root.insert("cable", std::move(cables));
    std::ostringstream text;
    text << root << "\n";
    return text.str();
}

void saveMachineDescription(const MachineDescription &machine, const std::filesystem::path &file)
{
    const std::string text = formatMachineDescription(machine);
    const std::filesystem::path temporary = file.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            throw DescriptionError(file.string(), 0, "cannot be written");
    }
    std::error_code ec;
    std::filesystem::rename(temporary, file, ec);
    if (ec)
        throw DescriptionError(file.string(), 0, "cannot be written: " + ec.message());
}

std::string_view defaultMachineDescriptionText()
{
    return DefaultText;
}

} // namespace koru::store
