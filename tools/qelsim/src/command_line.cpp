// qelsim's command line: the commands, their arguments and options, and the help a new user
// can follow (read with CLI11).
#include "qelsim.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <sstream>

namespace koru::qelsim {

namespace {

constexpr const char *Overview = R"(qelsim hosts a simulated Windows machine with KORU serial cards: the machine lives in a
folder (its registry, its Windows directory and machine.toml, the description of its cards
and cables), boots through Plug and Play with the real serQelVex driver, and runs in real
time so that Linux programs can use its COM ports through a bridge.)";

constexpr const char *Examples = R"(
Examples:
  qelsim boot ~/koru-machine              a new folder gets the built-in machine: an 8-port and
                                          a 4-port card on null modems, COM2 to COM13
  qelsim status ~/koru-machine            cards, COM names, device tree, board-ID files
  qelsim bridge ~/koru-machine COM2 COM3  COM2 and COM3 (joined by a null modem) as ptys:
                                            picocom -b 115200 ~/koru-machine/tty/COM2
                                            picocom -b 115200 ~/koru-machine/tty/COM3
  qelsim sleep ~/koru-machine --for 5     sleep (S3) for 5 s of machine time, wake, report
  qelsim reboot ~/koru-machine            shut down, boot again, report the same COM numbers
  qelsim run ~/koru-machine               a host that keeps running; from another terminal:
                                            qelsim sleep ~/koru-machine   down until woken
                                            qelsim wake ~/koru-machine
                                            qelsim shutdown ~/koru-machine
  qelsim remove-card ~/koru-machine 2     between boots: take the 4-port card out
  qelsim add-card ~/koru-machine 3 PCIE-T220 --board-id 5
  qelsim move-card ~/koru-machine 1 4     the 8-port card, with its cables, to slot 4
  qelsim boot ~/other --description my-machine.toml

'qelsim COMMAND --help' tells more about one command. Only one program hosts a folder at a
time: stop the tester or another qelsim on the same folder first; the power commands (sleep,
hibernate, wake, shutdown, reboot) go to the qelsim run or bridge that hosts it.)";

// A number above 0, with a message a user reads.
const CLI::Validator MoreThanZero(
    [](std::string &text) {
        try {
            std::size_t used = 0;
            const double value = std::stod(text, &used);
            if (used == text.size() && value > 0)
                return std::string();
        } catch (const std::exception &) {
        }
        return "must be a number above 0, not " + text;
    },
    "NUMBER>0");

const char *const Commands[] = {"boot",     "status",   "run",    "bridge",    "sleep",    "hibernate",
                                "shutdown", "reboot",   "wake",   "move-card", "add-card", "remove-card"};

} // namespace

