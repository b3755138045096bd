// Fuzz target: the two board-ID files as PortFixApp reads them. Whatever the Windows directory
// holds as "QelSerBIDNew.dat" and "QelSerBIDOld.dat" (any size, any bytes: a damaged file, a
// truncated record, a childNum past the 16 entries a record has, numbers past 256, keys given
// twice), PortFixApp runs as a program on the machine's user-mode side, reads both, makes its
// passes and writes both back. Its COM number changer is the stand-in of PortFixApp's own tests,
// whose ports are the numbers the new file gives (the real changer is QelComChange over the
// driver, which its own tests and the whole-machine board-ID scenarios cover; here it is the
// files that are fuzzed).
//
// Checked: no sanitizer report and no endless passes; the program ends with 0 and leaves no
// ".new" file behind. On a first run (no old file) the old file becomes the new one byte for
// byte and nothing moves. Otherwise the new file keeps its size and every byte but the entries
// a record means (those up to its childNum, at most 16), and an entry it changed holds a number
// a move succeeded to (1 to 256); the old file keeps its whole records but for entries that
// learned a number (0 before, not after), keeps its partial trailing bytes when nothing is
// appended, and otherwise ends with the new file's records whose key it lacked, each key once,
// in the new file's order, as the new file now holds them, from where its last whole record ends.
//
// Input: the first byte's low bit says whether the old file is missing (a first run); the next
// two bytes give the new file's length (modulo what is left), then the new file's bytes, then
// the old file's.
#include "fake_moves.h"
#include "user_system_fixture.h"

#include <port_fix_app.h>

#include <board_id_image.h>
#include <koru_store/machine_stores.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using koru::bid::BoardIdImage;
using koru::bid::BoardIdRecord;
using koru::bid::RecordBytes;

constexpr const char *InstallFolder = "C:\\Program Files (x86)\\Merolin\\KORU\\PCI QEL KORU\\service_BID";

std::uint64_t g_files = 0;

struct Counts {
    ~Counts() { std::fprintf(stderr, "board-ID files read by PortFixApp: %llu\n", static_cast<unsigned long long>(g_files)); }
} g_report;

[[noreturn]] void fault(const std::string &what)
{
    std::fprintf(stderr, "PortFixApp file fault: %s\n", what.c_str());
    std::abort();
}

koru::test::FakeMoves *g_moves = nullptr;

int FuzzPortFixApp()
{
    return koru::portfix::runPortFixApp(*g_moves);
}

std::vector<std::uint8_t> readBytes(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The user-mode system is made once and kept (each input then costs only PortFixApp's run).
class AppHost : public koru::test::UserSystemTest
{
public:
    void TestBody() override {}
    using UserSystemTest::TearDown;

    AppHost()
    {
        SetUp();
        installProgram(std::string(InstallFolder) + "\\PortFixApp.exe", FuzzPortFixApp);
        startUserSystem(koru::win32::Caller::System);
    }

    std::filesystem::path windowsFile(const char *name) { return stores->folder().windowsDirectory() / name; }
    std::filesystem::path logFile()
    {
        return stores->paths().map(std::string(InstallFolder) + "\\MerolinSerBIDErrLog.txt").host;
    }

    DWORD run()
    {
        std::u16string line = u"\"C:\\Program Files (x86)\\Merolin\\KORU\\PCI QEL KORU\\service_BID\\PortFixApp.exe\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, HIGH_PRIORITY_CLASS, nullptr, nullptr,
                            &startup, &info))
            fault("PortFixApp did not start");
        if (WaitForSingleObject(info.hProcess, INFINITE) != WAIT_OBJECT_0)
            fault("PortFixApp's end was not seen");
        DWORD code = 0;
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
        // The debugger channel keeps every text: a long fuzzing run would keep them all.
        user->clearDebugOutput();
        return code;
    }
};

// The user-mode system keeps every process and thread it ran until it is destroyed, so a long
// run makes it anew every so many inputs (each host thread it keeps holds its stack).
constexpr unsigned InputsPerHost = 100;

AppHost &host()
{
    static AppHost *made = nullptr;
    static unsigned inputs = 0;
    if (made != nullptr && ++inputs % InputsPerHost == 0) {
        made->TearDown();
        delete made;
        made = nullptr;
    }
    if (made == nullptr)
        made = new AppHost; // the last one is kept to the process's end
    return *made;
}

// The machine's ports as the new file gives them: each number a record means, by card type.
std::vector<koru::test::FakePort> portsOf(const BoardIdImage &image)
{
    std::vector<koru::test::FakePort> ports;
    for (std::size_t i = 0; i < image.records(); ++i) {
        const BoardIdRecord r = image.record(i);
        for (unsigned k = 0; k < koru::bid::MeaningfulEntries(r); ++k)
            if (r.comID[k] != 0)
                ports.push_back({r.cardDID, r.comID[k]});
    }
    return ports;
}

bool sameHead(const BoardIdRecord &a, const BoardIdRecord &b)
{
    return a.cardDID == b.cardDID && a.childNum == b.childNum && a.boardID == b.boardID && a.isMulti == b.isMulti;
}

std::string at(const char *file, std::size_t record) { return std::string(file) + " record " + std::to_string(record); }

