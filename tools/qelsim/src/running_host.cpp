// The commands that keep a machine running: run and bridge, and the host loop they share, which
// serves the power requests other qelsim commands send over the folder's channel.
#include "running_host.h"

#include "machine_open.h"
#include "status_report.h"

#include <chrono>
#include <csignal>
#include <ostream>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <sys/signalfd.h>
#include <unistd.h>

namespace koru::qelsim {

// Ctrl-C and termination end a host's run: the signals are blocked in every thread (the
// machine's and the bridges' threads inherit the mask) and read by the serving thread.
class StopSignals
{
public:
    StopSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, &previous_);
        fd_ = signalfd(-1, &set, SFD_CLOEXEC);
    }
    ~StopSignals()
    {
        if (fd_ >= 0)
            ::close(fd_);
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    sigset_t previous_;
};

namespace {

// The text a request's answer gets, told on the host's output as well, line by line as it is
// written (so the bridges' own lines fall in their places).
class TellingBuffer : public std::streambuf
{
public:
    explicit TellingBuffer(RunningHost &host) : host_(host) {}
    ~TellingBuffer() override
    {
        if (!line_.empty())
            host_.say(line_);
    }

    const std::string &text() const { return text_; }

protected:
    // No put area: every character comes here.
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        text_ += ch;
        if (ch == '\n') {
            host_.say(line_);
            line_.clear();
        } else {
            line_ += ch;
        }
        return c;
    }

private:
    RunningHost &host_;
    std::string text_;
    std::string line_;
};

// How long a bridge's request in service is waited for before a power query.
constexpr std::chrono::milliseconds BridgeDrain{2000};

} // namespace

RunningHost::RunningHost(std::filesystem::path folder, BridgeRequest bridges, RunOptions options, std::ostream &out,
                         std::ostream &err)
    : signals_(std::make_unique<StopSignals>()), folder_(std::move(folder)), request_(std::move(bridges)), options_(options), out_(out), err_(err)
{
}

RunningHost::~RunningHost()
{
    bridges_.clear();
    machine_.reset();
}

void RunningHost::say(const std::string &text)
{
    std::lock_guard<std::mutex> guard(outLock_);
    out_ << text << std::endl;
}

std::string RunningHost::machineSeconds()
{
    const double seconds = static_cast<double>(machine_->host().machine().now()) / koru::hw::TicksPerSecond;
    std::ostringstream text;
    text.precision(1);
    text << std::fixed << seconds << " s";
    return text.str();
}

bool RunningHost::start()
{
    machine_ = openMachine(folder_, FolderUse::Existing, std::nullopt, err_);
    if (!machine_)
        return false;
    if (!channel_) {
        // Requests made while the machine boots wait for it.
        try {
            channel_ = std::make_unique<HostChannel>(folder_);
        } catch (const std::exception &error) {
            err_ << "qelsim: " << error.what() << "; other commands cannot reach this host\n";
        }
    }
    if (!bootMachine(*machine_, err_))
        return false;
    if (!request_.ports.empty())
        return startBridges();
    std::ostringstream intro;
    intro << "Running " << folder_.string() << " at " << options_.scale << " times real time";
    if (options_.seconds)
        intro << " for " << *options_.seconds << " s of machine time";
    intro << "; Ctrl-C stops it.\n";
    writePorts(*machine_, intro);
    std::string text = intro.str();
    text.pop_back();
    say(text);
    machine_->startPaced(options_.scale);
    return true;
}

bool RunningHost::startBridges()
{
    // Every port named must be one of the machine's.
    std::vector<std::string> names;
    for (const auto &text : request_.ports) {
        const auto port = machine_->port(text);
        if (!port) {
            err_ << "qelsim: " << text << " is not a COM port of this machine; its ports are";
            for (const auto &p : machine_->ports())
                err_ << " " << p.name;
            err_ << "\n";
            return false;
        }
        names.push_back(port->name);
    }
    const std::filesystem::path linkDir = request_.linkDir.empty() ? folder_ / "tty" : request_.linkDir;
    machine_->startPaced(options_.scale);
    auto note = [this](const std::string &line) { say(line); };
    try {
        for (const auto &name : names) {
            koru::simhost::BridgeOptions bridgeOptions{name, linkDir / name, request_.framing, note};
            bridges_.push_back(std::make_unique<koru::simhost::PortBridge>(machine_->process(), bridgeOptions));
            note(name + " is bridged to " + bridges_.back()->slavePath() + ", link " + (linkDir / name).string());
        }
    } catch (const std::exception &error) {
        err_ << "qelsim: " << error.what() << "\n";
        bridges_.clear();
        machine_->stopPaced();
        return false;
    }
    note("Open the link with a serial program (picocom, minicom, pyserial); Ctrl-C stops the bridge.");
    return true;
}

