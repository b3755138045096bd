// Maps Windows paths on the machine's drive C: to real paths inside its folder.
//
// Accepted forms: "C:\Windows\x", "C:/Windows/x", "\\?\C:\...", "\??\C:\...",
// "\DosDevices\C:\...", "\GLOBAL??\C:\..." and "\SystemRoot\..." (the Windows directory).
// Both separators are accepted. Names compare ignoring case (foldCase): each component is
// matched against the entries that exist on disk, so "c:\WINDOWS\qelserbidnew.dat" finds
// "C:\Windows\QelSerBIDNew.dat"; a component that does not exist keeps the case given, which
// is the case a new file is created with.
//
// Refused: relative paths, other drives, "." and ".." components, characters Windows does
// not allow in names (control characters, < > : " | ? *), and any existing component that is
// a symbolic link (nothing in the folder is a link; one that appears could lead out of it).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace koru::store {

enum class PathError {
    None,
    InvalidName,       // malformed: empty component, forbidden character, "." or ".."
    NotOnMachineDrive, // relative, another drive, or an object name that is not a file path
    Escapes,           // would leave the folder (a link among the existing components)
};

struct MappedPath {
    PathError error = PathError::None;
    std::filesystem::path host; // the real path (valid when error is None)
    std::string message;        // why it was refused

    bool ok() const { return error == PathError::None; }
};

class WindowsPaths
{
public:
    explicit WindowsPaths(std::filesystem::path driveRoot);

    MappedPath map(std::string_view windowsPath) const;

    // "C:\Windows", as GetWindowsDirectory reports it.
    static std::string windowsDirectory() { return "C:\\Windows"; }
    static std::string programFilesDirectory() { return "C:\\Program Files"; }

private:
    std::filesystem::path driveRoot_;
};

} // namespace koru::store
