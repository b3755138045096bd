// Writing the status report of a booted machine.
#include "status_report.h"

#include <board_id_record.h>
#include <windows.h>
#include <koru/card_models.h>
#include <koru_machine/processor_lock.h>
#include <koru_pnp/device_installer.h>
#include <koru_store/text.h>

#include <fstream>
#include <iomanip>
#include <iterator>
#include <ostream>
#include <sstream>

namespace koru::qelsim {

namespace {

using koru::store::CableKind;

const char *problemText(std::uint32_t problem)
{
    switch (problem) {
    case koru::pnp::ProblemFailedStart: return "the device cannot start";
    case koru::pnp::ProblemNeedRestart: return "restart needed";
    case koru::pnp::ProblemWillBeRemoved: return "being removed";
    case koru::pnp::ProblemDeviceNotThere: return "not present";
    case koru::pnp::ProblemFailedInstall: return "no driver installed";
    case koru::pnp::ProblemFailedAdd: return "its driver's AddDevice failed";
    case koru::pnp::ProblemFailedDriverEntry: return "its driver failed to load";
    case koru::pnp::ProblemDriverFailedLoad: return "its driver's image cannot be loaded";
    case koru::pnp::ProblemFailedPostStart: return "it reported a failure";
    case koru::pnp::ProblemHeldForEject: return "removed safely, waiting to be taken out";
    default: return "see the device manager's problem codes";
    }
}

std::string hex4(unsigned value)
{
    std::ostringstream text;
    text << "0x" << std::uppercase << std::hex << std::setw(4) << std::setfill('0') << value;
    return text.str();
}

std::string modelOf(const koru::store::CardDescription &card)
{
    if (!card.model.empty())
        return card.model;
    const char *name = koru::cardModelName(card.typeCode);
    return name ? name : "type " + hex4(card.typeCode);
}

std::string cableText(const koru::store::MachineDescription &machine, koru::store::PortRef port)
{
    const auto *cable = machine.cableOf(port);
    if (cable == nullptr || cable->kind == CableKind::None)
        return "nothing plugged in";
    if (cable->kind == CableKind::Loopback)
        return "loopback plug";
    std::string others;
    for (const auto &end : cable->ends)
        if (!(end == port))
            others += (others.empty() ? "" : ", ") + std::string("slot ") + std::to_string(end.slot) + " port " +
                      std::to_string(end.port);
    return (cable->kind == CableKind::NullModem ? "null modem to " : "RS-485 bus with ") + others;
}

void writeTree(const koru::pnp::DeviceNode &node, unsigned depth, const std::vector<koru::simhost::SimulatedPort> &ports,
               koru::simhost::PackageMachine &machine, std::ostream &out)
{
    out << std::string(2 * depth, ' ') << node.instanceId << "  " << koru::pnp::nodeStateName(node.state);
    if (node.problem != koru::pnp::ProblemNone)
        out << ", problem " << node.problem << " (" << problemText(node.problem) << ")";
    for (const auto &com : machine.host().comPorts())
        if (com.node == &node)
            out << ", " << com.name;
    out << "\n";
    for (const auto *child : node.children)
        writeTree(*child, depth + 1, ports, machine, out);
}

void writeBoardIdFile(koru::simhost::PackageMachine &machine, const char *name, std::ostream &out)
{
    const auto mapped = machine.host().stores().paths().map(std::string("C:\\Windows\\") + name);
    out << "  C:\\Windows\\" << name << ": ";
    std::ifstream in(mapped.host, std::ios::binary);
    if (!mapped.ok() || !in) {
        out << "none\n";
        return;
    }
    const std::vector<unsigned char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned long records = koru::bid::RecordCount(image.size());
    out << records << (records == 1 ? " record" : " records");
    if (image.size() % koru::bid::RecordBytes != 0)
        out << " and " << image.size() % koru::bid::RecordBytes << " bytes of a partial one";
    out << "\n";
    for (unsigned long i = 0; i < records; ++i) {
        koru::bid::BoardIdRecord record{};
        koru::bid::LoadRecord(image.data() + i * koru::bid::RecordBytes, &record);
        const char *model = koru::cardModelName(record.cardDID);
        out << "    card " << hex4(record.cardDID) << " (" << (model ? model : "unknown model") << "), board ID "
            << record.boardID << ", " << record.childNum << " ports:";
        const unsigned entries = koru::bid::MeaningfulEntries(record);
        for (unsigned k = 0; k < entries; ++k) {
            out << " " << k << "=";
            if (record.comID[k] == koru::bid::NoComNumber)
                out << "-";
            else
                out << "COM" << record.comID[k];
        }
        if (record.isMulti)
            out << " (board ID shared by several cards)";
        out << "\n";
    }
}

const char *serviceStateName(std::uint32_t state)
{
    switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "starting";
    case SERVICE_STOP_PENDING: return "stopping";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continuing";
    case SERVICE_PAUSE_PENDING: return "pausing";
    case SERVICE_PAUSED: return "paused";
    default: return "not installed";
    }
}

} // namespace

