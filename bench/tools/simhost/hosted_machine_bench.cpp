// The package on the simulated machine, through the whole stack.
//   BM_EightPortsFullDuplexPaced: the tester's engine (its SerialTest workers, the Windows
//     serial backend) on the built-in machine's eight-port card, four null-modem pairs, every
//     port full duplex at 921600 bit/s, machine time paced at real time: the process's share
//     of one core, its resident memory, and the bytes lost (must be 0).
//   BM_EightPortsFullDuplexStepped: the same eight ports driven through the comm API alone
//     (overlapped WriteFile and ReadFile on every port), the machine stepped as fast as it
//     goes: machine time per wall time (the real-time factor). The engine's workers are
//     threads that need a paced machine, so they are not in this one.
//   BM_BridgedPairAgainstPlainPtys: a block written into one end of two bridged ports on a
//     null modem and read from the other, against the same block over two pty pairs joined
//     by a relay paced at the same line rate: the throughput ratio.
#include <koru_simhost/com_port_route.h>
#include <koru_simhost/package_machine.h>
#include <koru_simhost/port_bridge.h>
#include <koru_win32/process.h>

#include <windows.h>

#include "pty_cable.h"
#include "serialtest.h"
#include "qelserial.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Baud = 921600;

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Context switches of the whole process so far (each a thread that slept or was preempted).
double contextSwitches()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_nvcsw + u.ru_nivcsw);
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

std::filesystem::path freshFolder(const char *name)
{
    auto path = std::filesystem::temp_directory_path() / (std::string("koru-bench-") + name + "-" +
                                                          std::to_string(::getpid()));
    std::filesystem::remove_all(path);
    return path;
}

// The built-in machine booted in a fresh folder.
std::unique_ptr<koru::simhost::PackageMachine> bootMachine(const char *name)
{
    koru::simhost::PackageOptions options;
    options.folder = freshFolder(name);
    options.processImage = "bench.exe";
    auto machine = std::make_unique<koru::simhost::PackageMachine>(options);
    if (!machine->boot())
        return nullptr;
    return machine;
}

