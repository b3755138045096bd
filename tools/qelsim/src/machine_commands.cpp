// The commands that host the machine: boot, status, run and bridge.
#include "machine_open.h"
#include "qelsim.h"
#include "status_report.h"

#include <koru_simhost/port_bridge.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <mutex>
#include <ostream>
#include <pthread.h>
#include <sstream>

namespace koru::qelsim {

namespace {

// Ctrl-C and termination end a paced run: the signals are blocked in every thread (the
// machine's and the bridges' threads inherit the mask) and taken by the main thread.
class StopSignals
{
public:
    StopSignals()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    }
    ~StopSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

    // Waits for a stop signal, at most `seconds` of wall time when given; true on a signal.
    bool wait(std::optional<double> seconds)
    {
        const auto deadline = seconds ? std::chrono::steady_clock::now() +
                                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::chrono::duration<double>(*seconds))
                                      : std::chrono::steady_clock::time_point::max();
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline)
                return false;
            const auto left = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::seconds(1));
            timespec timeout{};
            timeout.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(left).count();
            timeout.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() %
                                                1'000'000'000);
            if (sigtimedwait(&set_, nullptr, &timeout) > 0)
                return true;
        }
    }

private:
    sigset_t set_;
    sigset_t previous_;
};

std::string machineSeconds(koru::simhost::PackageMachine &machine)
{
    const double seconds = static_cast<double>(machine.host().machine().now()) / koru::hw::TicksPerSecond;
    std::ostringstream text;
    text.precision(1);
    text << std::fixed << seconds << " s";
    return text.str();
}

// Runs the booted machine paced until a stop signal or the given machine time has passed.
void runPaced(koru::simhost::PackageMachine &machine, const RunOptions &options, StopSignals &signals,
              std::ostream &out)
{
    machine.startPaced(options.scale);
    const std::optional<double> wall =
        options.seconds ? std::optional<double>(*options.seconds / options.scale) : std::nullopt;
    const bool stopped = signals.wait(wall);
    machine.stopPaced();
    out << (stopped ? "Stopped" : "Ran") << " at machine time " << machineSeconds(machine) << "; the machine shuts down.\n";
}

} // namespace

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

int run(const std::filesystem::path &folder, const RunOptions &options, std::ostream &out, std::ostream &err)
{
    StopSignals signals;
    auto machine = openMachine(folder, FolderUse::Existing, std::nullopt, err);
    if (!machine || !bootMachine(*machine, err))
        return ExitFailed;
    out << "Running " << folder.string() << " at " << options.scale << " times real time";
    if (options.seconds)
        out << " for " << *options.seconds << " s of machine time";
    out << "; Ctrl-C stops it.\n";
    writePorts(*machine, out);
    out.flush();
    runPaced(*machine, options, signals, out);
    return ExitOk;
}

int bridge(const std::filesystem::path &folder, const BridgeRequest &request, const RunOptions &options,
           std::ostream &out, std::ostream &err)
{
    StopSignals signals;
    auto machine = openMachine(folder, FolderUse::Existing, std::nullopt, err);
    if (!machine || !bootMachine(*machine, err))
        return ExitFailed;
    // Every port named must be one of the machine's.
    std::vector<std::string> names;
    for (const auto &text : request.ports) {
        const auto port = machine->port(text);
        if (!port) {
            err << "qelsim: " << text << " is not a COM port of this machine; its ports are";
            for (const auto &p : machine->ports())
                err << " " << p.name;
            err << "\n";
            return ExitFailed;
        }
        names.push_back(port->name);
    }
    const std::filesystem::path linkDir = request.linkDir.empty() ? folder / "tty" : request.linkDir;
    machine->startPaced(options.scale);
    std::vector<std::unique_ptr<koru::simhost::PortBridge>> bridges;
    // What the bridges tell comes from their threads, a line at a time.
    std::mutex outLock;
    auto note = [&out, &outLock](const std::string &line) {
        std::lock_guard<std::mutex> guard(outLock);
        out << line << std::endl;
    };
    try {
        for (const auto &name : names) {
            koru::simhost::BridgeOptions bridgeOptions{name, linkDir / name, request.framing, note};
            bridges.push_back(std::make_unique<koru::simhost::PortBridge>(machine->process(), bridgeOptions));
            note(name + " is bridged to " + bridges.back()->slavePath() + ", link " + (linkDir / name).string());
        }
    } catch (const std::exception &error) {
        err << "qelsim: " << error.what() << "\n";
        bridges.clear();
        machine->stopPaced();
        return ExitFailed;
    }
    note("Open the link with a serial program (picocom, minicom, pyserial); Ctrl-C stops the bridge.");
    const std::optional<double> wall =
        options.seconds ? std::optional<double>(*options.seconds / options.scale) : std::nullopt;
    signals.wait(wall);
    // The counts once the bridges have stopped (their threads tell nothing more then).
    std::vector<std::pair<std::string, koru::simhost::BridgeCounts>> counts;
    for (const auto &b : bridges) {
        b->stop();
        counts.emplace_back(b->comName(), b->counts());
    }
    bridges.clear();
    machine->stopPaced();
    for (const auto &[name, c] : counts) {
        out << name << ": " << c.toPort << " bytes to the port, " << c.fromPort << " bytes from it, "
            << c.settingsApplied << " settings applied";
        if (c.settingsRefused)
            out << ", " << c.settingsRefused << " refused by the port";
        out << "\n";
    }
    out << "The bridge stopped at machine time " << machineSeconds(*machine) << ".\n";
    return ExitOk;
}

} // namespace koru::qelsim