void writeBoardIdTools(koru::simhost::PackageMachine &machine, std::ostream &out)
{
    out << "Board-ID tools: ";
    auto *tools = machine.tools();
    if (tools == nullptr) {
        out << "not run by this host\n";
        return;
    }
    const koru::simhost::BoardIdToolsState state = tools->state();
    out << "service srv_qelBoardID " << serviceStateName(state.serviceState) << "; PortFixApp ";
    if (state.appRuns == 0)
        out << "has not run since this boot";
    else
        out << "ran " << state.appRuns << (state.appRuns == 1 ? " time" : " times") << " since this boot";
    if (state.appRunning)
        out << ", still running";
    else if (state.lastExitCode)
        out << ", the last run ended with " << static_cast<std::int32_t>(*state.lastExitCode);
    if (!machine.toolsAtRest())
        out << " (not at rest yet)";
    out << "\n";
}

void writePorts(koru::simhost::PackageMachine &machine, std::ostream &out)
{
    const auto &description = machine.host().description();
    for (const auto &port : machine.ports()) {
        out << "  " << std::left << std::setw(6) << port.name << std::right << " slot " << port.slot << " port "
            << port.index << "  " << (port.started ? "started" : "not started") << "  "
            << cableText(description, {port.slot, port.index}) << "\n";
    }
}

void writeStatus(koru::simhost::PackageMachine &machine, std::ostream &out)
{
    koru::machine::ProcessorGuard guard(machine.host().machine().lock());
    const auto &description = machine.host().description();
    const auto ports = machine.ports();
    out << "Machine " << machine.folder().string() << "\n";
    out << "Description: " << description.source << "\n";
    if (!description.legacyComPorts.empty()) {
        out << "The machine's own ports:";
        for (unsigned n : description.legacyComPorts)
            out << " COM" << n;
        out << "\n";
    }

    out << "\nCards:\n";
    for (const auto &slot : description.slots) {
        out << "  slot " << slot.slot << " (PCI bus " << slot.bus << ", device " << slot.device << ", function "
            << slot.function << "): ";
        if (!slot.card) {
            out << "empty\n";
            continue;
        }
        const auto &card = *slot.card;
        out << modelOf(card) << ", " << card.ports << " ports, board ID " << unsigned(card.boardId) << "\n";
        for (unsigned index = 0; index < card.ports; ++index) {
            std::string com = "no COM name";
            std::string state = "not started";
            std::string friendly;
            for (const auto &port : ports)
                if (port.slot == slot.slot && port.index == index) {
                    com = port.name;
                    state = port.started ? "started" : "not started";
                    friendly = port.friendlyName;
                }
            out << "    port " << index << "  " << std::left << std::setw(6) << com << std::right << " " << state;
            if (!friendly.empty())
                out << "  \"" << friendly << "\"";
            out << "  " << cableText(description, {slot.slot, index}) << "\n";
        }
    }

    out << "\nDevice tree:\n";
    for (const auto *node : machine.host().pnp().nodes())
        if (node->parent == nullptr)
            writeTree(*node, 1, ports, machine, out);

    out << "\nBoard-ID files:\n";
    writeBoardIdFile(machine, "QelSerBIDNew.dat", out);
    writeBoardIdFile(machine, "QelSerBIDOld.dat", out);

    auto &registry = machine.host().stores().registry();
    const std::string flagKey = koru::store::utf16ToUtf8(koru::bid::FlagKeyKernelPath);
    const std::string flagValue = koru::store::utf16ToUtf8(koru::bid::FlagValue);
    out << "Board-ID flag (HKLM\\" << koru::store::utf16ToUtf8(koru::bid::FlagKey) << ", " << flagValue << "): ";
    const auto key = registry.openPath(flagKey);
    const auto flag = key.ok() ? registry.dword(key.value, flagValue) : koru::store::RegResult<std::uint32_t>{};
    if (key.ok() && flag.ok())
        out << flag.value << (flag.value == koru::bid::FlagRaised ? " (raised: every port recorded)" : "") << "\n";
    else
        out << "not set\n";
    writeBoardIdTools(machine, out);
}

} // namespace koru::qelsim
