// The soak: four eight-port cards, every port joined to another by a null modem, traffic both
// ways on every line (each port keeps a read and a write going), the seed's rates, framing,
// handshakes and timeouts, and faults by machine time (a cable fault every few seconds, a pool
// refusal every minute or so, a sleep and wake every few minutes), for an hour of machine time
// unless --machine-seconds says otherwise. The checks of the seeded whole-machine runs hold
// throughout (every request once, every byte accounted for, the verifier, the unload checks).
#include "campaign_run.h"
#include "machine_workload.h"

#include <gtest/gtest.h>

#include <iostream>

namespace {

TEST(Soak, FourCardsOfEightPortsFullDuplexWithFaults)
{
    koru::campaign::MachineRunOptions options;
    options.cards = 4;
    options.fullDuplexAllPorts = true;
    options.soak = true;
    options.machineSeconds = koru::campaign::campaignOptions().machineSeconds > 0
                                 ? koru::campaign::campaignOptions().machineSeconds
                                 : 3600;
    const auto failed = koru::campaign::forEachSeed(
        "soak", 1,
        [&](std::uint64_t seed) {
            const bool ok = koru::campaign::runMachineSeed(seed, options);
            const auto &counts = koru::campaign::lastMachineRun();
            std::cout << "soak seed " << seed << ": " << counts.machineSeconds << " s of machine time, "
                      << counts.requests << " requests, " << counts.bytesWritten << " bytes written, "
                      << counts.bytesRead << " bytes read, " << counts.faults << " faults" << std::endl;
            return ok;
        },
        "--machine-seconds " + std::to_string(options.machineSeconds));
    EXPECT_EQ(failed, 0u);
}

} // namespace
