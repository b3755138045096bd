// How fast the card model moves characters: four 8-port cards, every port on a null modem to
// a port of another card, all sending and receiving at 921600 bit/s, served by an interrupt
// service that reads what a driver reads: INTSRC, then RXLVL and 4-byte burst reads, TXLVL and
// 4-byte burst writes. Run twice: on the machine's own event queue (what a simulated machine
// pays), and on a minimal single-threaded ordered queue (what the card model alone costs).
//
// Counters: characters received per wall-clock second, machine seconds simulated per
// wall-clock second (the real-time factor), register accesses and machine events per
// character, peak memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include <koru_hw/cable.h>
#include <koru_hw/card.h>
#include <koru_hw/interrupt_line.h>
#include <koru_hw/uart_registers.h>
#include <koru_machine/event_queue.h>

namespace {

using namespace koru::hw;

// A single-threaded event queue: a binary heap of (time, order); cancelled events are skipped
// when they come up. Same interface and ordering as the machine's queue, without its lock.
class HeapQueue final : public Scheduler
{
public:
    Ticks now() const override { return now_; }
    EventHandle scheduleAt(Ticks at, std::function<void()> fn) override
    {
        const EventHandle id = next_++;
        heap_.push_back(Entry{at < now_ ? now_ : at, id, std::move(fn)});
        std::push_heap(heap_.begin(), heap_.end(), later);
        return id;
    }
    void cancel(EventHandle id) override { cancelled_.insert(id); }
    bool runNext(Ticks limit)
    {
        while (!heap_.empty() && heap_.front().at <= limit) {
            std::pop_heap(heap_.begin(), heap_.end(), later);
            Entry e = std::move(heap_.back());
            heap_.pop_back();
            if (!cancelled_.empty() && cancelled_.erase(e.id))
                continue;
            now_ = e.at;
            ++ran_;
            e.fn();
            return true;
        }
        return false;
    }
    void advanceTo(Ticks t)
    {
        if (t > now_)
            now_ = t;
    }
    std::uint64_t eventsRun() const { return ran_; }

private:
    struct Entry {
        Ticks at;
        EventHandle id;
        std::function<void()> fn;
    };
    static bool later(const Entry &a, const Entry &b) { return a.at != b.at ? a.at > b.at : a.id > b.id; }
    Ticks now_ = 0;
    EventHandle next_ = 1;
    std::uint64_t ran_ = 0;
    std::vector<Entry> heap_;
    std::unordered_set<EventHandle> cancelled_;
};

template <typename Queue>
struct Rig {
    Queue events;
    InterruptLine line{10};
    std::vector<std::unique_ptr<Card>> cards;
    std::vector<std::unique_ptr<NullModemCable>> cables;
    bool servicePending = false;
    std::uint64_t services = 0;
    std::uint32_t fill = 0x03020100;

    Rig()
    {
        for (int c = 0; c < 4; ++c) {
            CardConfig conf;
            conf.ports = 8;
            cards.push_back(std::make_unique<Card>(events, conf));
            cards.back()->attachInterrupt(line);
        }
        for (int c = 0; c < 4; c += 2)
            for (unsigned p = 0; p < 8; ++p)
                cables.push_back(
                    std::make_unique<NullModemCable>(events, cards[c]->port(p), cards[c + 1]->port(p)));
        // The processor takes the interrupt as soon as the line rises.
        line.setListener([this](bool up) {
            if (up && !servicePending) {
                servicePending = true;
                events.scheduleAt(events.now(), [this] { service(); });
            }
        });
        for (auto &card : cards) {
            for (unsigned p = 0; p < 8; ++p) {
                const std::uint32_t base = card->sliceOffset(p);
                // 921600 from the rate table, triggers 96 and 16, all interrupts on.
                card->write8(base + uart::Mode, 0x20);
                card->write8(base + uart::Sample, 12);
                card->write8(base + uart::Dll, 4);
                card->write8(base + uart::Dlm, 0);
                card->write8(base + uart::ClkSel, 8);
                card->write8(base + uart::Mode, 0xE0);
                card->write8(base + uart::Lcr, 0x03);
                card->write8(base + uart::RxTrig, 96);
                card->write8(base + uart::TxTrig, 16);
                card->write8(base + uart::Fcr, 0x5F);
                card->write8(base + uart::Ier, 0x0F);
            }
        }
        // Every transmitter kicked once, as the driver's write start does.
        for (auto &card : cards)
            for (unsigned p = 0; p < 8; ++p) {
                card->write8(card->sliceOffset(p) + uart::Ier, 0x0D);
                card->write8(card->sliceOffset(p) + uart::Ier, 0x0F);
            }
    }

