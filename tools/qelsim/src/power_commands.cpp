// The power commands: sleep, hibernation, shutdown, reboot and wake of a machine folder. A host
// that runs the folder is asked to make the transition (and serves it here); otherwise the
// command boots the folder itself, goes down and comes back (or stays off) within its run. The
// power manager's requests are printed in their order on --verbose, and the board-ID files as
// the transition left them.
#include "machine_open.h"
#include "qelsim.h"
#include "running_host.h"
#include "status_report.h"

#include <koru_machine/processor_lock.h>
#include <koru_store/machine_folder.h>
#include <koru_store/store_error.h>

#include <ostream>
#include <sstream>

namespace koru::qelsim {

namespace {

const char *stateName(SYSTEM_POWER_STATE state)
{
    switch (state) {
    case PowerSystemSleeping1: return "S1";
    case PowerSystemSleeping2: return "S2";
    case PowerSystemSleeping3: return "S3";
    case PowerSystemHibernate: return "S4 (hibernation)";
    case PowerSystemShutdown: return "S5 (shutdown)";
    default: return "S0";
    }
}

const char *actionName(PowerAction action)
{
    switch (action) {
    case PowerAction::Sleep: return "sleep";
    case PowerAction::Hibernate: return "hibernate";
    case PowerAction::Shutdown: return "shutdown";
    case PowerAction::Reboot: return "reboot";
    case PowerAction::Wake: return "wake";
    }
    return "";
}

SYSTEM_POWER_STATE targetOf(const PowerRequest &request)
{
    switch (request.action) {
    case PowerAction::Sleep: return request.sleepState;
    case PowerAction::Hibernate: return PowerSystemHibernate;
    case PowerAction::Shutdown:
    case PowerAction::Reboot: return PowerSystemShutdown;
    case PowerAction::Wake: break;
    }
    return PowerSystemWorking;
}

std::optional<PowerRequest> parseRequestLine(const std::string &line)
{
    std::istringstream words(line);
    std::string action, seconds;
    int state = 0, verbose = 0;
    if (!(words >> action >> state >> seconds >> verbose))
        return std::nullopt;
    PowerRequest request;
    bool known = false;
    for (PowerAction a : {PowerAction::Sleep, PowerAction::Hibernate, PowerAction::Shutdown, PowerAction::Reboot,
                          PowerAction::Wake})
        if (action == actionName(a)) {
            request.action = a;
            known = true;
        }
    if (!known || state < PowerSystemSleeping1 || state > PowerSystemSleeping3)
        return std::nullopt;
    request.sleepState = static_cast<SYSTEM_POWER_STATE>(state);
    request.verbose = verbose != 0;
    if (seconds != "-") {
        try {
            request.seconds = std::stod(seconds);
        } catch (const std::exception &) {
            return std::nullopt;
        }
        if (!(*request.seconds > 0))
            return std::nullopt;
    }
    return request;
}

// The power manager's requests written to `out` while it lives (with --verbose).
class PowerLog
{
public:
    PowerLog(koru::simhost::PackageMachine &machine, bool verbose, std::ostream &out) : power_(machine.host().power())
    {
        if (verbose)
            power_.setLog([&out](const std::string &line) { out << "  " << line << "\n"; });
    }
    ~PowerLog() { power_.setLog(nullptr); }
    PowerLog(const PowerLog &) = delete;
    PowerLog &operator=(const PowerLog &) = delete;

private:
    koru::power::PowerManager &power_;
};

// Takes the booted machine down to `state`; false, with the device that refused, when the
// machine stayed up.
bool goDown(koru::simhost::PackageMachine &machine, SYSTEM_POWER_STATE state, std::ostream &out, std::ostream &err)
{
    auto &power = machine.host().power();
    out << "Going to " << stateName(state) << ":\n";
    koru::power::PowerOutcome outcome;
    switch (state) {
    case PowerSystemHibernate: outcome = power.hibernate(); break;
    case PowerSystemShutdown:
        // As Windows shuts down: the services first, then the devices.
        if (auto *tools = machine.tools())
            tools->shutDown();
        outcome = power.shutdown();
        break;
    default: outcome = power.sleep(state); break;
    }
    if (!outcome.reached) {
        err << "qelsim: the machine stayed up: " << outcome.refusedBy << " refused " << stateName(state)
            << " (status 0x" << std::hex << static_cast<unsigned long>(outcome.status) << std::dec << ")\n";
        return false;
    }
    out << "The machine is in " << stateName(state) << ".\n";
    return true;
}

void wakeUp(koru::simhost::PackageMachine &machine, std::ostream &out)
{
    machine.host().power().wake();
    machine.host().runUntilIdle(); // the ports' work after the wake (their new records)
    out << "The machine is working again.\n";
}

void sleepFor(koru::simhost::PackageMachine &machine, double seconds, std::ostream &out)
{
    machine.host().machine().runFor(static_cast<koru::hw::Ticks>(seconds * koru::hw::TicksPerSecond));
    out << "Waking after " << seconds << " s:\n";
}

// No host runs the folder: this command hosts it for its own run.
int powerInOneRun(const std::filesystem::path &folder, const PowerRequest &request, std::ostream &out,
                  std::ostream &err)
{
    auto machine = openMachine(folder, FolderUse::Existing, std::nullopt, err);
    if (!machine || !bootMachine(*machine, err))
        return ExitFailed;
    {
        PowerLog log(*machine, request.verbose, out);
        if (!goDown(*machine, targetOf(request), out, err))
            return ExitFailed;
        if (request.action == PowerAction::Sleep || request.action == PowerAction::Hibernate) {
            sleepFor(*machine, request.seconds.value_or(1), out);
            wakeUp(*machine, out);
            machine->settleTools(); // the board-ID tools' work on the wake's new records
        }
    }
    if (request.action == PowerAction::Reboot) {
        // The same folder booted again: its registry and Windows directory as the shutdown left them.
        machine.reset();
        out << "Booting again:\n";
        machine = openMachine(folder, FolderUse::Existing, std::nullopt, err);
        if (!machine || !bootMachine(*machine, err))
            return ExitFailed;
    }
    out << "\n";
    writeStatus(*machine, out);
    return ExitOk;
}

} // namespace

std::string requestLine(const PowerRequest &request)
{
    std::ostringstream line;
    line << actionName(request.action) << " " << static_cast<int>(request.sleepState) << " ";
    if (request.seconds)
        line << *request.seconds;
    else
        line << "-";
    line << " " << (request.verbose ? 1 : 0);
    return line.str();
}

int power(const std::filesystem::path &folder, const PowerRequest &request, std::ostream &out, std::ostream &err)
{
    if (const auto answered = askHost(folder, requestLine(request), out, err))
        return *answered;
    if (request.action != PowerAction::Wake)
        return powerInOneRun(folder, request, out, err);
    if (!isMachineFolder(folder)) {
        err << "qelsim: no machine folder at " << folder.string() << "\n";
        return ExitFailed;
    }
    try {
        koru::store::MachineFolder free(folder); // taken and let go at once: nobody hosts it
    } catch (const koru::store::FolderInUseError &error) {
        err << "qelsim: " << error.what() << ", a program that takes no requests (such as the tester); "
            << "nothing asleep there can be woken from here\n";
        return ExitFailed;
    } catch (const std::exception &) {
    }
    err << "qelsim: no host runs " << folder.string() << ", so nothing is asleep there to wake.\n"
        << "  A machine stays asleep only in a running host: start 'qelsim run " << folder.string()
        << "' (or 'qelsim bridge'), then 'qelsim sleep " << folder.string() << "' and 'qelsim wake "
        << folder.string() << "' from another terminal.\n";
    return ExitFailed;
}

HostAnswer serveRequest(RunningHost &host, const std::string &line, std::ostream &out, std::ostream &err)
{
    const auto request = parseRequestLine(line);
    if (!request) {
        err << "qelsim: the host does not understand the request \"" << line << "\"\n";
        return {ExitUsage, false};
    }
    auto &machine = host.machine();
    const SYSTEM_POWER_STATE now = machine.host().power().state();
    const bool asleep = now != PowerSystemWorking;
    const std::string folder = host.folder().string();
    std::optional<PowerLog> log(std::in_place, machine, request->verbose, out);
    switch (request->action) {
    case PowerAction::Wake:
        if (!asleep) {
            err << "qelsim: the machine of " << folder << " is not asleep; there is nothing to wake\n";
            return {ExitFailed, false};
        }
        wakeUp(machine, out);
        host.releaseBridges();
        out << "COM ports:\n";
        writePorts(machine, out);
        return {};
    case PowerAction::Sleep:
    case PowerAction::Hibernate: {
        if (asleep) {
            err << "qelsim: the machine of " << folder << " is asleep already (" << stateName(now) << "); 'qelsim wake "
                << folder << "' wakes it\n";
            return {ExitFailed, false};
        }
        // No program runs while the machine is down, as on Windows: the bridges' requests in
        // service end first (a port refuses the query while it serves one) and they make no
        // new ones until the wake, so what a program writes meanwhile waits in its pty.
        host.holdBridges();
        if (!goDown(machine, targetOf(*request), out, err)) {
            host.releaseBridges();
            return {ExitFailed, false};
        }
        if (!request->seconds) {
            out << "It stays down until 'qelsim wake " << folder << "'.\n";
            return {};
        }
        sleepFor(machine, *request->seconds, out);
        wakeUp(machine, out);
        host.releaseBridges();
        return {};
    }
    case PowerAction::Shutdown:
    case PowerAction::Reboot:
        break;
    }
    if (asleep) {
        out << "Waking first:\n";
        wakeUp(machine, out);
    }
    // The programs end before the services and the devices.
    host.stopBridges();
    if (!goDown(machine, PowerSystemShutdown, out, err)) {
        err << "qelsim: the host ends with its machine up\n";
        return {ExitFailed, true};
    }
    if (request->action == PowerAction::Shutdown) {
        out << "\n";
        writeStatus(machine, out);
        return {ExitOk, true};
    }
    log.reset();
    out << "Booting again:\n";
    if (!host.restart()) {
        err << "qelsim: the machine did not come up again (the host's messages say why); the host ends\n";
        return {ExitFailed, true};
    }
    out << "\n";
    writeStatus(host.machine(), out);
    return {};
}

} // namespace koru::qelsim
