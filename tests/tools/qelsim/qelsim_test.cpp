// qelsim as a user runs it: the help, the commands on a machine folder with their output, the
// card changes between boots, and the clear errors for a missing or hosted folder, a bad
// description, a wrong port or card, a wrong command line; and a bridge of the two ends of a
// null modem used by two plain termios programs.
#include "run_program.h"

#include <koru_store/machine_folder.h>
#include <koru_store/store_error.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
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
    for (const char *word : {"boot", "status", "run", "bridge", "sleep", "hibernate", "shutdown", "move-card",
                             "add-card", "remove-card", "Examples:", "picocom"})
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

} // namespace

TEST_F(Qelsim, TwoBridgedEndsOfANullModemCarryABinaryBlockBothWays)
{
    ASSERT_EQ(qelsim({"boot", folder}).exitCode, 0);
    const std::string out = (root / "bridge.out").string();
    koru::test::RunningProgram bridge(KORU_QELSIM, {"bridge", folder, "COM2", "COM3", "--for", "600"}, out);
    const std::filesystem::path a = std::filesystem::path(folder) / "tty" / "COM2";
    const std::filesystem::path b = std::filesystem::path(folder) / "tty" / "COM3";
    for (int i = 0; i < 600 && !contains(readFile(out), "Ctrl-C stops the bridge"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(contains(readFile(out), "COM2 is bridged to /dev/pts/")) << readFile(out);
    const int fa = openLink(a);
    const int fb = openLink(b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    // Both bridges have seen their program and given its settings to the port before anything
    // is sent.
    const std::string applied = " runs 115200 bit/s, 8 data bits, no parity, 1 stop bit, no flow control";
    const std::vector<std::string> ready = {"COM2" + applied, "COM3" + applied, "COM2: a program opened",
                                            "COM3: a program opened"};
    auto allReady = [&] {
        const std::string text = readFile(out);
        return std::all_of(ready.begin(), ready.end(), [&](const std::string &line) { return contains(text, line); });
    };
    for (int i = 0; i < 600 && !allReady(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(allReady()) << readFile(out);

    std::vector<std::uint8_t> block(4096);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
    ASSERT_EQ(::write(fa, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    EXPECT_EQ(readAll(fb, block.size()), block);
    const std::vector<std::uint8_t> back(block.rbegin(), block.rend());
    ASSERT_EQ(::write(fb, back.data(), back.size()), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(readAll(fa, back.size()), back);
    ::close(fa);
    ::close(fb);

    EXPECT_EQ(bridge.stop(SIGINT), 0);
    const std::string report = readFile(out);
    EXPECT_TRUE(contains(report, "COM2: a program opened /dev/pts/")) << report;
    EXPECT_TRUE(contains(report, "COM2: the program closed /dev/pts/")) << report;
    EXPECT_TRUE(contains(report, "COM2: 4096 bytes to the port, 4096 bytes from it")) << report;
    EXPECT_TRUE(contains(report, "COM3: 4096 bytes to the port, 4096 bytes from it")) << report;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(a))); // the links are gone
}
