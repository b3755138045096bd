// qelsim as a user runs it: the help, the commands on a machine folder with their output, the
// card changes between boots, and the clear errors for a missing or hosted folder, a bad
// description, a wrong port or card, a wrong command line; and a bridge of the two ends of a
// null modem used by two plain termios programs; a reboot that keeps the COM numbers, and a
// running host put to sleep, woken, rebooted and shut down from other commands over its channel.
#include "run_program.h"

#include <koru_store/machine_folder.h>
#include <koru_store/store_error.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using koru::test::ProgramResult;
using koru::test::runProgram;

namespace {

ProgramResult qelsim(const std::vector<std::string> &arguments)
{
    return runProgram(KORU_QELSIM, arguments);
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

std::size_t countOf(const std::string &text, const std::string &part)
{
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// The report's lines from the cards to the board-ID flag, sorted: what the registry and the
// Windows directory give a boot (the ports' COM and friendly names, the device tree, the
// board-ID files, whose records come in the order the ports recorded them).
std::vector<std::string> machineState(const std::string &report)
{
    const auto from = report.find("Cards:");
    const auto to = report.find("Board-ID tools:");
    if (from == std::string::npos || to == std::string::npos)
        return {};
    std::istringstream text(report.substr(from, to - from));
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string readFile(const std::filesystem::path &file)
{
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class Qelsim : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = std::filesystem::temp_directory_path() / ("koru-qelsim-" + std::to_string(::getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        folder = (root / "machine").string();
    }
    void TearDown() override { std::filesystem::remove_all(root); }

    std::filesystem::path root;
    std::string folder;
};

} // namespace

TEST_F(Qelsim, TheHelpNamesEveryCommandWithExamples)
{
    const ProgramResult help = qelsim({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char *word : {"boot", "status", "run", "bridge", "sleep", "hibernate", "shutdown", "reboot", "wake",
                             "move-card", "add-card", "remove-card", "Examples:", "picocom",
                             "qelsim wake ~/koru-machine"})
        EXPECT_TRUE(contains(help.out, word)) << word;
    const ProgramResult bridgeHelp = qelsim({"bridge", "--help"});
    EXPECT_EQ(bridgeHelp.exitCode, 0);
    EXPECT_TRUE(contains(bridgeHelp.out, "--data-bits"));
}

TEST_F(Qelsim, AWrongCommandLineSaysWhatIsWrong)
{
    struct Case {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{}, "A subcommand is required"},
        {{"fly", folder}, "unknown command \"fly\""},
        {{"status"}, "FOLDER is required"},
        {{"bridge", folder}, "PORTS is required"},
        {{"bridge", folder, "COM2", "--parity", "sometimes"}, "sometimes"},
        {{"add-card", folder, "300", "PCIE-T220"}, "300"},
        {{"run", folder, "--scale", "0"}, "--scale: must be a number above 0, not 0"},
    };
    for (const Case &c : cases) {
        const ProgramResult r = qelsim(c.arguments);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(contains(r.err, "qelsim --help")) << r.err;
    }
}

TEST_F(Qelsim, ANewFolderBootsTheBuiltInMachineAndStatusReportsIt)
{
    const ProgramResult boot = qelsim({"boot", folder});
    ASSERT_EQ(boot.exitCode, 0) << boot.err;
    EXPECT_TRUE(contains(boot.out, "a new machine with the built-in cards"));
    for (int n = 2; n <= 13; ++n)
        EXPECT_TRUE(contains(boot.out, "COM" + std::to_string(n) + " ")) << n;
    EXPECT_TRUE(contains(boot.out, "loopback plug"));
    EXPECT_TRUE(contains(readFile(folder + "/machine.toml"), "model = \"PCI-T420\""));

    const ProgramResult status = qelsim({"status", folder});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    for (const char *part :
         {"slot 1 (PCI bus 1, device 0, function 0): PCI-T420, 8 ports, board ID 1",
          "slot 2 (PCI bus 2, device 0, function 0): PCIE-T320, 4 ports, board ID 2",
          "port 2  COM12  started  \"Merolin's Communications Port (COM2)\"  loopback plug",
          "PCI\\VEN_1E5C&DEV_001D", "VEX\\SERQELVEX_000B1E5C", "started, COM13",
          "C:\\Windows\\QelSerBIDNew.dat: 2 records",
          "card 0x001D (PCI-T420), board ID 1, 8 ports: 0=COM2 1=COM3 2=COM4 3=COM5 4=COM6 5=COM7 6=COM8 7=COM9",
          // The board-ID service took the flag down and PortFixApp copied the first boot's records.
          "C:\\Windows\\QelSerBIDOld.dat: 2 records", "AllQelPortInstalled): 0",
          "Board-ID tools: service srv_qelBoardID running; PortFixApp ran 1 time since this boot, the last run "
          "ended with 0"})
        EXPECT_TRUE(contains(status.out, part)) << part << "\n" << status.out;
}

// What the package is for: a card moved to another slot comes up under new COM numbers, and the
// board-ID tools the machine runs give it its recorded ones back before the boot is reported.
TEST_F(Qelsim, ACardMovedToAnotherSlotGetsItsRecordedComNumbersBack)
{
    ASSERT_EQ(qelsim({"boot", folder}).exitCode, 0);
    ASSERT_EQ(qelsim({"move-card", folder, "1", "3"}).exitCode, 0);
    const ProgramResult boot = qelsim({"boot", folder});
    ASSERT_EQ(boot.exitCode, 0) << boot.err;
    EXPECT_TRUE(boot.err.empty()) << boot.err;
    for (unsigned index = 0; index < 8; ++index) {
        const std::string com = "COM" + std::to_string(2 + index);
        const std::string line = com + std::string(6 - com.size(), ' ') + " slot 3 port " + std::to_string(index) + "  started";
        EXPECT_TRUE(contains(boot.out, line)) << line << "\n" << boot.out;
    }
    EXPECT_TRUE(contains(boot.out, "COM10  slot 2 port 0  started")) << boot.out;
    EXPECT_FALSE(contains(boot.out, "COM14")) << boot.out;
    EXPECT_TRUE(contains(boot.out, "the last run ended with 0")) << boot.out;
}

TEST_F(Qelsim, CardsChangeBetweenBoots)
{
    ASSERT_EQ(qelsim({"boot", folder}).exitCode, 0);
    const ProgramResult removed = qelsim({"remove-card", folder, "2"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_TRUE(contains(removed.out, "Removed the PCIE-T320 from slot 2 with its 3 cables"));
    const ProgramResult added = qelsim({"add-card", folder, "3", "PCIE-T220", "--board-id", "5"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    const ProgramResult moved = qelsim({"move-card", folder, "1", "4"});
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    EXPECT_TRUE(contains(moved.out, "Moved the PCI-T420 from slot 1 to slot 4, its cables with it."));

    const ProgramResult status = qelsim({"status", folder});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    EXPECT_TRUE(contains(status.out, "slot 3 (PCI bus 3, device 0, function 0): PCIE-T220, 2 ports, board ID 5"));
    EXPECT_TRUE(contains(status.out, "slot 4 (PCI bus 4, device 0, function 0): PCI-T420, 8 ports, board ID 1"));
    EXPECT_TRUE(contains(status.out, "null modem to slot 4 port 1"));
    EXPECT_FALSE(contains(status.out, "PCIE-T320, 4 ports")); // its board-ID record stays

    struct Case {
        std::vector<std::string> arguments;
        const char *message;
    } refused[] = {
        {{"move-card", folder, "7", "8"}, "slot 7 has no card"},
        {{"move-card", folder, "3", "4"}, "slot 4 holds a card already"},
        {{"remove-card", folder, "2"}, "slot 2 has no card"},
        {{"add-card", folder, "3", "PCIE-T220"}, "slot 3 holds a card already"},
        {{"add-card", folder, "6", "PCI-X999"}, "unknown card model \"PCI-X999\""},
        {{"add-card", folder, "6", "PORT-CARD"}, "say how many ports the PORT-CARD has"},
        {{"add-card", folder, "6", "PCIE-T220", "--modes", "rs232,rs999"}, "interface mode \"rs999\""},
    };
    const std::string before = readFile(folder + "/machine.toml");
    for (const Case &c : refused) {
        const ProgramResult r = qelsim(c.arguments);
        EXPECT_EQ(r.exitCode, 1) << c.message;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
    EXPECT_EQ(readFile(folder + "/machine.toml"), before); // nothing refused was saved
}

// A card added by its model alone gets the model's port count and IDs, and boots with them.
TEST_F(Qelsim, ACardAddedByItsModelBootsWithTheModelsPortsAndIds)
{
    ASSERT_EQ(qelsim({"boot", folder}).exitCode, 0);
    const ProgramResult added = qelsim({"add-card", folder, "3", "rs232-card", "--board-id", "7"});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_TRUE(contains(added.out, "Added a RS232-CARD with 2 ports to slot 3")) << added.out;
    ASSERT_EQ(qelsim({"boot", folder}).exitCode, 0);
    const ProgramResult status = qelsim({"status", folder});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    for (const char *part : {"slot 3 (PCI bus 3, device 0, function 0): RS232-CARD, 2 ports, board ID 7",
                             "PCI\\VEN_1E5C&DEV_0060&SUBSYS_00601E5C", "VEX\\SERQELVEX_00601E5C_00601E5C",
                             "card 0x0060 (RS232-CARD), board ID 7, 2 ports: 0=COM14 1=COM15"})
        EXPECT_TRUE(contains(status.out, part)) << part << "\n" << status.out;
}

TEST_F(Qelsim, AMissingOrHostedFolderOrABadDescriptionIsAClearError)
{
    const ProgramResult missing = qelsim({"status", folder});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(contains(missing.err, "no machine folder at " + folder));
    EXPECT_TRUE(contains(missing.err, "qelsim boot " + folder));
    EXPECT_EQ(qelsim({"remove-card", folder, "1"}).exitCode, 1);
    EXPECT_FALSE(std::filesystem::exists(folder)); // nothing was made

    // A description with a mistake on line 6: the file, the line, the problem; no folder made.
    const std::string bad = (root / "bad.toml").string();
    std::ofstream(bad) << "[[slot]]\nslot = 1\n[slot.card]\nmodel = \"PCIE-T220\"\nports = 2\nboard_id = 16\n";
    const ProgramResult badBoot = qelsim({"boot", folder, "--description", bad});
    EXPECT_EQ(badBoot.exitCode, 1);
    EXPECT_TRUE(contains(badBoot.err, bad + ":6: ")) << badBoot.err;
    EXPECT_TRUE(contains(badBoot.err, "board_id is 16")) << badBoot.err;
    EXPECT_FALSE(std::filesystem::exists(folder));

    ASSERT_EQ(qelsim({"boot", folder}).exitCode, 0);
    {
        koru::store::MachineFolder held(folder); // another host has it
        for (const std::vector<std::string> &arguments :
             std::vector<std::vector<std::string>>{{"status", folder}, {"add-card", folder, "5", "PCIE-T220"}}) {
            const ProgramResult r = qelsim(arguments);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(contains(r.err, "is already hosted by another machine (process " + std::to_string(::getpid())))
                << r.err;
        }
    }
    const ProgramResult wrongPort = qelsim({"bridge", folder, "COM99", "--for", "1"});
    EXPECT_EQ(wrongPort.exitCode, 1);
    EXPECT_TRUE(contains(wrongPort.err, "COM99 is not a COM port of this machine; its ports are COM2 COM3"))
        << wrongPort.err;
}

TEST_F(Qelsim, RunKeepsTheMachineGoingForItsTime)
{
    ASSERT_EQ(qelsim({"boot", folder}).exitCode, 0);
    const ProgramResult run = qelsim({"run", folder, "--for", "2", "--scale", "4"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "Running " + folder + " at 4 times real time for 2 s of machine time"));
    EXPECT_TRUE(contains(run.out, "Ran at machine time"));
}

TEST_F(Qelsim, TheMachineSleepsHibernatesAndShutsDown)
{
    ASSERT_EQ(qelsim({"boot", folder}).exitCode, 0);
    const ProgramResult sleep = qelsim({"sleep", folder, "--state", "S3", "--for", "3", "--verbose"});
    ASSERT_EQ(sleep.exitCode, 0) << sleep.err;
    for (const char *part : {"Going to S3:", "query S3 VEX\\SERQELVEX_001D1E5C", "set S3 PCI\\VEN_1E5C&DEV_000B",
                             "The machine is in S3.", "Waking after 3 s:", "The machine is working again.",
                             "port 0  COM2   started"})
        EXPECT_TRUE(contains(sleep.out, part)) << part << "\n" << sleep.out;
    // Children are asked before their card.
    EXPECT_LT(sleep.out.find("query S3 VEX\\SERQELVEX_001D1E5C"), sleep.out.find("query S3 PCI\\VEN_1E5C&DEV_001D"));

    const ProgramResult hibernate = qelsim({"hibernate", folder});
    EXPECT_EQ(hibernate.exitCode, 0) << hibernate.err;
    EXPECT_TRUE(contains(hibernate.out, "The machine is in S4 (hibernation)."));
    const ProgramResult shutdown = qelsim({"shutdown", folder});
    EXPECT_EQ(shutdown.exitCode, 0) << shutdown.err;
    EXPECT_TRUE(contains(shutdown.out, "The machine is in S5 (shutdown)."));
    EXPECT_FALSE(contains(shutdown.out, "Waking"));
    // The board-ID file of the boot is gone at the power-down.
    EXPECT_TRUE(contains(shutdown.out, "C:\\Windows\\QelSerBIDNew.dat: none")) << shutdown.out;

    const ProgramResult wrong = qelsim({"sleep", folder, "--state", "S9"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_TRUE(contains(wrong.err, "S9")) << wrong.err;
}

// A reboot shuts the machine down and boots the same folder again: a card moved to another slot
// keeps the COM numbers its board-ID records gave it, and everything the registry and the
// Windows directory give a boot is as it was.
TEST_F(Qelsim, ARebootKeepsTheComNumbersAndTheRegistry)
{
    ASSERT_EQ(qelsim({"boot", folder}).exitCode, 0);
    ASSERT_EQ(qelsim({"move-card", folder, "1", "3"}).exitCode, 0);
    const ProgramResult before = qelsim({"status", folder});
    ASSERT_EQ(before.exitCode, 0) << before.err;
    ASSERT_TRUE(contains(before.out, "slot 3 (PCI bus 3, device 0, function 0): PCI-T420")) << before.out;
    ASSERT_TRUE(contains(before.out, "port 7  COM9   started")) << before.out;

    const ProgramResult reboot = qelsim({"reboot", folder, "--verbose"});
    ASSERT_EQ(reboot.exitCode, 0) << reboot.err;
    const auto again = reboot.out.find("Booting again:");
    ASSERT_NE(again, std::string::npos) << reboot.out;
    const std::string down = reboot.out.substr(0, again);
    for (const char *part : {"Going to S5 (shutdown):", "query S5 VEX\\SERQELVEX_001D1E5C", "set S5 PCI\\VEN_1E5C&DEV_001D",
                             "The machine is in S5 (shutdown)."})
        EXPECT_TRUE(contains(down, part)) << part << "\n" << down;
    EXPECT_EQ(machineState(reboot.out.substr(again)), machineState(before.out));
    EXPECT_TRUE(contains(reboot.out.substr(again), "the last run ended with 0")) << reboot.out;
}

namespace {

// A plain termios program's end of a link: raw at 115200, 8N1.
int openLink(const std::filesystem::path &link)
{
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return -1;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    t.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

std::vector<std::uint8_t> readAll(int fd, std::size_t length)
{
    std::vector<std::uint8_t> got;
    while (got.size() < length) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) // a guard against a hang, not a measure
            break;
        std::uint8_t buffer[1024];
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, length - got.size()));
        if (n <= 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

std::vector<std::uint8_t> block(std::size_t length, unsigned seed)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 256 + seed * 7);
    return bytes;
}

bool sendBlock(int fd, const std::vector<std::uint8_t> &bytes)
{
    return ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// `qelsim bridge FOLDER COM2 COM3` (the two ends of a null modem) running beside the test, and a
// termios program on each link.
class BridgeHost
{
public:
    BridgeHost(const std::string &folder, const std::string &outFile)
        : folder_(folder), outFile_(outFile),
          program_(KORU_QELSIM, {"bridge", folder, "COM2", "COM3", "--for", "600"}, outFile)
    {
    }
    ~BridgeHost() { closeEnds(); }

    std::string output() const { return readFile(outFile_); }
    // Until the host's output holds `part` `times` times (bounded: a guard against a hang).
    bool waitFor(const std::string &part, std::size_t times = 1) const
    {
        for (int i = 0; i < 600 && countOf(output(), part) < times; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return countOf(output(), part) >= times;
    }
    // Opens both links of the host's `boot`-th bridging and waits until both bridges have
    // given the programs' settings to their ports and seen them open, before anything is sent.
    bool openEnds(std::size_t boot = 1)
    {
        if (!waitFor("Ctrl-C stops the bridge", boot))
            return false;
        a = openLink(std::filesystem::path(folder_) / "tty" / "COM2");
        b = openLink(std::filesystem::path(folder_) / "tty" / "COM3");
        const std::string applied = " runs 115200 bit/s, 8 data bits, no parity, 1 stop bit, no flow control";
        for (const std::string &line : {"COM2" + applied, "COM3" + applied, std::string("COM2: a program opened"),
                                       std::string("COM3: a program opened")})
            if (!waitFor(line, boot))
                return false;
        return a >= 0 && b >= 0;
    }
    void closeEnds()
    {
        for (int *fd : {&a, &b})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }
    koru::test::RunningProgram &program() { return program_; }

    int a = -1, b = -1; // the programs' ends of COM2 and COM3

private:
    std::string folder_;
    std::string outFile_;
    koru::test::RunningProgram program_;
};

// A block from each end to the other, each arriving whole.
void expectBlocksBothWays(BridgeHost &host, unsigned seed)
{
    const auto there = block(4096, seed);
    ASSERT_TRUE(sendBlock(host.a, there));
    EXPECT_EQ(readAll(host.b, there.size()), there);
    const std::vector<std::uint8_t> back(there.rbegin(), there.rend());
    ASSERT_TRUE(sendBlock(host.b, back));
    EXPECT_EQ(readAll(host.a, back.size()), back);
}

// Runs `body` in a child process as another user (nobody); its exit code.
int asAnotherUser(const std::function<int()> &body)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The address of the folder's socket through a descriptor of the folder (a test folder's path
// is longer than a socket address holds).
sockaddr_un socketAddress(int folder)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(folder) + "/control.sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Connects to the host's socket, sends a wake request and reads the answer; -1 when the
// connection itself was refused with `refusal`.
int askOverSocket(int folder, int refusal, std::string *answer)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = socketAddress(folder);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        return error == refusal ? -1 : 1;
    }
    // A host that refuses the caller answers and closes without reading the request.
    const char request[] = "wake 3 - 0\n";
    ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buffer[1024];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && answer != nullptr)
        answer->append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return 0;
}

} // namespace

TEST_F(Qelsim, TwoBridgedEndsOfANullModemCarryABinaryBlockBothWays)
{
    ASSERT_EQ(qelsim({"boot", folder}).exitCode, 0);
    BridgeHost host(folder, (root / "bridge.out").string());
    ASSERT_TRUE(host.openEnds()) << host.output();
    ASSERT_TRUE(contains(host.output(), "COM2 is bridged to /dev/pts/")) << host.output();
    expectBlocksBothWays(host, 0);
    host.closeEnds();

    EXPECT_EQ(host.program().stop(SIGINT), 0);
    const std::string report = host.output();
    EXPECT_TRUE(contains(report, "COM2: a program opened /dev/pts/")) << report;
    EXPECT_TRUE(contains(report, "COM2: the program closed /dev/pts/")) << report;
    EXPECT_TRUE(contains(report, "COM2: 4096 bytes to the port, 4096 bytes from it")) << report;
    EXPECT_TRUE(contains(report, "COM3: 4096 bytes to the port, 4096 bytes from it")) << report;
    const auto link = std::filesystem::path(folder) / "tty" / "COM2";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link))); // the links are gone
}

// A host that bridges two ports is put to sleep by another command and stays down: a second
// sleep or a hibernation is refused, a block a program writes meanwhile is held by the port (its
// queues wait for the wake) and arrives whole once `wake` has woken the machine, and traffic
// goes on both ways. Only the host's user may use its channel.
TEST_F(Qelsim, ARunningHostSleepsUntilWokenAndItsPortsHoldWhatIsWrittenMeanwhile)
{
    ASSERT_EQ(qelsim({"boot", folder}).exitCode, 0);
    BridgeHost host(folder, (root / "bridge.out").string());
    ASSERT_TRUE(host.openEnds()) << host.output();
    expectBlocksBothWays(host, 1);

    const ProgramResult sleep = qelsim({"sleep", folder});
    ASSERT_EQ(sleep.exitCode, 0) << sleep.err << host.output();
    EXPECT_TRUE(contains(sleep.out, "The machine is in S3.")) << sleep.out;
    EXPECT_TRUE(contains(sleep.out, "It stays down until 'qelsim wake " + folder + "'")) << sleep.out;
    for (const char *command : {"sleep", "hibernate"}) {
        const ProgramResult again = qelsim({command, folder});
        EXPECT_EQ(again.exitCode, 1) << command;
        EXPECT_TRUE(contains(again.err, "is asleep already (S3); 'qelsim wake " + folder + "' wakes it")) << again.err;
    }

    // The channel is the owner's: a socket only its user may open, and a caller of another user
    // who gets through all the same (the mode opened up by hand) is refused by the host.
    const auto socket = std::filesystem::path(folder) / "control.sock";
    struct stat made{};
    ASSERT_EQ(::stat(socket.c_str(), &made), 0);
    EXPECT_TRUE(S_ISSOCK(made.st_mode));
    EXPECT_EQ(made.st_mode & 0777, 0600u);
    EXPECT_EQ(made.st_uid, ::geteuid());
    if (::geteuid() == 0) {
        const int directory = ::open(folder.c_str(), O_PATH | O_DIRECTORY);
        ASSERT_GE(directory, 0);
        EXPECT_EQ(asAnotherUser([&] { return askOverSocket(directory, EACCES, nullptr) == -1 ? 0 : 1; }), 0);
        ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        EXPECT_EQ(asAnotherUser([&] {
                      std::string answer;
                      const int asked = askOverSocket(directory, 0, &answer);
                      const ssize_t written = ::write(pipeEnds[1], answer.data(), answer.size());
                      return asked == 0 && written == static_cast<ssize_t>(answer.size()) ? 0 : 1;
                  }),
                  0);
        ::close(pipeEnds[1]);
        char buffer[1024];
        const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
        ::close(pipeEnds[0]);
        const std::string answer(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        EXPECT_TRUE(contains(answer, "runs as another user")) << answer;
        EXPECT_TRUE(contains(answer, "exit 1")) << answer;
        ::chmod(socket.c_str(), 0600);
        ::close(directory);
    }

    // Written while the machine sleeps: the bridge makes no request of the powered-down port
    // (whose reads and writes would end at once with nothing moved), so the block waits in the
    // pty. The pause gives a bridge that did take it the time to lose it or pass it on.
    const auto held = block(1024, 2);
    ASSERT_TRUE(sendBlock(host.a, held));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pollfd nothing{host.b, POLLIN, 0};
    EXPECT_EQ(::poll(&nothing, 1, 0), 0) << "bytes crossed a sleeping machine";

    const ProgramResult wake = qelsim({"wake", folder});
    ASSERT_EQ(wake.exitCode, 0) << wake.err; // the refused caller above did not wake it
    EXPECT_TRUE(contains(wake.out, "The machine is working again.")) << wake.out;
    EXPECT_TRUE(contains(wake.out, "COM2   slot 1 port 0  started")) << wake.out;
    EXPECT_EQ(readAll(host.b, held.size()), held);
    expectBlocksBothWays(host, 3);

    const ProgramResult wakeAgain = qelsim({"wake", folder});
    EXPECT_EQ(wakeAgain.exitCode, 1);
    EXPECT_TRUE(contains(wakeAgain.err, "is not asleep; there is nothing to wake")) << wakeAgain.err;

    host.closeEnds();
    EXPECT_EQ(host.program().stop(SIGINT), 0);
    const std::string report = host.output();
    EXPECT_TRUE(contains(report, "COM2: 9216 bytes to the port, 8192 bytes from it")) << report;
    EXPECT_TRUE(contains(report, "COM3: 8192 bytes to the port, 9216 bytes from it")) << report;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket))) << "the host removes its socket";
}

// A running host asked to reboot shuts its machine down and boots it again with the ports
// bridged on the same links and COM numbers; asked to shut down, it ends.
TEST_F(Qelsim, ARunningHostRebootsAndShutsDownWhenAsked)
{
    ASSERT_EQ(qelsim({"boot", folder}).exitCode, 0);
    BridgeHost host(folder, (root / "bridge.out").string());
    ASSERT_TRUE(host.openEnds()) << host.output();
    expectBlocksBothWays(host, 4);
    host.closeEnds();

    const ProgramResult reboot = qelsim({"reboot", folder});
    ASSERT_EQ(reboot.exitCode, 0) << reboot.err << host.output();
    for (const char *part : {"The machine is in S5 (shutdown).", "Booting again:",
                             "port 0  COM2   started", "port 1  COM3   started"})
        EXPECT_TRUE(contains(reboot.out, part)) << part << "\n" << reboot.out;
    // The programs' bridges ended before the shutdown, with their counts, and came back.
    EXPECT_TRUE(contains(host.output(), "COM2: 4096 bytes to the port, 4096 bytes from it")) << host.output();
    ASSERT_TRUE(host.openEnds(2)) << host.output();
    expectBlocksBothWays(host, 5);
    host.closeEnds();

    const ProgramResult shutdown = qelsim({"shutdown", folder});
    ASSERT_EQ(shutdown.exitCode, 0) << shutdown.err;
    EXPECT_TRUE(contains(shutdown.out, "The machine is in S5 (shutdown).")) << shutdown.out;
    EXPECT_TRUE(contains(shutdown.out, "C:\\Windows\\QelSerBIDNew.dat: none")) << shutdown.out;
    EXPECT_EQ(host.program().wait(), 0); // it ends by itself
    EXPECT_TRUE(contains(host.output(), "The host ends.")) << host.output();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(folder) / "tty" / "COM2")));
}

