// The campaign programs' command line, seed loop and report.
#include "campaign_run.h"

#include <koru_machine/bug_check.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace koru::campaign {

namespace {

CampaignOptions g_options;
std::string g_program;
std::uint64_t g_currentSeed = 0;
std::string g_currentCampaign;
std::string g_extra;

[[noreturn]] void usage(const char *program, const std::string &problem)
{
    std::cerr << program << ": " << problem << "\n"
              << "usage: " << program << " [--seed N] [--count M] [--seconds S] [--machine-seconds T] [--quiet] [--in-process]\n";
    std::exit(2);
}

std::uint64_t number(const char *program, const char *flag, const char *text)
{
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (text[0] == '\0' || text[0] == '-' || end == nullptr || *end != '\0')
        usage(program, std::string(flag) + " takes a whole number, not \"" + text + "\"");
    return value;
}

// Runs one seed in a child process (unless --in-process), so that a bug check, which stops the
// process, ends only that seed and the campaign goes on with the next.
bool runIsolated(const std::function<bool(std::uint64_t)> &one, std::uint64_t seed)
{
    if (g_options.inProcess)
        return one(seed);
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = ::fork();
    if (child < 0)
        return one(seed);
    if (child == 0) {
        const bool ok = one(seed);
        std::cout.flush();
        std::cerr.flush();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

CampaignOptions parseCampaignOptions(int argc, char **argv, const char *program)
{
    g_program = argc > 0 ? argv[0] : program;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        auto value = [&](const char *flag) {
            if (i + 1 >= argc)
                usage(program, std::string(flag) + " needs a value");
            return argv[++i];
        };
        if (std::strcmp(arg, "--seed") == 0) {
            g_options.firstSeed = number(program, "--seed", value("--seed"));
        } else if (std::strcmp(arg, "--count") == 0) {
            g_options.count = number(program, "--count", value("--count"));
        } else if (std::strcmp(arg, "--seconds") == 0) {
            const char *text = value("--seconds");
            char *end = nullptr;
            g_options.seconds = std::strtod(text, &end);
            if (end == text || *end != '\0' || g_options.seconds <= 0)
                usage(program, std::string("--seconds takes a positive number, not \"") + text + "\"");
        } else if (std::strcmp(arg, "--machine-seconds") == 0) {
            const char *text = value("--machine-seconds");
            char *end = nullptr;
            g_options.machineSeconds = std::strtod(text, &end);
            if (end == text || *end != '\0' || g_options.machineSeconds <= 0)
                usage(program, std::string("--machine-seconds takes a positive number, not \"") + text + "\"");
        } else if (std::strcmp(arg, "--quiet") == 0) {
            g_options.quiet = true;
        } else if (std::strcmp(arg, "--in-process") == 0) {
            g_options.inProcess = true;
        } else {
            usage(program, std::string("unknown argument \"") + arg + "\"");
        }
    }
    return g_options;
}

const CampaignOptions &campaignOptions()
{
    return g_options;
}

const std::string &campaignProgram()
{
    return g_program;
}

std::string replayCommand(std::uint64_t seed, const std::string &extra)
{
    std::ostringstream command;
    command << g_program << " --seed " << seed << " --count 1 --in-process";
    if (!extra.empty())
        command << " " << extra;
    return command.str();
}

void report(const std::string &line)
{
    if (!g_options.quiet)
        std::cout << line << std::endl;
}

void nameSeedInBugChecks()
{
    koru::machine::setBugCheckContext([] {
        return g_currentCampaign + " seed " + std::to_string(g_currentSeed) +
               "; replay: " + replayCommand(g_currentSeed, g_extra);
    });
}

std::uint64_t forEachSeed(const char *campaign, std::uint64_t defaultCount,
                          const std::function<bool(std::uint64_t seed)> &one, const std::string &extraReplayArguments)
{
    g_currentCampaign = campaign;
    g_extra = extraReplayArguments;
    nameSeedInBugChecks();
    const auto start = std::chrono::steady_clock::now();
    const bool timed = g_options.seconds > 0;
    const std::uint64_t count = g_options.count != 0 ? g_options.count : defaultCount;
    std::uint64_t ran = 0, failed = 0;
    for (std::uint64_t seed = g_options.firstSeed;; ++seed) {
        if (timed) {
            const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
            if (spent.count() >= g_options.seconds)
                break;
        } else if (ran >= count) {
            break;
        }
        g_currentSeed = seed;
        ++ran;
        if (!runIsolated(one, seed)) {
            ++failed;
            std::cout << campaign << ": seed " << seed << " FAILED; replay: " << replayCommand(seed, g_extra)
                      << std::endl;
        }
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    std::ostringstream summary;
    summary << campaign << ": ran " << ran << " seeds (" << g_options.firstSeed << " to "
            << g_options.firstSeed + ran - (ran != 0 ? 1 : 0) << ") in " << spent.count() << " s, " << failed
            << " found a fault";
    std::cout << summary.str() << std::endl;
    return failed;
}

} // namespace koru::campaign