void BM_EightPortsFullDuplexPaced(benchmark::State &state)
{
    int argc = 1;
    char name[] = "bench";
    char *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto machine = bootMachine("paced");
    if (!machine) {
        state.SkipWithError("the machine did not boot");
        return;
    }
    std::vector<std::string> names;
    for (const auto &p : machine->ports())
        names.push_back(p.name);
    koru::simhost::ComPortRoute route(names);
    machine->startPaced(1.0);

    const qint32 cycles = static_cast<qint32>(state.range(0)); // patterns per port and direction
    const qint64 block = state.range(2);                       // the pattern's length: one write
    const unsigned portCount = static_cast<unsigned>(state.range(1));
    double cpu = 0, wall = 0, lost = 0, rss = 0, machineSeconds = 0, switches = 0, events = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<SerialTest>> tests;
        for (unsigned port = 0; port < portCount; ++port) {
            auto test = std::make_unique<SerialTest>();
            QelSerial::Settings settings;
            settings.name = QString::fromStdString(machine->ports().at(port).name);
            settings.baudRate = Baud;
            settings.runMode = 2; // full duplex
            test->serial->portName = settings.name;
            for (TestParameters *p : {static_cast<TestParameters *>(test->sendWorker),
                                      static_cast<TestParameters *>(test->recvWorker)}) {
                p->patternType = IncrePattern;
                p->patternText = QString::number(state.range(2));
                p->cyclicTimesMode = CyclicCounted;
                p->cyclicTimes = cycles;
            }
            test->serial->open();
            test->serial->setConfig(settings);
            test->serial->purge();
            tests.push_back(std::move(test));
        }
        const double cpu0 = cpuSeconds();
        const double switches0 = contextSwitches();
        const double events0 = double(machine->host().machine().events().eventsRun());
        const auto wall0 = Clock::now();
        const koru::hw::Ticks machine0 = machine->host().machine().now();
        for (auto &t : tests) {
            t->recvWorkerThread->start();
            emit t->recvThread(t->serial);
        }
        for (auto &t : tests) {
            t->sendWorkerThread->start();
            emit t->sendThread(t->serial);
        }
        for (;;) {
            bool running = false;
            for (auto &t : tests)
                running = running || t->isRunning();
            if (!running)
                break;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        wall += std::chrono::duration<double>(Clock::now() - wall0).count();
        machineSeconds += double(machine->host().machine().now() - machine0) / koru::hw::TicksPerSecond;
        cpu += cpuSeconds() - cpu0;
        switches += contextSwitches() - switches0;
        events += double(machine->host().machine().events().eventsRun()) - events0;
        rss = std::max(rss, residentMegabytes());
        for (auto &t : tests) {
            lost += double(block * cycles) - double(t->recvTotalCount); // each receiver is due the whole stream
            t->serial->purge();
            t->serial->close();
        }
    }
    state.counters["cpu_share"] = cpu / wall; // of one core
    state.counters["switches_per_s"] = switches / wall;
    state.counters["events_per_s"] = events / wall;
    state.counters["rss_MB"] = rss;
    state.counters["bytes_lost"] = lost;
    state.counters["line_s"] = double(block) * cycles * 10 / Baud;
    state.counters["machine_s"] = machineSeconds;
    // Bytes per second of each port and direction, against the line's 92160.
    state.counters["port_Bps"] = double(block) * cycles / wall;
    machine.reset();
}
BENCHMARK(BM_EightPortsFullDuplexPaced)
    ->Args({1440, 8, 256})
    ->Args({90, 8, 4096})
    ->Args({360, 2, 256})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_EightPortsFullDuplexStepped(benchmark::State &state)
{
    auto machine = bootMachine("stepped");
    if (!machine) {
        state.SkipWithError("the machine did not boot");
        return;
    }
    koru::win32::ThreadBinding binding(machine->process());
    const DWORD length = static_cast<DWORD>(state.range(0));
    std::vector<HANDLE> ports;
    for (unsigned port = 0; port < 8; ++port) {
        const std::string com = "\\\\.\\" + machine->ports().at(port).name;
        const std::u16string path(com.begin(), com.end());
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        GetCommState(h, &dcb);
        dcb.BaudRate = Baud;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.fParity = FALSE;
        SetCommState(h, &dcb);
        ports.push_back(h);
    }
    std::vector<std::vector<char>> out(8, std::vector<char>(length, 'x')), in(8, std::vector<char>(length));
    double machineSeconds = 0, wall = 0, lost = 0;
    for (auto _ : state) {
        std::vector<OVERLAPPED> reads(8), writes(8);
        const koru::hw::Ticks t0 = machine->host().machine().now();
        const auto wall0 = Clock::now();
        for (unsigned i = 0; i < 8; ++i) {
            ReadFile(ports[i], in[i].data(), length, nullptr, &reads[i]);
            WriteFile(ports[i], out[i].data(), length, nullptr, &writes[i]);
        }
        for (unsigned i = 0; i < 8; ++i) {
            DWORD n = 0;
            GetOverlappedResult(ports[i], &writes[i], &n, TRUE);
            GetOverlappedResult(ports[i], &reads[i], &n, TRUE);
            lost += double(length) - double(n);
        }
        wall += std::chrono::duration<double>(Clock::now() - wall0).count();
        machineSeconds += double(machine->host().machine().now() - t0) / koru::hw::TicksPerSecond;
    }
    for (HANDLE h : ports)
        CloseHandle(h);
    state.counters["real_time_factor"] = machineSeconds / wall;
    state.counters["bytes_lost"] = lost;
}
BENCHMARK(BM_EightPortsFullDuplexStepped)->Arg(92160)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int openRaw(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B921600);
    t.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Writes `length` bytes into `from` on a thread of its own and reads them from `to`; the
// bytes per second, or 0 when fewer arrived.
double throughput(int from, int to, std::size_t length)
{
    std::vector<char> block(length, 'q');
    const auto wall0 = Clock::now();
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < length) {
            const ssize_t n = ::write(from, block.data() + done, length - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
        }
    });
    std::size_t got = 0;
    char buffer[4096];
    while (got < length) {
        pollfd p{to, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            break;
        const ssize_t n = ::read(to, buffer, sizeof buffer);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    writer.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - wall0).count();
    return got == length ? double(length) / seconds : 0;
}

void BM_BridgedPairAgainstPlainPtys(benchmark::State &state)
{
    const std::size_t length = static_cast<std::size_t>(state.range(0));
    auto machine = bootMachine("bridge");
    if (!machine) {
        state.SkipWithError("the machine did not boot");
        return;
    }
    machine->startPaced(1.0);
    const auto links = machine->folder() / "tty";
    double bridged = 0, plain = 0;
    for (auto _ : state) {
        {
            koru::simhost::PortBridge a(machine->process(), {"COM2", links / "COM2", {}, {}});
            koru::simhost::PortBridge b(machine->process(), {"COM3", links / "COM3", {}, {}});
            const int fa = openRaw((links / "COM2").string());
            const int fb = openRaw((links / "COM3").string());
            std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the settings reach the ports
            bridged = throughput(fa, fb, length);
            ::close(fa);
            ::close(fb);
        }
        koru::test::PtyCable cable(koru::test::Pacing::LineRate);
        cable.line().start();
        const int fa = openRaw("/dev/" + cable.a().name());
        const int fb = openRaw("/dev/" + cable.b().name());
        plain = throughput(fa, fb, length);
        ::close(fa);
        ::close(fb);
    }
    state.counters["bridged_Bps"] = bridged;
    state.counters["plain_Bps"] = plain;
    state.counters["ratio"] = plain > 0 ? bridged / plain : 0;
}
BENCHMARK(BM_BridgedPairAgainstPlainPtys)->Arg(184320)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