void checkNewFile(const BoardIdImage &before, const BoardIdImage &after)
{
    if (after.size() != before.size())
        fault("the new file's size changed from " + std::to_string(before.size()) + " to " + std::to_string(after.size()));
    for (std::size_t i = 0; i < before.records(); ++i) {
        const BoardIdRecord was = before.record(i), now = after.record(i);
        if (!sameHead(was, now))
            fault(at("the new file's", i) + " changed outside its entries");
        for (unsigned k = 0; k < koru::bid::ComEntries; ++k) {
            if (now.comID[k] == was.comID[k])
                continue;
            if (k >= koru::bid::MeaningfulEntries(was))
                fault(at("the new file's", i) + " changed entry " + std::to_string(k) + " past its childNum");
            if (now.comID[k] < 1 || now.comID[k] > koru::bid::MaxComNumber)
                fault(at("the new file's", i) + " entry " + std::to_string(k) + " became " + std::to_string(now.comID[k]));
        }
    }
    const std::size_t whole = before.records() * RecordBytes;
    if (!std::equal(before.bytes().begin() + static_cast<long>(whole), before.bytes().end(),
                    after.bytes().begin() + static_cast<long>(whole)))
        fault("the new file's partial trailing record changed");
}

void checkOldFile(const BoardIdImage &before, const BoardIdImage &newAfter, const BoardIdImage &after)
{
    const std::size_t whole = before.records();
    if (after.records() < whole)
        fault("the old file lost whole records");
    for (std::size_t i = 0; i < whole; ++i) {
        const BoardIdRecord was = before.record(i), now = after.record(i);
        if (!sameHead(was, now))
            fault(at("the old file's", i) + " changed outside its entries");
        for (unsigned k = 0; k < koru::bid::ComEntries; ++k)
            if (now.comID[k] != was.comID[k] && (was.comID[k] != 0 || now.comID[k] == 0))
                fault(at("the old file's", i) + " entry " + std::to_string(k) + " went from " +
                      std::to_string(was.comID[k]) + " to " + std::to_string(now.comID[k]));
    }
    // What should follow: the new file's records whose key the old file lacked, each key once.
    std::vector<BoardIdRecord> expected;
    std::set<std::pair<unsigned, unsigned>> keys;
    for (std::size_t i = 0; i < newAfter.records(); ++i) {
        const BoardIdRecord r = newAfter.record(i);
        if (before.find(r.cardDID, r.boardID) < 0 && keys.insert({r.cardDID, r.boardID}).second)
            expected.push_back(r);
    }
    if (expected.empty()) {
        if (after.size() != before.size())
            fault("the old file changed size with nothing to append");
        const std::size_t end = whole * RecordBytes;
        if (!std::equal(before.bytes().begin() + static_cast<long>(end), before.bytes().end(),
                        after.bytes().begin() + static_cast<long>(end)))
            fault("the old file's partial trailing record changed with nothing to append");
        return;
    }
    if (after.size() != (whole + expected.size()) * RecordBytes)
        fault("the old file holds " + std::to_string(after.size()) + " bytes, not its " + std::to_string(whole) +
              " whole records and " + std::to_string(expected.size()) + " appended");
    for (std::size_t n = 0; n < expected.size(); ++n) {
        BoardIdImage one;
        one.append(expected[n]);
        if (!std::equal(one.bytes().begin(), one.bytes().end(),
                        after.bytes().begin() + static_cast<long>((whole + n) * RecordBytes)))
            fault(at("the old file's appended", whole + n) + " is not the new file's record of its key");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    AppHost &app = host();
    const bool firstRun = size > 0 && (data[0] & 1) != 0;
    const std::uint8_t *rest = size > 0 ? data + 1 : data;
    std::size_t restSize = size > 0 ? size - 1 : 0;
    std::size_t split = 0;
    if (restSize >= 2) {
        split = static_cast<std::size_t>(rest[0] | rest[1] << 8);
        rest += 2;
        restSize -= 2;
    }
    split = restSize == 0 ? 0 : split % (restSize + 1);
    const BoardIdImage newBefore(std::vector<std::uint8_t>(rest, rest + split));
    const BoardIdImage oldBefore(std::vector<std::uint8_t>(rest + split, rest + restSize));

    const auto newPath = app.windowsFile("QelSerBIDNew.dat"), oldPath = app.windowsFile("QelSerBIDOld.dat");
    std::error_code ignored;
    std::filesystem::remove(app.logFile(), ignored);
    writeBytes(newPath, newBefore.bytes());
    if (firstRun)
        std::filesystem::remove(oldPath, ignored);
    else
        writeBytes(oldPath, oldBefore.bytes());
    g_files += firstRun ? 1 : 2;

    koru::test::FakeMoves moves(portsOf(newBefore), {1, 2});
    g_moves = &moves;
    const DWORD code = app.run();
    g_moves = nullptr;
    if (code != 0)
        fault("PortFixApp ended with " + std::to_string(static_cast<long>(code)));
    for (const auto &path : {newPath, oldPath})
        if (std::filesystem::exists(path.string() + ".new"))
            fault(path.filename().string() + ".new was left behind");

    const BoardIdImage newAfter(readBytes(newPath));
    const BoardIdImage oldAfter(readBytes(oldPath));
    if (firstRun) {
        if (newAfter.bytes() != newBefore.bytes() || oldAfter.bytes() != newBefore.bytes())
            fault("the first run's old file is not the new one byte for byte, or the new file changed");
        if (!moves.calls.empty())
            fault("the first run moved a port");
        return 0;
    }
    checkNewFile(newBefore, newAfter);
    checkOldFile(oldBefore, newAfter, oldAfter);
    return 0;
}
