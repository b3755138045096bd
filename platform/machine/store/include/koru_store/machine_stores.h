// Everything that a booted machine keeps of its folder: the host lock, the registry, the
// object namespace and the open files of this boot, and the machine description.
//
// Booting takes the folder's lock first (a second host is refused with FolderInUseError),
// then reads the description (machine.toml in the folder, or the built-in default; a bad
// file throws DescriptionError and nothing is changed), then opens the registry, which
// removes last boot's volatile keys. Destroying the object shuts the stores down and frees
// the folder for the next boot.
#pragma once

#include <koru_store/machine_description.h>
#include <koru_store/machine_folder.h>
#include <koru_store/object_namespace.h>
#include <koru_store/open_files.h>
#include <koru_store/registry_store.h>

#include <filesystem>
#include <optional>

namespace koru::store {

class MachineStores
{
public:
    // `description` replaces the folder's machine.toml for this boot when given.
    explicit MachineStores(const std::filesystem::path &folder,
                           std::optional<MachineDescription> description = std::nullopt);

    MachineFolder &folder() { return folder_; }
    RegistryStore &registry() { return registry_; }
    ObjectNamespace &names() { return names_; }
    OpenFiles &openFiles() { return openFiles_; }
    const MachineDescription &description() const { return description_; }
    const WindowsPaths &paths() const { return folder_.paths(); }

private:
    MachineFolder folder_;
    MachineDescription description_;
    RegistryStore registry_;
    ObjectNamespace names_;
    OpenFiles openFiles_;
};

} // namespace koru::store
