// A machine folder booted with the package as it is installed on Windows: serQelVex entered at
// its DriverEntry as the image serQelVex.sys, the package's installation files, the coinstaller
// serqelco loaded as the shared library it is. The cards and cables come from the folder's
// machine description; a new folder gets the built-in machine, written into it as machine.toml
// so it can be read and edited, and a description given replaces the folder's own.
//
// The machine boots stepped (boot() runs it until every described port has started) and is then
// paced (startPaced) for programs that use it in real time. Programs reach its COM ports through
// the user-mode layer in the host's own process, which is also the process of every thread that
// has no other (the tester's workers). The board-ID tools are installed at the folder's first
// boot and their service runs at every boot (board_id_tools.h).
#pragma once

#include <koru_host/machine_host.h>
#include <koru_simhost/board_id_tools.h>
#include <koru_store/machine_description.h>
#include <koru_win32/process.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace koru::simhost {

// A COM port of the machine as a Windows program lists it.
struct SimulatedPort {
    std::string name;         // "COM5"
    std::string description;  // the device description ("Merolin Communications Port")
    std::string friendlyName; // the name Device Manager shows
    std::uint16_t vendorId = 0;  // the card's PCI vendor and device IDs
    std::uint16_t productId = 0;
    bool hasIds = false;
    unsigned slot = 0;        // the card's slot and the port's index on it
    unsigned index = 0;
    bool started = false;     // its stack has started
};

struct PackageOptions {
    std::filesystem::path folder;
    // A description file that becomes the folder's own; read (and refused with its file and
    // line) before the folder is touched.
    std::optional<std::filesystem::path> descriptionFile;
    std::string processImage = "host.exe"; // the image name of the host's process
    // The board-ID tools installed and their service run, as the package installs them.
    bool boardIdTools = true;
};

class PackageMachine
{
public:
    // Takes the folder (FolderInUseError when another host has it), reads its description
    // (DescriptionError) and sets the machine up; nothing runs yet.
    explicit PackageMachine(PackageOptions options);
    ~PackageMachine();
    PackageMachine(const PackageMachine &) = delete;
    PackageMachine &operator=(const PackageMachine &) = delete;

    // Runs the machine (stepped) until every port of the described cards has started; false
    // when machine time `limit` passed first. Then, with the board-ID tools, until they are at
    // rest (their service has given the cards their recorded COM numbers): toolsAtRest() says
    // whether they came to rest within `toolsLimit`.
    bool boot(koru::hw::Ticks limit = 60 * koru::hw::TicksPerSecond,
              koru::hw::Ticks toolsLimit = 180 * koru::hw::TicksPerSecond);
    // Runs the machine (stepped) until the board-ID tools are at rest again (after a wake, whose
    // new records may start PortFixApp); true at once without the tools.
    bool settleTools(koru::hw::Ticks limit = 180 * koru::hw::TicksPerSecond);
    bool toolsAtRest() const { return toolsAtRest_; }
    // The board-ID tools, or null when the host runs without them.
    BoardIdTools *tools() { return tools_.get(); }

    // Machine time follows the wall clock times `scale` from here on, until stopPaced().
    void startPaced(double scale = 1.0);
    void stopPaced();
    bool paced() { return host_->machine().paced(); }

    // The machine's COM ports in slot and port order.
    std::vector<SimulatedPort> ports();
    // The port of that COM name (case ignored), if the machine has one.
    std::optional<SimulatedPort> port(const std::string &comName);

    const std::filesystem::path &folder() const { return folder_; }
    // Where the machine's description came from (its file, or the built-in machine).
    const std::string &descriptionSource() const;
    koru::host::MachineHost &host() { return *host_; }
    koru::win32::Process &process() { return *process_; }

private:
    std::filesystem::path folder_;
    std::unique_ptr<koru::host::MachineHost> host_;
    std::unique_ptr<koru::win32::Process> process_;
    std::unique_ptr<BoardIdTools> tools_;
    bool toolsAtRest_ = false;
};

// The package's installed images on this host (the driver linked in, the coinstaller library)
// and its installation files.
koru::pnp::DriverImages packageImages();
std::vector<std::filesystem::path> packageInfFiles();

// "COM5" for "com5", "\\.\COM5" or "COM5:"; empty when the text names no COM port.
std::string comNameOf(const std::string &text);

} // namespace koru::simhost
