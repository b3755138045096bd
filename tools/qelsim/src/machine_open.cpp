// Opening and booting a machine folder for a command, with clear errors.
#include "machine_open.h"

#include <koru_store/machine_description.h>
#include <koru_store/store_error.h>

#include <ostream>

namespace koru::qelsim {

bool isMachineFolder(const std::filesystem::path &folder)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(folder / "machine.toml", ec);
}

std::unique_ptr<koru::simhost::PackageMachine> openMachine(const std::filesystem::path &folder, FolderUse use,
                                                           const std::optional<std::filesystem::path> &description,
                                                           std::ostream &err)
{
    if (use == FolderUse::Existing && !isMachineFolder(folder)) {
        err << "qelsim: no machine folder at " << folder.string() << "\n"
            << "  'qelsim boot " << folder.string() << "' makes one with the built-in machine.\n";
        return nullptr;
    }
    try {
        koru::simhost::PackageOptions options;
        options.folder = folder;
        options.descriptionFile = description;
        options.processImage = "qelsim.exe";
        return std::make_unique<koru::simhost::PackageMachine>(std::move(options));
    } catch (const koru::store::DescriptionError &error) {
        err << "qelsim: the machine description cannot be used:\n  " << error.what() << "\n";
    } catch (const koru::store::FolderInUseError &error) {
        err << "qelsim: " << error.what() << "\n"
            << "  Stop that program first (a tester or another qelsim), then try again.\n";
    } catch (const std::exception &error) {
        err << "qelsim: cannot host " << folder.string() << ": " << error.what() << "\n";
    }
    return nullptr;
}

bool bootMachine(koru::simhost::PackageMachine &machine, std::ostream &err)
{
    if (machine.boot()) {
        if (!machine.toolsAtRest())
            err << "qelsim: the board-ID tools were still at work after 180 s of machine time; the COM numbers "
                   "may not be their recorded ones yet\n";
        return true;
    }
    err << "qelsim: the machine did not start every port of its cards:\n";
    for (const auto *node : machine.host().pnp().nodes())
        if (node->problem != koru::pnp::ProblemNone)
            err << "  " << node->instanceId << ": problem " << node->problem << "\n";
    return false;
}

} // namespace koru::qelsim
