// Bytes per second through QelSerial over a pty pair: writing, reading, and both directions
// at once through a loopback (the test engine's full-duplex case); and the idle read time.
#include "qelserial.h"
#include "pty_pair.h"

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

using koru::test::PtyPair;

namespace {

bool openConfigured(QelSerial &port, const PtyPair &pty)
{
    if (!port.openByName(QString::fromStdString(pty.name())))
        return false;
    QelSerial::Settings s;
    s.baudRate = 921600;
    return port.setConfig(s);
}

void BM_Write(benchmark::State &state)
{
    PtyPair pty;
    QelSerial port;
    if (!openConfigured(port, pty)) {
        state.SkipWithError("cannot open the pty");
        return;
    }
    const std::string block(static_cast<size_t>(state.range(0)), '\x55');
    for (auto _ : state) {
        if (port.write(block.data(), static_cast<qint64>(block.size())) != state.range(0)) {
            state.SkipWithError("short write");
            break;
        }
        benchmark::DoNotOptimize(pty.readMaster(block.size(), 5000));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    port.close();
}
BENCHMARK(BM_Write)->Arg(64)->Arg(1024)->Arg(4096);

void BM_Read(benchmark::State &state)
{
    PtyPair pty;
    QelSerial port;
    if (!openConfigured(port, pty)) {
        state.SkipWithError("cannot open the pty");
        return;
    }
    const std::string block(static_cast<size_t>(state.range(0)), '\xAA');
    std::string buf(block.size(), '\0');
    for (auto _ : state) {
        pty.writeMaster(block);
        qint64 got = 0;
        while (got < state.range(0)) {
            const qint64 n = port.read(buf.data() + got, state.range(0) - got);
            if (n <= 0)
                break;
            got += n;
        }
        if (got != state.range(0)) {
            state.SkipWithError("short read");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    port.close();
}
BENCHMARK(BM_Read)->Arg(64)->Arg(1024)->Arg(4096);

// A writer thread and a reader thread on one object, bytes looped back by the far end.
void BM_FullDuplexLoopback(benchmark::State &state)
{
    PtyPair pty;
    QelSerial port;
    if (!openConfigured(port, pty)) {
        state.SkipWithError("cannot open the pty");
        return;
    }
    pty.startLoopback();
    const qint64 blockSize = 4096;
    const qint64 perRound = blockSize * state.range(0);
    const std::string block(static_cast<size_t>(blockSize), '\x33');
    std::string buf(static_cast<size_t>(blockSize), '\0');
    for (auto _ : state) {
        std::thread writer([&] {
            for (qint64 i = 0; i < state.range(0); ++i)
                port.write(block.data(), blockSize);
        });
        qint64 got = 0;
        int idle = 0;
        while (got < perRound && idle < 10) {
            const qint64 n = port.read(buf.data(), blockSize);
            if (n < 0)
                break;
            idle = n == 0 ? idle + 1 : 0;
            got += n;
        }
        writer.join();
        if (got != perRound) {
            state.SkipWithError("bytes lost in the loopback");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * perRound * 2); // out and back in
    pty.stopLoopback();
    port.close();
}
BENCHMARK(BM_FullDuplexLoopback)->Arg(16)->UseRealTime();

// How long a read on an idle line takes: the read time limit the workers' loops poll with.
void BM_IdleRead(benchmark::State &state)
{
    PtyPair pty;
    QelSerial port;
    if (!openConfigured(port, pty)) {
        state.SkipWithError("cannot open the pty");
        return;
    }
    char buf[4096];
    for (auto _ : state) {
        if (port.read(buf, sizeof buf) != 0) {
            state.SkipWithError("data on an idle line");
            break;
        }
    }
    port.close();
}
BENCHMARK(BM_IdleRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(25);

} // namespace

BENCHMARK_MAIN();
