// How fast the card model moves characters: four 8-port cards, every port on a null modem to
// a port of another card, all sending and receiving at 921600 bit/s, served by an interrupt
// service that moves data through the burst window as the driver does.
//
// Counters: characters moved per wall-clock second, machine seconds simulated per wall-clock
// second (the real-time factor), register accesses per character, peak memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <algorithm>
#include <unordered_set>
#include <vector>

#include <koru_hw/cable.h>
#include <koru_hw/card.h>
#include <koru_hw/interrupt_line.h>
#include <koru_hw/uart_registers.h>

namespace {

using namespace koru::hw;

// An event queue as a machine would keep one: a binary heap of (time, order) with the
// function inside; cancelled events are skipped when they come up.
class HeapScheduler final : public Scheduler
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
    void runUntil(Ticks until)
    {
        while (!heap_.empty() && heap_.front().at <= until) {
            std::pop_heap(heap_.begin(), heap_.end(), later);
            Entry e = std::move(heap_.back());
            heap_.pop_back();
            if (!cancelled_.empty() && cancelled_.erase(e.id))
                continue;
            now_ = e.at;
            ++ran_;
            e.fn();
        }
        now_ = until;
    }
    std::uint64_t ran() const { return ran_; }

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

struct Rig {
    HeapScheduler sched;
    InterruptLine line{10};
    std::vector<std::unique_ptr<Card>> cards;
    std::vector<std::unique_ptr<NullModemCable>> cables;
    bool servicePending = false;
    std::uint64_t moved = 0;
    std::uint32_t fill = 0x03020100;

    Rig()
    {
        for (int c = 0; c < 4; ++c) {
            CardConfig conf;
            conf.ports = 8;
            cards.push_back(std::make_unique<Card>(sched, conf));
            cards.back()->attachInterrupt(line);
        }
        for (int c = 0; c < 4; c += 2)
            for (unsigned p = 0; p < 8; ++p)
                cables.push_back(
                    std::make_unique<NullModemCable>(sched, cards[c]->port(p), cards[c + 1]->port(p)));
        line.setListener([this](bool up) {
            if (up && !servicePending) {
                servicePending = true;
                sched.scheduleAt(sched.now(), [this] { service(); });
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
    }

    std::uint64_t services = 0;
    void service()
    {
        ++services;
        servicePending = false;
        for (int pass = 0; pass < 4 && line.asserted(); ++pass) {
            for (auto &card : cards) {
                card->write8(uart::IntGate, 0);
                for (unsigned p = 0; p < 8; ++p)
                    servePort(*card, card->sliceOffset(p));
                card->write8(uart::IntGate, 0xFF);
            }
        }
    }

    void servePort(Card &card, std::uint32_t base)
    {
        const std::uint8_t src = card.read8(base + uart::IntSrc);
        if (src & uart::SrcLineStatus)
            card.read8(base + uart::Lsr);
        if (src & (uart::SrcRxData | uart::SrcRxTimeout)) {
            const unsigned n = card.read8(base + uart::RxLvl);
            unsigned i = 0;
            std::uint32_t sum = 0;
            for (; i + 4 <= n; i += 4)
                sum += card.read32(base + uart::FifoWindow + i);
            for (unsigned k = 0; i < n; ++i, ++k)
                sum += card.read8(base + uart::FifoWindow + k);
            benchmark::DoNotOptimize(sum);
            moved += n;
        }
        if (src & uart::SrcTx) {
            const unsigned room = 128 - card.read8(base + uart::TxLvl);
            for (unsigned i = 0; i + 4 <= room; i += 4)
                card.write32(base + uart::FifoWindow + i, fill += 0x04040404);
        }
    }

    std::uint64_t accesses() const
    {
        std::uint64_t n = 0;
        for (const auto &card : cards)
            for (unsigned p = 0; p < 8; ++p)
                for (unsigned k = 0; k < 4; ++k)
                    n += card->port(p).counters().total(static_cast<AccessKind>(k));
        return n;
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

void BM_FourEightPortCardsAt921600(benchmark::State &state)
{
    Rig rig;
    // Kick every transmitter once: the driver's write start.
    for (auto &card : rig.cards)
        for (unsigned p = 0; p < 8; ++p) {
            card->write8(card->sliceOffset(p) + uart::Ier, 0x0D);
            card->write8(card->sliceOffset(p) + uart::Ier, 0x0F);
        }
    const Ticks step = TicksPerSecond / 10; // 100 ms of machine time per iteration
    const std::uint64_t accessesBefore = rig.accesses();
    std::uint64_t movedBefore = rig.moved;
    double simulated = 0;
    for (auto _ : state) {
        rig.sched.runUntil(rig.sched.now() + step);
        simulated += 0.1;
    }
    const double moved = static_cast<double>(rig.moved - movedBefore);
    state.counters["chars_per_s"] = benchmark::Counter(moved, benchmark::Counter::kIsRate);
    state.counters["realtime_factor"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
    state.counters["accesses_per_char"] =
        moved > 0 ? static_cast<double>(rig.accesses() - accessesBefore) / moved : 0;
    state.counters["machine_chars_per_s"] = moved / simulated;
    state.counters["peak_MB"] = peakMegabytes();
    state.counters["events_per_machine_s"] = static_cast<double>(rig.sched.ran()) / simulated;
    std::uint64_t wakes = 0;
    for (const auto &c : rig.cables)
        wakes += c->stats().wakeups;
    state.counters["wakes_per_machine_s"] = static_cast<double>(wakes) / simulated;
    state.counters["services_per_machine_s"] = static_cast<double>(rig.services) / simulated;
}
BENCHMARK(BM_FourEightPortCardsAt921600)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
