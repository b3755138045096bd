// qelsim, the command-line host of a simulated machine folder: its commands as functions of
// their arguments and two output streams, so main() and the tests run the same code.
#pragma once

#include <koru_simhost/pty_line.h>
#include <koru_wdm.h>

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace koru::qelsim {

// Exit codes: done, failed (a clear message says why), the command line was wrong.
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

// Runs the command line (argv[0] is the program).
int runCommandLine(int argc, const char *const *argv, std::ostream &out, std::ostream &err);

struct RunOptions {
    double scale = 1.0;              // machine time per wall time
    std::optional<double> seconds;   // machine seconds to run; until Ctrl-C when not given
};

struct BridgeRequest {
    std::vector<std::string> ports;  // COM names
    std::filesystem::path linkDir;   // where the links go; FOLDER/tty when empty
    koru::simhost::PtyFraming framing;
};

enum class PowerAction { Sleep, Hibernate, Shutdown, Reboot, Wake };

struct PowerRequest {
    PowerAction action = PowerAction::Sleep;
    SYSTEM_POWER_STATE sleepState = PowerSystemSleeping3; // S1, S2 or S3 for a sleep
    // Machine time asleep before the wake; when not given, a running host stays down until
    // `qelsim wake`, and a command that hosts the folder itself wakes it after 1 s.
    std::optional<double> seconds;
    bool verbose = false; // print every power request
};

struct CardRequest {
    unsigned slot = 0;
    std::string model;
    std::optional<unsigned> ports;
    unsigned boardId = 0;
    std::vector<std::string> modes;
};

int boot(const std::filesystem::path &folder, const std::optional<std::filesystem::path> &description,
         std::ostream &out, std::ostream &err);
int status(const std::filesystem::path &folder, std::ostream &out, std::ostream &err);
int run(const std::filesystem::path &folder, const RunOptions &options, std::ostream &out, std::ostream &err);
int bridge(const std::filesystem::path &folder, const BridgeRequest &request, const RunOptions &options,
           std::ostream &out, std::ostream &err);
// A power transition of the folder's machine. A host that runs it (`run`, `bridge`) is asked to
// make it; otherwise the command boots the folder itself: sleep and hibernation are woken after
// a while, a shutdown ends there, a reboot boots the folder again; `wake` needs a running host.
int power(const std::filesystem::path &folder, const PowerRequest &request, std::ostream &out, std::ostream &err);
int moveCard(const std::filesystem::path &folder, unsigned from, unsigned to, std::ostream &out, std::ostream &err);
int addCard(const std::filesystem::path &folder, const CardRequest &card, std::ostream &out, std::ostream &err);
int removeCard(const std::filesystem::path &folder, unsigned slot, std::ostream &out, std::ostream &err);

} // namespace koru::qelsim
