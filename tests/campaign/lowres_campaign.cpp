// The low-resource sweep: every place where the driver asks for pool or for one of the calls
// that can be refused (IoAllocateIrp and the IoBuild calls, IoAllocateWorkItem, MmMapIoSpace,
// IoConnectInterrupt) is made to fail, once, in turn, in each phase of one whole-machine
// scenario that reaches it: boot, traffic (with the manager's question of which device a
// handle is about), power (sleep and wake, then traffic again) and
// removal (a card pulled out, then the machine shut down and every stack removed).
//
// A first run of the scenario, with nothing refused, lists the fault points: for each phase,
// each site (the return address in the driver's code) with the ordinal of its first request
// in that phase. Fault point K of the list then runs the scenario again with that one request
// refused (a child process each, as every campaign seed). The scenario is deterministic, so
// the refusal lands on the same site; the run checks that it did.
//
// The operation that met the refusal may fail; checked is that it fails cleanly: no stop of
// the machine (the verifier on), every request the scenario made completes exactly once, the
// scenario runs to its end, and at shutdown the driver unloads leaving no pool, DPC, timer,
// work item, interrupt or device behind (the kernel's unload checks).
#include "campaign_run.h"

#include "../e2e/scenarios.h"

#include <koru_kernel/native_io.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <tuple>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Sites are named with the sanitizers' symbolizer where the build has it (the test build);
// elsewhere by address.
#if defined(__SANITIZE_ADDRESS__)
#define KORU_HAVE_SYMBOLIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORU_HAVE_SYMBOLIZER 1
#endif
#endif
#ifdef KORU_HAVE_SYMBOLIZER
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using namespace koru;
using koru::e2e::E2eMachine;
using koru::e2e::Ms;
using koru::kernel::FaultSite;
using koru::kernel::FaultyCall;
using koru::kernel::NativeIo;

enum class Phase { Boot, Traffic, Power, Removal };
constexpr const char *PhaseNames[] = {"boot", "traffic", "power", "removal"};
constexpr const char *CallNames[] = {"IoAllocateIrp", "IoAllocateWorkItem", "MmMapIoSpace", "IoConnectInterrupt"};

constexpr const char *TwoCards = R"toml(
legacy_com_ports = [1, 2]
[[slot]]
slot = 1
[slot.card]
model = "PCI-T320"
ports = 4
board_id = 3
[[slot]]
slot = 2
[slot.card]
model = "PCIE-T220"
ports = 2
[[cable]]
kind = "null-modem"
ends = [{ slot = 1, port = 0 }, { slot = 2, port = 0 }]
[[cable]]
kind = "loopback"
ends = [{ slot = 1, port = 1 }]
)toml";

// A request of the driver that can be refused: its kind and its ordinal among its kind.
struct FaultPoint {
    Phase phase = Phase::Boot;
    bool pool = true;
    FaultyCall call = FaultyCall::AllocateIrp;
    std::uint64_t ordinal = 0;
    const void *caller = nullptr;
};

std::string siteName(const void *caller)
{
#ifdef KORU_HAVE_SYMBOLIZER
    char text[512] = {};
    __sanitizer_symbolize_pc(const_cast<void *>(caller), "%f %S", text, sizeof text);
    if (text[0] != '\0')
        return text;
#endif
    std::ostringstream out;
    out << caller;
    return out.str();
}

std::string describe(const FaultPoint &point)
{
    std::ostringstream out;
    out << PhaseNames[static_cast<int>(point.phase)] << ": "
        << (point.pool ? "pool allocation" : CallNames[static_cast<int>(point.call)]) << " #" << point.ordinal << " at "
        << siteName(point.caller);
    return out.str();
}

bool isPackageDriver(PDRIVER_OBJECT driver)
{
    static const std::u16string name = u"\\Driver\\serQelVex";
    const UNICODE_STRING &n = driver->DriverName;
    return n.Length / sizeof(WCHAR) == name.size() &&
           std::equal(name.begin(), name.end(), reinterpret_cast<const char16_t *>(n.Buffer));
}

// One run of the scenario. With `refuse` the request at that point fails; the observer
// records every request of the driver, by phase.
class Scenario
{
public:
    explicit Scenario(const FaultPoint *refuse) : refuse_(refuse) {}

    bool run()
    {
        auto owned = std::make_unique<E2eMachine>(TwoCards);
        E2eMachine &machine = *owned;
        koru::campaign::nameSeedInBugChecks();
        auto &kernel = machine.host().kernel();
        kernel.setFaultSiteObserver([this](const FaultSite &site) {
            // The package's driver only; the machine's own bus driver is not under test.
            if (site.driver == nullptr || !isPackageDriver(site.driver))
                return;
            FaultPoint point;
            point.phase = phase_;
            point.pool = site.pool;
            point.call = site.call;
            point.ordinal = site.ordinal;
            point.caller = site.caller;
            seen_.push_back(point);
            if (site.refused)
                refused_.push_back(point);
        });
        if (refuse_ != nullptr) {
            if (refuse_->pool)
                kernel.failNthDriverAllocation(refuse_->ordinal - kernel.driverAllocations());
            else
                kernel.failNthCall(refuse_->call, refuse_->ordinal - kernel.driverCalls(refuse_->call));
        }

        phase_ = Phase::Boot;
        (void)machine.boot(); // may come up short of a port or a card
        phase_ = Phase::Traffic;
        traffic(machine);
        phase_ = Phase::Power;
        auto &power = machine.host().power();
        if (power.sleep(PowerSystemSleeping3).reached)
            power.wake();
        machine.runUntilIdle();
        traffic(machine);
        phase_ = Phase::Removal;
        machine.host().pullCard(2);
        machine.runUntilIdle();
        // The machine's destruction removes every stack and unloads the driver with its checks.
        owned.reset();
        bool ok = requestsDone();
        if (refuse_ != nullptr && (refused_.size() != 1 || refused_[0].caller != refuse_->caller)) {
            std::cout << "lowres: the refusal did not land on " << describe(*refuse_) << std::endl;
            ok = false;
        }
        return ok;
    }

