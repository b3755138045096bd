// What every campaign program shares: its command line (a first seed, a count of seeds or a
// time to run for), the loop over seeds, the replay command a failure prints, and the summary
// line of what ran and what was found.
//
//   <program> [--seed N] [--count M] [--seconds S] [--machine-seconds T] [--quiet] [--in-process]
//
// Each seed runs in a child process of its own, so that a bug check (which stops the process)
// ends that seed only; --in-process runs them in the program itself (the replay does, so that
// a debugger sees the stop).
// Seeds run from N (1 by default) upwards, M of them (default: the program's own), or as many
// as S seconds of wall time allow when S is given. A failing seed names itself and the one-line
// command that replays it exactly: the same program with --seed N --count 1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace koru::campaign {

struct CampaignOptions {
    std::uint64_t firstSeed = 1;
    std::uint64_t count = 0; // 0: the program's default
    double seconds = 0;      // > 0: run for this long instead of a count
    bool quiet = false;
    bool inProcess = false; // each seed runs in a child process unless this is set
    double machineSeconds = 0; // --machine-seconds: how long a run lasts in machine time (the soak)
};

// Parses the campaign's own arguments (GoogleTest's are removed before); exits with a usage
// text on a bad one.
CampaignOptions parseCampaignOptions(int argc, char **argv, const char *program);
const CampaignOptions &campaignOptions();
// The program as it was started, for replay commands.
const std::string &campaignProgram();

// The one-line command that replays `seed` exactly (extra arguments are appended).
std::string replayCommand(std::uint64_t seed, const std::string &extra = {});

// Runs `one` for each seed the options ask for (`defaultCount` when they name no count or
// time), with the bug-check context naming the seed and its replay command. `one` returns
// false when the seed found a fault; the loop goes on with the next seed and the summary
// counts the seeds that found one. Returns the number of failing seeds.
std::uint64_t forEachSeed(const char *campaign, std::uint64_t defaultCount,
                          const std::function<bool(std::uint64_t seed)> &one,
                          const std::string &extraReplayArguments = {});

// Names the running seed and its replay command in bug-check reports again (after something
// else, a machine harness, named itself there).
void nameSeedInBugChecks();

// A line of the campaign's report on stdout (nothing with --quiet).
void report(const std::string &line);

} // namespace koru::campaign