    void runFor(koru::hw::Ticks d)
    {
        const koru::hw::Ticks end = events.now() + d;
        while (events.runNext(end)) {
        }
        events.advanceTo(end);
    }

    void service()
    {
        ++services;
        servicePending = false;
        // Passes over every port until the line falls (a bound keeps a model fault from
        // hanging the benchmark).
        for (int pass = 0; pass < 4 && line.asserted(); ++pass)
            for (auto &card : cards)
                for (unsigned p = 0; p < 8; ++p)
                    servePort(*card, card->sliceOffset(p));
    }

    void servePort(Card &card, std::uint32_t base)
    {
        const std::uint8_t src = card.read8(base + uart::IntSrc);
        if (src & (uart::SrcRxData | uart::SrcRxTimeout)) {
            // Machine time stands still during the service: exactly `n` bytes are there.
            const unsigned n = card.read8(base + uart::RxLvl);
            std::uint32_t sum = 0;
            for (unsigned i = 0; i < n; i += 4)
                sum += card.read32(base + uart::FifoWindow);
            benchmark::DoNotOptimize(sum);
        }
        if (src & uart::SrcTx) {
            const unsigned room = uart::FifoSize - card.read8(base + uart::TxLvl);
            for (unsigned i = 0; i + 4 <= room; i += 4)
                card.write32(base + uart::FifoWindow, fill += 0x04040404);
        }
    }

    template <typename F>
    std::uint64_t sumPorts(F f) const
    {
        std::uint64_t n = 0;
        for (const auto &card : cards)
            for (unsigned p = 0; p < 8; ++p)
                n += f(card->port(p).counters());
        return n;
    }
    std::uint64_t accesses() const
    {
        return sumPorts([](const ChannelCounters &c) {
            std::uint64_t n = 0;
            for (unsigned k = 0; k < 4; ++k)
                n += c.total(static_cast<AccessKind>(k));
            return n;
        });
    }
    std::uint64_t received() const
    {
        return sumPorts([](const ChannelCounters &c) { return c.rxChars; });
    }
    std::uint64_t lost() const
    {
        return sumPorts([](const ChannelCounters &c) { return c.overruns; });
    }
};

double peakMegabytes()
{
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    double mb = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            mb = std::atof(line + 6) / 1024.0;
    }
    std::fclose(f);
    return mb;
}

template <typename Queue>
void BM_FourEightPortCardsAt921600(benchmark::State &state)
{
    Rig<Queue> rig;
    const koru::hw::Ticks step = TicksPerSecond / 10; // 100 ms of machine time per iteration
    rig.runFor(step);                                 // past the start-up
    const std::uint64_t accessesBefore = rig.accesses();
    const std::uint64_t receivedBefore = rig.received();
    const std::uint64_t eventsBefore = rig.events.eventsRun();
    double simulated = 0;
    for (auto _ : state) {
        rig.runFor(step);
        simulated += 0.1;
    }
    const double chars = static_cast<double>(rig.received() - receivedBefore);
    const auto perChar = [chars](std::uint64_t n) { return chars > 0 ? static_cast<double>(n) / chars : 0.0; };
    state.counters["chars_per_s"] = benchmark::Counter(chars, benchmark::Counter::kIsRate);
    state.counters["x_real_time"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
    state.counters["accesses_per_char"] = perChar(rig.accesses() - accessesBefore);
    state.counters["events_per_char"] = perChar(rig.events.eventsRun() - eventsBefore);
    state.counters["machine_chars_per_s"] = chars / simulated;
    state.counters["overruns"] = static_cast<double>(rig.lost());
    state.counters["peak_MB"] = peakMegabytes();
}
BENCHMARK_TEMPLATE(BM_FourEightPortCardsAt921600, koru::machine::EventQueue)
    ->Name("FourEightPortCardsAt921600/machine_queue")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_TEMPLATE(BM_FourEightPortCardsAt921600, HeapQueue)
    ->Name("FourEightPortCardsAt921600/model_alone")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
