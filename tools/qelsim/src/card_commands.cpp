// Moving, adding and removing cards between boots: the folder's machine description is edited
// under the folder's lock (so not while a host runs it), checked by reading it back, and saved.
// Cables stay plugged into a moved card and go with a removed one.
#include "machine_open.h"
#include "qelsim.h"

#include <koru/card_models.h>
#include <koru_store/machine_description.h>
#include <koru_store/machine_folder.h>
#include <koru_store/store_error.h>

#include <algorithm>
#include <functional>
#include <ostream>

namespace koru::qelsim {

namespace {

using koru::store::MachineDescription;

std::string slotText(unsigned slot)
{
    return "slot " + std::to_string(slot);
}

// Runs `change` on the folder's description and saves it; the folder must not be hosted.
int edit(const std::filesystem::path &folder, std::ostream &out, std::ostream &err,
         const std::function<bool(MachineDescription &, std::ostream &, std::ostream &)> &change)
{
    if (!isMachineFolder(folder)) {
        err << "qelsim: no machine folder at " << folder.string() << "\n"
            << "  'qelsim boot " << folder.string() << "' makes one with the built-in machine.\n";
        return ExitFailed;
    }
    try {
        koru::store::MachineFolder lock(folder);
        MachineDescription machine = koru::store::loadMachineDescription(lock.descriptionFile());
        if (!change(machine, out, err))
            return ExitFailed;
        // What is saved must read back: a change that breaks the description is refused.
        const std::string text = koru::store::formatMachineDescription(machine);
        koru::store::parseMachineDescription(text, "the changed description");
        koru::store::saveMachineDescription(machine, lock.descriptionFile());
        out << "Saved " << lock.descriptionFile().string() << "; the next boot has the change.\n";
        return ExitOk;
    } catch (const koru::store::FolderInUseError &error) {
        err << "qelsim: " << error.what() << "\n"
            << "  Cards change between boots: stop that program first.\n";
    } catch (const koru::store::DescriptionError &error) {
        err << "qelsim: the machine description cannot be used:\n  " << error.what() << "\n";
    } catch (const std::exception &error) {
        err << "qelsim: " << error.what() << "\n";
    }
    return ExitFailed;
}

koru::store::SlotDescription *findSlot(MachineDescription &machine, unsigned slot)
{
    for (auto &s : machine.slots)
        if (s.slot == slot)
            return &s;
    return nullptr;
}

} // namespace

int moveCard(const std::filesystem::path &folder, unsigned from, unsigned to, std::ostream &out, std::ostream &err)
{
    return edit(folder, out, err, [&](MachineDescription &machine, std::ostream &o, std::ostream &e) {
        auto *source = findSlot(machine, from);
        if (source == nullptr || !source->card) {
            e << "qelsim: " << slotText(from) << " has no card\n";
            return false;
        }
        if (from == to) {
            e << "qelsim: the card is in " << slotText(to) << " already\n";
            return false;
        }
        auto *target = findSlot(machine, to);
        if (target != nullptr && target->card) {
            e << "qelsim: " << slotText(to) << " holds a card already; remove or move that one first\n";
            return false;
        }
        const std::string model = source->card->model;
        if (target == nullptr) {
            // A slot not described before sits at its default PCI location.
            machine.slots.push_back(koru::store::SlotDescription{});
            target = &machine.slots.back();
            source = findSlot(machine, from);
            target->slot = to;
            target->bus = to;
        }
        target->card = std::move(source->card);
        source->card.reset();
        for (auto &cable : machine.cables)
            for (auto &end : cable.ends)
                if (end.slot == from)
                    end.slot = to;
        // The emptied slot stays described only when it had its own location.
        machine.slots.erase(std::remove_if(machine.slots.begin(), machine.slots.end(),
                                           [](const koru::store::SlotDescription &s) { return !s.card && s.bus == s.slot && s.device == 0 && s.function == 0; }),
                            machine.slots.end());
        std::sort(machine.slots.begin(), machine.slots.end(),
                  [](const auto &a, const auto &b) { return a.slot < b.slot; });
        o << "Moved the " << model << " from " << slotText(from) << " to " << slotText(to)
          << ", its cables with it.\n";
        return true;
    });
}

int addCard(const std::filesystem::path &folder, const CardRequest &request, std::ostream &out, std::ostream &err)
{
    return edit(folder, out, err, [&](MachineDescription &machine, std::ostream &o, std::ostream &e) {
        const auto model = koru::store::findCardModel(request.model);
        if (!model) {
            e << "qelsim: unknown card model \"" << request.model << "\"; the models are";
            for (const std::string &name : koru::store::cardModelNames())
                e << " " << name;
            e << "\n";
            return false;
        }
        // Without --ports, the model's count (the installation file's NumPorts).
        const unsigned ports = request.ports.value_or(model->ports);
        if (ports < 1 || ports > koru::store::MaxPortsPerCard) {
            e << "qelsim: say how many ports the " << model->name << " has (--ports 1 to 8)\n";
            return false;
        }
        if (request.boardId > 15) {
            e << "qelsim: board ID " << request.boardId << " is not 0 to 15\n";
            return false;
        }
        if (request.slot < 1 || request.slot > 255) {
            e << "qelsim: slot " << request.slot << " is not 1 to 255\n";
            return false;
        }
        auto *slot = findSlot(machine, request.slot);
        if (slot != nullptr && slot->card) {
            e << "qelsim: " << slotText(request.slot) << " holds a card already\n";
            return false;
        }
        if (slot == nullptr) {
            machine.slots.push_back(koru::store::SlotDescription{});
            slot = &machine.slots.back();
            slot->slot = request.slot;
            slot->bus = request.slot;
        }
        // The model's type code (the first row that names it) as the device ID, and its subsystem.
        koru::store::CardDescription card;
        card.model = model->name;
        card.typeCode = model->typeCode;
        card.vendorId = koru::CardVendorId;
        card.deviceId = static_cast<std::uint16_t>(card.typeCode);
        card.subsystemVendorId = koru::CardVendorId;
        card.subsystemId = model->subsystemId;
        card.ports = ports;
        card.boardId = static_cast<std::uint8_t>(request.boardId);
        card.interfaceModes.assign(ports, 1);
        for (std::size_t i = 0; i < request.modes.size(); ++i) {
            static const char *names[] = {"none", "rs232", "rs422", "rs485"};
            const auto at = std::find(std::begin(names), std::end(names), request.modes[i]);
            if (at == std::end(names) || i >= ports) {
                e << "qelsim: interface mode \"" << request.modes[i] << "\" "
                  << (i >= ports ? "is for a port the card does not have" : "is not rs232, rs422, rs485 or none")
                  << "\n";
                return false;
            }
            card.interfaceModes[i] = static_cast<std::uint8_t>(at - std::begin(names));
        }
        slot->card = std::move(card);
        std::sort(machine.slots.begin(), machine.slots.end(),
                  [](const auto &a, const auto &b) { return a.slot < b.slot; });
        o << "Added a " << model->name << " with " << ports << " ports to " << slotText(request.slot)
          << " (no cables; add them to the description if wanted).\n";
        return true;
    });
}

int removeCard(const std::filesystem::path &folder, unsigned slotNumber, std::ostream &out, std::ostream &err)
{
    return edit(folder, out, err, [&](MachineDescription &machine, std::ostream &o, std::ostream &e) {
        auto *slot = findSlot(machine, slotNumber);
        if (slot == nullptr || !slot->card) {
            e << "qelsim: " << slotText(slotNumber) << " has no card\n";
            return false;
        }
        const std::string model = slot->card->model;
        slot->card.reset();
        const std::size_t before = machine.cables.size();
        machine.cables.erase(std::remove_if(machine.cables.begin(), machine.cables.end(),
                                            [&](const koru::store::CableDescription &cable) {
                                                return std::any_of(cable.ends.begin(), cable.ends.end(),
                                                                   [&](const auto &end) { return end.slot == slotNumber; });
                                            }),
                             machine.cables.end());
        machine.slots.erase(std::remove_if(machine.slots.begin(), machine.slots.end(),
                                           [](const koru::store::SlotDescription &s) { return !s.card && s.bus == s.slot && s.device == 0 && s.function == 0; }),
                            machine.slots.end());
        const std::size_t cables = before - machine.cables.size();
        o << "Removed the " << model << " from " << slotText(slotNumber);
        if (cables)
            o << " with its " << cables << (cables == 1 ? " cable" : " cables");
        o << ".\n";
        return true;
    });
}

} // namespace koru::qelsim
