// One seeded whole-machine run (see machine_campaign.cpp): the machine, the workload and the
// faults a seed draws, and the checks made throughout and at the end.
#pragma once

#include <cstdint>
#include <string>

namespace koru::campaign {

struct MachineRunOptions {
    unsigned cards = 0;           // 0: drawn (1 to 3); else this many 8-port cards
    unsigned operations = 0;      // 0: drawn (40 to 120)
    double machineSeconds = 0;    // > 0: the workload runs this long in machine time instead
    bool faults = true;           // cable faults, unplugs, pool refusals, sleep, a pulled card
    bool fullDuplexAllPorts = false; // every port cabled to another, traffic both ways
    bool soak = false;            // faults by machine time (a cable fault every few seconds,
                                  // a sleep every few minutes), no card pulled
};

// Runs one seed; false (with what went wrong on stdout) when it found a fault.
bool runMachineSeed(std::uint64_t seed, const MachineRunOptions &options = {});

// What the last run did, for the campaign's report.
struct MachineRunCounts {
    std::uint64_t requests = 0;
    std::uint64_t bytesWritten = 0;
    std::uint64_t bytesRead = 0;
    std::uint64_t faults = 0;
    double machineSeconds = 0;
};
const MachineRunCounts &lastMachineRun();

} // namespace koru::campaign