    const std::vector<FaultPoint> &seen() const { return seen_; }

private:
    void traffic(E2eMachine &machine)
    {
        auto a = machine.port(1, 0);
        auto b = machine.port(2, 0);
        if (!a || !b)
            return;
        auto fa = machine.open(a->name);
        auto fb = machine.open(b->name);
        // A program registering for the notifications of its handles: the manager asks each
        // port which device they are about.
        for (const auto &port : {a, b})
            (void)machine.host().pnp().queryTargetDevice(*port->node);
        if (fa && fb) {
            SERIAL_BAUD_RATE baud{115200};
            SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
            SERIAL_TIMEOUTS timeouts{};
            timeouts.ReadTotalTimeoutConstant = 500;
            for (auto &f : {fa, fb}) {
                (void)machine.io().deviceControl(f, IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud, nullptr, 0);
                (void)machine.io().deviceControl(f, IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line, nullptr, 0);
                (void)machine.io().deviceControl(f, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0);
            }
            SERIAL_QUEUE_SIZE queue{32768, 4096};
            (void)machine.io().deviceControl(fb, IOCTL_SERIAL_SET_QUEUE_SIZE, &queue, sizeof queue, nullptr, 0);
            ULONG mask = SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY;
            (void)machine.io().deviceControl(fb, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0);
            track(machine.io().deviceControlAsync(fb, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events_, sizeof events_,
                                                  counter()));
            // The buffers live as long as the scenario: a request may outlast this phase.
            const auto &data = buffers_.emplace_back(koru::e2e::pattern(200));
            auto &in = buffers_.emplace_back(200);
            track(machine.io().readAsync(fb, in.data(), 200, counter()));
            track(machine.io().writeAsync(fa, data.data(), 200, counter()));
            machine.host().machine().runUntil([this] { return allDone(); }, 2'000 * Ms);
            ULONG purge = SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR;
            (void)machine.io().deviceControl(fa, IOCTL_SERIAL_PURGE, &purge, sizeof purge, nullptr, 0);
        }
        machine.close(fa);
        machine.close(fb);
        machine.runFor(10 * Ms);
    }

    koru::kernel::NativeCompletion counter()
    {
        const std::size_t index = completions_.size();
        completions_.push_back(0);
        return [this, index](NTSTATUS, ULONG_PTR) { ++completions_[index]; };
    }
    void track(std::shared_ptr<koru::kernel::NativeRequest> request)
    {
        made_.push_back(request != nullptr);
    }
    bool allDone() const
    {
        for (std::size_t i = 0; i < completions_.size(); ++i)
            if (made_[i] && completions_[i] == 0)
                return false;
        return true;
    }
    bool requestsDone() const
    {
        bool ok = true;
        for (std::size_t i = 0; i < completions_.size(); ++i) {
            const unsigned expected = made_[i] ? 1 : 0;
            if (completions_[i] != expected) {
                std::cout << "lowres: request " << i << " completed " << completions_[i] << " times" << std::endl;
                ok = false;
            }
        }
        return ok;
    }

    const FaultPoint *refuse_;
    Phase phase_ = Phase::Boot;
    std::vector<FaultPoint> seen_;
    std::vector<FaultPoint> refused_;
    std::vector<unsigned> completions_;
    std::vector<bool> made_;
    ULONG events_ = 0;
    std::deque<std::vector<std::uint8_t>> buffers_;
};

// The first request of each site in each phase, in the order the first run met them.
std::vector<FaultPoint> faultPoints()
{
    Scenario first(nullptr);
    if (!first.run())
        ADD_FAILURE() << "the scenario fails with nothing refused";
    std::vector<FaultPoint> points;
    std::set<std::tuple<int, bool, int, const void *>> taken;
    for (const auto &point : first.seen())
        if (taken.insert({static_cast<int>(point.phase), point.pool, static_cast<int>(point.call), point.caller}).second)
            points.push_back(point);
    return points;
}

TEST(LowResourceSweep, EverySiteRefusedInEveryPhaseFailsCleanly)
{
    const auto points = faultPoints();
    std::set<std::pair<bool, const void *>> sites;
    std::map<std::string, unsigned> byKind;
    for (const auto &point : points) {
        sites.insert({point.pool, point.caller});
        ++byKind[point.pool ? "pool allocation" : CallNames[static_cast<int>(point.call)]];
    }
    std::cout << "lowres: " << points.size() << " fault points at " << sites.size() << " sites:";
    for (const auto &[kind, count] : byKind)
        std::cout << " " << count << " " << kind;
    std::cout << std::endl;
    if (!koru::campaign::campaignOptions().quiet)
        for (std::size_t i = 0; i < points.size(); ++i)
            std::cout << "  " << i + 1 << ". " << describe(points[i]) << std::endl;
    const auto failed = koru::campaign::forEachSeed("lowres", points.size(), [&](std::uint64_t k) {
        if (k == 0 || k > points.size())
            return true; // past the list: nothing to refuse
        Scenario refused(&points[k - 1]);
        return refused.run();
    });
    EXPECT_EQ(failed, 0u);
}

} // namespace
