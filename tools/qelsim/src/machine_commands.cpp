// The commands that boot the machine to report on it: boot and status.
#include "machine_open.h"
#include "qelsim.h"
#include "status_report.h"

#include <ostream>

namespace koru::qelsim {

int boot(const std::filesystem::path &folder, const std::optional<std::filesystem::path> &description,
         std::ostream &out, std::ostream &err)
{
    const bool fresh = !isMachineFolder(folder);
    auto machine = openMachine(folder, FolderUse::MayCreate, description, err);
    if (!machine)
        return ExitFailed;
    if (!bootMachine(*machine, err))
        return ExitFailed;
    if (fresh && !description)
        out << "Booted " << folder.string() << ", a new machine with the built-in cards; its description is now "
            << (folder / "machine.toml").string() << "\n";
    else
        out << "Booted " << folder.string() << " from " << (folder / "machine.toml").string() << "\n";
    out << "COM ports:\n";
    writePorts(*machine, out);
    writeBoardIdTools(*machine, out);
    return ExitOk;
}

int status(const std::filesystem::path &folder, std::ostream &out, std::ostream &err)
{
    auto machine = openMachine(folder, FolderUse::Existing, std::nullopt, err);
    if (!machine)
        return ExitFailed;
    const bool booted = bootMachine(*machine, err);
    writeStatus(*machine, out);
    return booted ? ExitOk : ExitFailed;
}

} // namespace koru::qelsim