// `wake` without a running host: nothing can be asleep, whatever the folder holds.
TEST_F(Qelsim, WakeWithoutARunningHostSaysThereIsNothingToWake)
{
    const ProgramResult missing = qelsim({"wake", folder});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(contains(missing.err, "no machine folder at " + folder)) << missing.err;

    ASSERT_EQ(qelsim({"boot", folder}).exitCode, 0);
    const ProgramResult idle = qelsim({"wake", folder});
    EXPECT_EQ(idle.exitCode, 1);
    EXPECT_TRUE(contains(idle.err, "no host runs " + folder + ", so nothing is asleep there to wake")) << idle.err;

    // A socket a host that was killed left behind answers nobody.
    const int directory = ::open(folder.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = socketAddress(directory);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    ::close(fd);
    ::close(directory);
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "control.sock"));
    const ProgramResult stale = qelsim({"wake", folder});
    EXPECT_EQ(stale.exitCode, 1);
    EXPECT_TRUE(contains(stale.err, "so nothing is asleep there to wake")) << stale.err;
    // The power commands then host the folder themselves.
    const ProgramResult sleep = qelsim({"sleep", folder});
    EXPECT_EQ(sleep.exitCode, 0) << sleep.err;
    EXPECT_TRUE(contains(sleep.out, "Waking after 1 s:")) << sleep.out;

    koru::store::MachineFolder held(folder); // a host that takes no requests (the tester)
    const ProgramResult tester = qelsim({"wake", folder});
    EXPECT_EQ(tester.exitCode, 1);
    EXPECT_TRUE(contains(tester.err, "a program that takes no requests")) << tester.err;
}