int runCommandLine(int argc, const char *const *argv, std::ostream &out, std::ostream &err)
{
    CLI::App app(Overview, "qelsim");
    app.footer(Examples);
    app.require_subcommand(1);
    app.fallthrough(false);

    std::string folder;
    std::string description;
    RunOptions runOptions;
    double seconds = 0;
    BridgeRequest bridgeRequest;
    std::string linkDir;
    int dataBits = 0;
    std::string parity;
    unsigned from = 0, to = 0, slot = 0;
    CardRequest card;
    unsigned cardPorts = 0;

    auto folderArgument = [&](CLI::App *command) {
        command->add_option("FOLDER", folder, "the machine folder")->required();
    };
    auto pacing = [&](CLI::App *command) {
        command->add_option("--scale", runOptions.scale, "machine time per wall time (default 1: real time)")
            ->check(MoreThanZero);
        command->add_option("--for", seconds, "stop after this many seconds of machine time (default: at Ctrl-C)")
            ->check(MoreThanZero);
    };

    CLI::App *bootCommand =
        app.add_subcommand("boot", "Boot the folder's machine until every port has started and list its COM ports. "
                                   "A new folder gets the built-in machine; --description gives it another.");
    folderArgument(bootCommand);
    bootCommand->add_option("--description", description, "a machine description (TOML) that becomes the folder's")
        ->check(CLI::ExistingFile);

    CLI::App *statusCommand = app.add_subcommand(
        "status", "Boot the machine and report its cards and ports (COM names, cables), the device tree with "
                  "states and problem codes, the board-ID files decoded and the board-ID flag.");
    folderArgument(statusCommand);

    CLI::App *runCommand =
        app.add_subcommand("run", "Boot the machine and run it paced (real time, or scaled) until Ctrl-C.");
    folderArgument(runCommand);
    pacing(runCommand);

    CLI::App *bridgeCommand = app.add_subcommand(
        "bridge", "Boot the machine, run it in real time and make COM ports Linux pseudo-terminals, each with a "
                  "stable link FOLDER/tty/COMn. The program's termios settings (speed, stop bits, parity as far as a "
                  "pty shows it, RTS/CTS, XON/XOFF) become the port's settings.");
    folderArgument(bridgeCommand);
    bridgeCommand->add_option("PORTS", bridgeRequest.ports, "COM ports to bridge (COM2 ...)")->required();
    bridgeCommand->add_option("--link-dir", linkDir, "where the links go (default FOLDER/tty)");
    bridgeCommand->add_option("--data-bits", dataBits, "data bits the programs use (a pty always shows 8)")
        ->check(CLI::Range(5, 8));
    bridgeCommand
        ->add_option("--parity", parity,
                     "parity the programs use: none, odd, even, mark, space (a pty shows even only with INPCK)")
        ->check(CLI::IsMember({"none", "odd", "even", "mark", "space"}, CLI::ignore_case));
    pacing(bridgeCommand);

    PowerRequest powerRequest;
    std::string sleepState = "S3";
    double asleepSeconds = 0;
    constexpr const char *Hosted = " While 'qelsim run' or 'qelsim bridge' runs the folder, that host is asked to do it.";
    CLI::App *sleepCommand = app.add_subcommand(
        "sleep", std::string("Put the machine to sleep. A running host keeps it asleep until 'qelsim wake' (or for "
                             "--for seconds); otherwise the machine is booted, put to sleep, woken after --for "
                             "seconds of machine time (default 1) and its ports and board-ID files reported.") +
                     Hosted);
    folderArgument(sleepCommand);
    sleepCommand->add_option("--state", sleepState, "S1, S2 or S3 (default S3)")
        ->check(CLI::IsMember({"S1", "S2", "S3"}, CLI::ignore_case));
    CLI::App *hibernateCommand = app.add_subcommand(
        "hibernate", std::string("Hibernate the machine: as sleep, in S4.") + Hosted);
    folderArgument(hibernateCommand);
    CLI::App *shutdownCommand = app.add_subcommand(
        "shutdown", std::string("Shut the machine down (the drivers' shutdown work, such as the board-ID files, and "
                                "the board-ID tools' stop) and report; a running host ends with it.") +
                        Hosted);
    folderArgument(shutdownCommand);
    CLI::App *rebootCommand = app.add_subcommand(
        "reboot", std::string("Shut the machine down as shutdown does, boot the same folder again and report as "
                              "status does; a running host bridges its ports again.") +
                      Hosted);
    folderArgument(rebootCommand);
    CLI::App *wakeCommand = app.add_subcommand(
        "wake", "Wake the machine that a running host ('qelsim run', 'qelsim bridge') keeps asleep.");
    folderArgument(wakeCommand);
    for (CLI::App *command : {sleepCommand, hibernateCommand, shutdownCommand, rebootCommand, wakeCommand})
        command->add_flag("--verbose", powerRequest.verbose, "print every power request in its order");
    for (CLI::App *command : {sleepCommand, hibernateCommand})
        command->add_option("--for", asleepSeconds, "seconds of machine time asleep before the wake")
            ->check(MoreThanZero);

    CLI::App *moveCommand =
        app.add_subcommand("move-card", "Between boots: move the card of one slot, with its cables, to another.");
    folderArgument(moveCommand);
    moveCommand->add_option("FROM", from, "the card's slot")->required();
    moveCommand->add_option("TO", to, "the empty slot it goes to")->required()->check(CLI::Range(1, 255));

    CLI::App *addCommand = app.add_subcommand("add-card", "Between boots: put a new card into an empty slot.");
    folderArgument(addCommand);
    addCommand->add_option("SLOT", card.slot, "the slot (1 to 255)")->required()->check(CLI::Range(1, 255));
    addCommand->add_option("MODEL", card.model, "the card model, e.g. PCIE-T220, PCI-T420")->required();
    addCommand->add_option("--ports", cardPorts, "ports on the card (default: the model's)")->check(CLI::Range(1, 8));
    addCommand->add_option("--board-id", card.boardId, "the card's board ID, 0 to 15 (default 0: none)")
        ->check(CLI::Range(0, 15));
    addCommand->add_option("--modes", card.modes, "interface mode per port: rs232, rs422, rs485 or none")
        ->delimiter(',');

    CLI::App *removeCommand =
        app.add_subcommand("remove-card", "Between boots: take the card out of a slot, with its cables.");
    folderArgument(removeCommand);
    removeCommand->add_option("SLOT", slot, "the card's slot")->required();

    // A first word that is no command is named as such (the parser would only miss a command).
    if (argc > 1 && argv[1][0] != '-' &&
        std::find(std::begin(Commands), std::end(Commands), std::string(argv[1])) == std::end(Commands)) {
        err << "qelsim: unknown command \"" << argv[1] << "\"\nRun 'qelsim --help' for the commands and examples.\n";
        return ExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        out << app.help();
        return ExitOk;
    } catch (const CLI::CallForAllHelp &) {
        out << app.help("", CLI::AppFormatMode::All);
        return ExitOk;
    } catch (const CLI::ParseError &error) {
        // A command's own --help.
        for (const CLI::App *command : app.get_subcommands())
            if (command->get_help_ptr() != nullptr && command->get_help_ptr()->count() > 0) {
                out << command->help();
                return ExitOk;
            }
        err << "qelsim: " << error.what() << "\nRun 'qelsim --help' for the commands and examples.\n";
        return ExitUsage;
    }

    const std::filesystem::path where(folder);
    if (seconds > 0)
        runOptions.seconds = seconds;
    if (bootCommand->parsed())
        return boot(where, description.empty() ? std::nullopt : std::optional<std::filesystem::path>(description),
                    out, err);
    if (statusCommand->parsed())
        return status(where, out, err);
    if (runCommand->parsed())
        return run(where, runOptions, out, err);
    if (bridgeCommand->parsed()) {
        bridgeRequest.linkDir = linkDir;
        if (dataBits != 0)
            bridgeRequest.framing.dataBits = dataBits;
        if (!parity.empty())
            bridgeRequest.framing.parity = koru::simhost::parseParity(parity);
        return bridge(where, bridgeRequest, runOptions, out, err);
    }
    const std::pair<CLI::App *, PowerAction> powerCommands[] = {
        {sleepCommand, PowerAction::Sleep},       {hibernateCommand, PowerAction::Hibernate},
        {shutdownCommand, PowerAction::Shutdown}, {rebootCommand, PowerAction::Reboot},
        {wakeCommand, PowerAction::Wake}};
    for (const auto &[command, action] : powerCommands) {
        if (!command->parsed())
            continue;
        const char level = sleepState.empty() ? '3' : sleepState.back();
        powerRequest.action = action;
        powerRequest.sleepState = level == '1'   ? PowerSystemSleeping1
                                  : level == '2' ? PowerSystemSleeping2
                                                 : PowerSystemSleeping3;
        if (asleepSeconds > 0)
            powerRequest.seconds = asleepSeconds;
        return power(where, powerRequest, out, err);
    }
    if (moveCommand->parsed())
        return moveCard(where, from, to, out, err);
    if (addCommand->parsed()) {
        if (cardPorts != 0)
            card.ports = cardPorts;
        return addCard(where, card, out, err);
    }
    if (removeCommand->parsed())
        return removeCard(where, slot, out, err);
    err << "qelsim: no command given\nRun 'qelsim --help' for the commands and examples.\n";
    return ExitUsage;
}

} // namespace koru::qelsim
