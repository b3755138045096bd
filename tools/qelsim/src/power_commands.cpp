// The power commands: the machine booted, taken to sleep or hibernation and woken after a
// while of machine time, or shut down; the power manager's requests printed in their order,
// and the board-ID files as the transition left them.
#include "machine_open.h"
#include "qelsim.h"
#include "status_report.h"

#include <koru_machine/processor_lock.h>

#include <ostream>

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

} // namespace

int power(const std::filesystem::path &folder, const PowerRequest &request, std::ostream &out, std::ostream &err)
{
    auto machine = openMachine(folder, FolderUse::Existing, std::nullopt, err);
    if (!machine || !bootMachine(*machine, err))
        return ExitFailed;
    auto &power = machine->host().power();
    if (request.verbose)
        power.setLog([&out](const std::string &line) { out << "  " << line << "\n"; });
    const SYSTEM_POWER_STATE state = request.state;
    out << "Going to " << stateName(state) << ":\n";
    koru::power::PowerOutcome outcome;
    switch (state) {
    case PowerSystemHibernate: outcome = power.hibernate(); break;
    case PowerSystemShutdown:
        // As Windows shuts down: the services first, then the devices.
        if (auto *tools = machine->tools())
            tools->shutDown();
        outcome = power.shutdown();
        break;
    default: outcome = power.sleep(state); break;
    }
    if (!outcome.reached) {
        err << "qelsim: the machine stayed up: " << outcome.refusedBy << " refused " << stateName(state)
            << " (status 0x" << std::hex << static_cast<unsigned long>(outcome.status) << std::dec << ")\n";
        return ExitFailed;
    }
    out << "The machine is in " << stateName(state) << ".\n";
    if (state != PowerSystemShutdown) {
        machine->host().machine().runFor(static_cast<koru::hw::Ticks>(request.seconds * koru::hw::TicksPerSecond));
        out << "Waking after " << request.seconds << " s:\n";
        power.wake();
        machine->host().runUntilIdle(); // the ports' work after the wake (their new records)
        machine->settleTools();         // and the board-ID tools' work on those records
        out << "The machine is working again.\n";
    }
    power.setLog(nullptr);
    out << "\n";
    writeStatus(*machine, out);
    return ExitOk;
}

} // namespace koru::qelsim