bool RunningHost::holdBridges()
{
    bool drained = true;
    for (const auto &bridge : bridges_)
        drained = bridge->hold(BridgeDrain) && drained;
    return drained;
}

void RunningHost::releaseBridges()
{
    for (const auto &bridge : bridges_)
        bridge->release();
}

void RunningHost::stopBridges()
{
    // The counts once the bridges have stopped (their threads tell nothing more then).
    std::vector<std::pair<std::string, koru::simhost::BridgeCounts>> counts;
    for (const auto &b : bridges_) {
        b->stop();
        counts.emplace_back(b->comName(), b->counts());
    }
    bridges_.clear();
    for (const auto &[name, c] : counts) {
        std::ostringstream line;
        line << name << ": " << c.toPort << " bytes to the port, " << c.fromPort << " bytes from it, "
             << c.settingsApplied << " settings applied";
        if (c.settingsRefused)
            line << ", " << c.settingsRefused << " refused by the port";
        say(line.str());
    }
}

bool RunningHost::restart()
{
    machine_.reset();
    if (start())
        return true;
    bridges_.clear();
    machine_.reset();
    return false;
}

int RunningHost::serve()
{
    StopSignals &signals = *signals_;
    say("From another terminal: qelsim sleep|hibernate|wake|shutdown|reboot " + folder_.string());
    const auto deadline =
        options_.seconds ? std::optional<std::chrono::steady_clock::time_point>(
                               std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(*options_.seconds / options_.scale)))
                         : std::nullopt;
    bool stopped = false;
    std::optional<HostAnswer> ending; // a shutdown asked for over the channel
    while (!stopped && !ending) {
        int timeout = -1;
        if (deadline) {
            const auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                break;
            timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        pollfd waits[2] = {{signals.fd(), POLLIN, 0}, {channel_ ? channel_->fd() : -1, POLLIN, 0}};
        if (::poll(waits, 2, timeout) <= 0)
            continue;
        if (waits[0].revents & POLLIN) {
            signalfd_siginfo signal{};
            stopped = ::read(signals.fd(), &signal, sizeof signal) > 0;
            continue;
        }
        if (!(waits[1].revents & POLLIN))
            continue;
        const auto call = channel_->take();
        if (!call)
            continue;
        const std::string &request = call->request();
        say("Process " + std::to_string(call->caller()) + " asks for " + request.substr(0, request.find(' ')) + ":");
        TellingBuffer outText(*this), errText(*this);
        std::ostream out(&outText), err(&errText);
        const HostAnswer answer = serveRequest(*this, call->request(), out, err);
        call->answer(answer.exitCode, outText.text(), errText.text());
        if (answer.hostEnds)
            ending = answer;
    }
    if (ending) {
        say("The host ends.");
        return ending->exitCode == ExitOk ? ExitOk : ExitFailed;
    }
    // A host that ends while its machine sleeps wakes it first, so the programs end on a
    // working machine.
    if (machine_->host().power().state() != PowerSystemWorking) {
        say("Waking the machine before the host ends.");
        machine_->host().power().wake();
    }
    const bool bridged = !bridges_.empty();
    stopBridges();
    machine_->stopPaced();
    if (bridged)
        say("The bridge stopped at machine time " + machineSeconds() + ".");
    else
        say(std::string(stopped ? "Stopped" : "Ran") + " at machine time " + machineSeconds() +
            "; the machine shuts down.");
    return ExitOk;
}

int run(const std::filesystem::path &folder, const RunOptions &options, std::ostream &out, std::ostream &err)
{
    RunningHost host(folder, {}, options, out, err);
    if (!host.start())
        return ExitFailed;
    return host.serve();
}

int bridge(const std::filesystem::path &folder, const BridgeRequest &request, const RunOptions &options,
           std::ostream &out, std::ostream &err)
{
    RunningHost host(folder, request, options, out, err);
    if (!host.start())
        return ExitFailed;
    return host.serve();
}

} // namespace koru::qelsim
