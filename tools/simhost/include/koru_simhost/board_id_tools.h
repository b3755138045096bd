// The board-ID tools on a hosted machine, as the package installs them on Windows: PortFixService
// ("srv_qelBoardID") and PortFixApp with QelComChange installed into the machine's program-files
// folder from the tools' installation file at the folder's first boot, the service started at
// every boot, so a card moved to another slot or reinstalled gets its recorded COM numbers back.
#pragma once

#include <koru_host/machine_host.h>
#include <koru_win32/user_system.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace koru::simhost {

// What the tools have done since this boot.
struct BoardIdToolsState {
    std::uint32_t serviceState = 0;    // SERVICE_RUNNING ..., 0 when the service is not there
    std::size_t appRuns = 0;           // PortFixApp runs since this boot
    bool appRunning = false;
    std::optional<std::uint32_t> lastExitCode; // of the last run that ended
    std::uint32_t flag = 0;            // the board-ID flag (AllQelPortInstalled)
};

class BoardIdTools
{
public:
    // Installs the tools when the machine does not have their service yet (a StoreError names
    // what could not be installed) and starts the automatic services. The host has started and
    // the machine runs stepped.
    explicit BoardIdTools(koru::host::MachineHost &host);
    // Shuts the user-mode side down as Windows does at shutdown: the services are told first.
    ~BoardIdTools();
    BoardIdTools(const BoardIdTools &) = delete;
    BoardIdTools &operator=(const BoardIdTools &) = delete;

    // Runs the machine (stepped) until the tools are at rest: no PortFixApp run under way, the
    // flag down, Plug and Play idle, and nothing new for a few seconds of machine time (the
    // service looks at the flag every second and waits three before it starts PortFixApp; the
    // ports a run restarts raise the flag again). False when machine time `limit` passed first.
    bool settle(koru::hw::Ticks limit);

    // The services told of the shutdown, the machine run (stepped) until the programs have
    // ended. True when they ended by themselves.
    bool shutDown();

    BoardIdToolsState state();
    koru::win32::UserSystem &user() { return *user_; }

private:
    std::size_t appRuns() const;
    bool appRunning() const;

    koru::host::MachineHost &host_;
    std::unique_ptr<koru::win32::UserSystem> user_;
};

// Whether the machine has the tools' service installed.
bool boardIdToolsInstalled(koru::host::MachineHost &host);

} // namespace koru::simhost
