// The test engine over pty pairs, full duplex: each pair is two ports on one cable.
//   BM_FullDuplexPairUnpaced: verified bytes per second and the engine's CPU time per
//     verified megabyte, the cable passing bytes as fast as they come.
//   BM_PairsPaced: 16 pairs paced at 921600 bit/s: the engine's share of one core, its
//     memory, and the data errors seen (must be 0).
// The relays run in a child process, so the figures are the engine's (this process) alone;
// the relay's own CPU time is reported beside them.
#include "pty_cable.h"
#include "serialtest.h"
#include "qelserial.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double residentMegabytes()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb / 1024.0;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

struct ThreadCpu {
    std::string name;
    double seconds = 0;
    double sleeps = 0; // times the thread went to sleep (voluntary context switches)
};

// Voluntary context switches of one thread: each is a sleep, so each is one wake-up.
double taskSleeps(const std::string &task)
{
    std::ifstream status("/proc/self/task/" + task + "/status");
    std::string key;
    while (status >> key) {
        if (key == "voluntary_ctxt_switches:") {
            double n = 0;
            status >> n;
            return n;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// CPU seconds of one thread: the scheduler's nanosecond count where the kernel keeps it, else
// the 10-ms clock ticks of its stat line (too coarse for 32 threads that each use little).
double taskCpuSeconds(const std::string &task, double ticksCpu)
{
    std::ifstream schedstat("/proc/self/task/" + task + "/schedstat");
    double ns = 0;
    if (schedstat >> ns)
        return ns / 1e9;
    return ticksCpu;
}

// CPU seconds of every thread of this process, by thread id.
std::map<int, ThreadCpu> threadCpuSeconds()
{
    std::map<int, ThreadCpu> out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return out;
    while (dirent *e = readdir(dir)) {
        const int tid = std::atoi(e->d_name);
        if (tid <= 0)
            continue;
        std::ifstream stat("/proc/self/task/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; fields >> field; ++i) { // field 3 is the state
            if (i == 14)
                utime = std::atof(field.c_str());
            if (i == 15) {
                stime = std::atof(field.c_str());
                break;
            }
        }
        out[tid] = {line.substr(open + 1, close - open - 1), taskCpuSeconds(e->d_name, (utime + stime) / tick),
                    taskSleeps(e->d_name)};
    }
    closedir(dir);
    return out;
}

double usedSince(const std::map<int, ThreadCpu> &before, int tid, const ThreadCpu &now)
{
    const auto it = before.find(tid);
    return now.seconds - (it == before.end() ? 0.0 : it->second.seconds);
}

// The largest CPU time any one thread used between two snapshots.
double busiestThread(const std::map<int, ThreadCpu> &before, const std::map<int, ThreadCpu> &after)
{
    double most = 0;
    for (const auto &[tid, cpu] : after)
        most = std::max(most, usedSince(before, tid, cpu));
    return most;
}

// CPU time of the threads with the given name between two snapshots.
double threadsNamed(const std::string &name, const std::map<int, ThreadCpu> &before,
                    const std::map<int, ThreadCpu> &after)
{
    double sum = 0;
    for (const auto &[tid, cpu] : after)
        sum += cpu.name == name ? usedSince(before, tid, cpu) : 0.0;
    return sum;
}

// Wake-ups of the threads with the given name between two snapshots.
double wakeupsNamed(const std::string &name, const std::map<int, ThreadCpu> &before,
                    const std::map<int, ThreadCpu> &after)
{
    double sum = 0;
    for (const auto &[tid, cpu] : after) {
        if (cpu.name != name)
            continue;
        const auto it = before.find(tid);
        sum += cpu.sleeps - (it == before.end() ? 0.0 : it->second.sleeps);
    }
    return sum;
}

// Relays for the given pairs, in a child process until stop().
class RelayProcess
{
public:
    RelayProcess(std::vector<std::unique_ptr<koru::test::PtyPair>> &ports, koru::test::Pacing pacing)
    {
        int p[2];
        if (pipe(p) != 0)
            return;
        child = fork();
        if (child == 0) {
            ::close(p[1]);
            std::vector<std::unique_ptr<koru::test::LineRelay>> relays;
            for (size_t i = 0; i + 1 < ports.size(); i += 2) {
                relays.push_back(std::make_unique<koru::test::LineRelay>(ports[i]->masterFd(),
                                                                         ports[i + 1]->masterFd(), pacing));
                relays.back()->start();
            }
            char c;
            [[maybe_unused]] const ssize_t n = ::read(p[0], &c, 1); // until the parent says stop
            for (auto &r : relays)
                r->stop();
            _exit(0);
        }
        ::close(p[0]);
        stopPipe = p[1];
    }
    // Stops the relays; returns the CPU seconds the relay process used.
    double stop()
    {
        if (child <= 0)
            return 0;
        const double before = cpuSeconds(RUSAGE_CHILDREN);
        ::close(stopPipe);
        int status = 0;
        waitpid(child, &status, 0);
        child = -1;
        return cpuSeconds(RUSAGE_CHILDREN) - before;
    }
    ~RelayProcess() { stop(); }

private:
    pid_t child = -1;
    int stopPipe = -1;
};

struct EnginePort {
    SerialTest test;
    int errors = 0;
};

std::unique_ptr<EnginePort> startPort(const std::string &name, qint32 baud)
{
    auto p = std::make_unique<EnginePort>();
    p->test.serial->portName = QString::fromStdString(name);
    QObject::connect(p->test.serial, &QelSerial::sendLogInfo, &p->test,
                     [port = p.get()](qint32 color, QString) { port->errors += color == 0xFF0000; });
    for (TestParameters *w : {static_cast<TestParameters *>(p->test.sendWorker),
                              static_cast<TestParameters *>(p->test.recvWorker)}) {
        w->patternType = IncrePattern;
        w->patternText = QStringLiteral("4096");
        w->cyclicTimesMode = CyclicEndless;
        w->cyclicTimes = -1;
    }
    QelSerial::Settings s;
    s.name = p->test.serial->portName;
    s.baudRate = baud;
    s.runMode = 2; // full duplex
    p->test.serial->open();
    p->test.serial->setConfig(s);
    p->test.serial->purge();
    return p;
}

void runAll(std::vector<std::unique_ptr<EnginePort>> &ports)
{
    for (auto &p : ports) {
        p->test.recvWorkerThread->start();
        emit p->test.recvThread(p->test.serial);
    }
    for (auto &p : ports) {
        p->test.sendWorkerThread->start();
        emit p->test.sendThread(p->test.serial);
    }
}

// Runs the event loop, as the console's does, until `until` holds (checked every 50 ms).
void spin(const std::function<bool()> &until)
{
    if (until())
        return;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (until())
            loop.quit();
    });
    check.start(50);
    loop.exec();
}

void stopAll(std::vector<std::unique_ptr<EnginePort>> &ports)
{
    for (auto &p : ports)
        p->test.stopTest();
    spin([&] {
        for (auto &p : ports)
            if (p->test.isRunning())
                return false;
        return true;
    });
    QCoreApplication::processEvents();
    for (auto &p : ports) {
        p->test.serial->purge();
        p->test.serial->close();
    }
}

qint64 received(const std::vector<std::unique_ptr<EnginePort>> &ports)
{
    qint64 n = 0;
    for (auto &p : ports)
        n += p->test.recvTotalCount;
    return n;
}

int errors(const std::vector<std::unique_ptr<EnginePort>> &ports)
{
    int n = 0;
    for (auto &p : ports)
        n += p->errors;
    return n;
}

void BM_FullDuplexPairUnpaced(benchmark::State &state)
{
    const qint64 volume = state.range(0) << 20; // verified bytes per iteration, both ways
    double engineCpu = 0, relayCpu = 0, wall = 0, busiest = 0;
    qint64 verified = 0;
    int errorCount = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<koru::test::PtyPair>> ptys;
        ptys.push_back(std::make_unique<koru::test::PtyPair>());
        ptys.push_back(std::make_unique<koru::test::PtyPair>());
        RelayProcess relay(ptys, koru::test::Pacing::PassThrough);
        std::vector<std::unique_ptr<EnginePort>> ports;
        for (auto &pty : ptys)
            ports.push_back(startPort(pty->name(), 921600));
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const auto threads0 = threadCpuSeconds();
        const auto t0 = Clock::now();
        runAll(ports);
        spin([&] { return received(ports) >= volume; });
        const double run = std::chrono::duration<double>(Clock::now() - t0).count();
        busiest = std::max(busiest, busiestThread(threads0, threadCpuSeconds()) / run);
        stopAll(ports);
        wall += std::chrono::duration<double>(Clock::now() - t0).count();
        engineCpu += cpuSeconds(RUSAGE_SELF) - cpu0;
        relayCpu += relay.stop();
        verified += received(ports);
        errorCount += errors(ports);
    }
    const double mb = verified / double(1 << 20);
    state.counters["verified_B_per_s"] = verified / wall;
    state.counters["engine_cpu_ms_per_MB"] = 1000 * engineCpu / mb;
    state.counters["relay_cpu_ms_per_MB"] = 1000 * relayCpu / mb;
    state.counters["engine_cores"] = engineCpu / wall; // spread over four worker threads
    state.counters["busiest_thread_cores"] = busiest;   // 1.0 would make that thread the limit
    state.counters["data_errors"] = errorCount;
}
BENCHMARK(BM_FullDuplexPairUnpaced)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PairsPaced(benchmark::State &state)
{
    const int pairs = static_cast<int>(state.range(0));
    const int seconds = static_cast<int>(state.range(1));
    double load = 0, relayLoad = 0, rss = 0, rate = 0, guiLoad = 0, busiest = 0, senders = 0, receivers = 0;
    double sendWakeups = 0, recvWakeups = 0;
    int errorCount = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<koru::test::PtyPair>> ptys;
        for (int i = 0; i < 2 * pairs; ++i)
            ptys.push_back(std::make_unique<koru::test::PtyPair>());
        RelayProcess relay(ptys, koru::test::Pacing::LineRate);
        std::vector<std::unique_ptr<EnginePort>> ports;
        for (auto &pty : ptys)
            ports.push_back(startPort(pty->name(), 921600));
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        const double gui0 = cpuSeconds(RUSAGE_THREAD);
        const auto threads0 = threadCpuSeconds();
        const auto t0 = Clock::now();
        runAll(ports);
        spin([&] { return Clock::now() - t0 >= std::chrono::seconds(seconds); });
        const double wallRun = std::chrono::duration<double>(Clock::now() - t0).count();
        load = (cpuSeconds(RUSAGE_SELF) - cpu0) / wallRun;
        guiLoad = (cpuSeconds(RUSAGE_THREAD) - gui0) / wallRun;
        const auto threads1 = threadCpuSeconds();
        busiest = busiestThread(threads0, threads1) / wallRun;
        senders = threadsNamed("koru-send", threads0, threads1) / wallRun;
        receivers = threadsNamed("koru-recv", threads0, threads1) / wallRun;
        sendWakeups = wakeupsNamed("koru-send", threads0, threads1) / wallRun / (2 * pairs);
        recvWakeups = wakeupsNamed("koru-recv", threads0, threads1) / wallRun / (2 * pairs);
        rss = residentMegabytes();
        rate = received(ports) / wallRun / (2 * pairs);
        stopAll(ports);
        relayLoad = relay.stop() / wallRun;
        errorCount += errors(ports);
    }
    state.counters["engine_cores"] = load;
    state.counters["gui_thread_cores"] = guiLoad; // the event loop that takes the count signals
    state.counters["busiest_thread_cores"] = busiest;
    state.counters["send_threads_cores"] = senders;
    state.counters["recv_threads_cores"] = receivers;
    state.counters["send_wakeups_per_s_per_port"] = sendWakeups; // independent of the machine's load
    state.counters["recv_wakeups_per_s_per_port"] = recvWakeups;
    state.counters["relay_cores"] = relayLoad;
    state.counters["engine_rss_MB"] = rss;
    state.counters["B_per_s_per_port"] = rate;
    state.counters["data_errors"] = errorCount;
}
BENCHMARK(BM_PairsPaced)->Args({1, 3})->Args({16, 5})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
