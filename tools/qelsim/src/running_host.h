// A machine folder hosted for as long as `qelsim run` or `qelsim bridge` runs: booted, paced,
// its COM ports bridged, until Ctrl-C, its time, or a shutdown asked for over the folder's
// channel; the power commands of other terminals are served between (power_commands.cpp).
#pragma once

#include "host_channel.h"
#include "qelsim.h"

#include <koru_simhost/package_machine.h>
#include <koru_simhost/port_bridge.h>

#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace koru::qelsim {

class StopSignals;

class RunningHost
{
public:
    // `bridges.ports` empty: the machine runs without bridges (`qelsim run`).
    RunningHost(std::filesystem::path folder, BridgeRequest bridges, RunOptions options, std::ostream &out,
                std::ostream &err);
    ~RunningHost();
    RunningHost(const RunningHost &) = delete;
    RunningHost &operator=(const RunningHost &) = delete;

    // Hosts the folder (its channel listens from then on, the first time), boots it, paces it
    // and bridges the ports; false with a message on `err`.
    bool start();
    // Serves the channel until a stop signal, the run's time, or a shutdown it was asked for;
    // then stops the bridges (their counts told) and the pacing. Exit code.
    int serve();

    // For the power requests, on the serving thread:
    koru::simhost::PackageMachine &machine() { return *machine_; }
    const std::filesystem::path &folder() const { return folder_; }
    // Holds every bridge's port requests while the machine is down; false when a bridge still
    // had one in service after a while (the power query then meets it).
    bool holdBridges();
    void releaseBridges();
    // The programs end before the machine shuts down: the bridges stop, their counts told.
    void stopBridges();
    // The machine (shut down already) let go, and the folder hosted and booted again.
    bool restart();
    // A line on the host's output (the bridges' threads write there too).
    void say(const std::string &text);

private:
    bool startBridges();
    std::string machineSeconds();

    std::unique_ptr<StopSignals> signals_; // first: every thread the host starts has them blocked
    std::filesystem::path folder_;
    BridgeRequest request_;
    RunOptions options_;
    std::ostream &out_;
    std::ostream &err_;
    std::mutex outLock_;
    std::unique_ptr<HostChannel> channel_;
    std::unique_ptr<koru::simhost::PackageMachine> machine_;
    std::vector<std::unique_ptr<koru::simhost::PortBridge>> bridges_;
};

// What serving a request from the channel came to.
struct HostAnswer {
    int exitCode = ExitOk;
    bool hostEnds = false; // the machine was shut down
};
HostAnswer serveRequest(RunningHost &host, const std::string &request, std::ostream &out, std::ostream &err);

// The request line sent to a running host for a power command.
std::string requestLine(const PowerRequest &request);

} // namespace koru::qelsim
