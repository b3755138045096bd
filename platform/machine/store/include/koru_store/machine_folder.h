// The folder a simulated machine lives in, and the exclusive right to host it.
//
//   <folder>/machine.lock      held (flock, exclusive) by the one host of the folder
//   <folder>/registry.db       the registry (SQLite)
//   <folder>/machine.toml      the machine description (optional; a built-in default serves)
//   <folder>/C/                the machine's drive C:
//   <folder>/C/Windows/        the Windows directory (C:\Windows, \SystemRoot)
//   <folder>/C/Program Files/  the program-files tree
//
// Only one MachineFolder may exist for a folder at a time, in any process: a second one is
// refused with FolderInUseError naming the folder. The lock goes with the object.
#pragma once

#include <koru_store/windows_paths.h>

#include <filesystem>

namespace koru::store {

class MachineFolder
{
public:
    // Creates the folder and its layout if missing, then takes the host lock. Throws
    // FolderInUseError when the folder is already hosted, StoreError when it cannot be made.
    explicit MachineFolder(const std::filesystem::path &folder);
    ~MachineFolder();
    MachineFolder(const MachineFolder &) = delete;
    MachineFolder &operator=(const MachineFolder &) = delete;

    const std::filesystem::path &root() const { return root_; }
    std::filesystem::path registryFile() const { return root_ / "registry.db"; }
    std::filesystem::path descriptionFile() const { return root_ / "machine.toml"; }
    std::filesystem::path driveRoot() const { return root_ / "C"; }
    std::filesystem::path windowsDirectory() const { return driveRoot() / "Windows"; }
    std::filesystem::path programFilesDirectory() const { return driveRoot() / "Program Files"; }

    // Windows paths on the machine's drive mapped into the folder.
    const WindowsPaths &paths() const { return paths_; }

private:
    std::filesystem::path root_;
    int lockFd_ = -1;
    WindowsPaths paths_;
};

} // namespace koru::store
