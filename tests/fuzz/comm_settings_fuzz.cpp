// Fuzz target: the communications API's device control block and timeouts, as a Windows
// program sets them on a COM port of a booted machine (the package as installed, the Win32
// layer over the real driver, the verifier on). The input is a DCB and a COMMTIMEOUTS, byte
// for byte, whatever they hold.
//
// Checked: no stop of the machine and no sanitizer report; a SetCommState that succeeds reads
// back with GetCommState at the rate, data bits, stop bits and parity it set (nine data bits
// read back without parity); one that fails leaves the port as it was; SetCommTimeouts that
// succeeds reads back the five values it set, and one that fails changes nothing. Each input
// ends by setting the port back to 115200 8N1 without handshake and zero timeouts, which must
// succeed, so every input starts from the same port.
#include "../e2e/scenarios.h"

#include <koru_win32/process.h>

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct Fixture {
    std::unique_ptr<koru::e2e::E2eMachine> machine;
    std::unique_ptr<koru::win32::Process> process;
    std::unique_ptr<koru::win32::ThreadBinding> binding;
    HANDLE port = INVALID_HANDLE_VALUE;
    DCB baseline{};
};

Fixture *g_fixture = nullptr;
std::uint64_t g_settings = 0;

struct Counts {
    ~Counts() { std::fprintf(stderr, "comm settings tried: %llu\n", static_cast<unsigned long long>(g_settings)); }
} g_report;

[[noreturn]] void fault(const char *what)
{
    std::fprintf(stderr, "comm settings fault: %s\n", what);
    std::abort();
}

DCB stateOf(HANDLE h)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb))
        fault("GetCommState failed");
    return dcb;
}

bool sameLine(const DCB &a, const DCB &b)
{
    return a.BaudRate == b.BaudRate && a.ByteSize == b.ByteSize && a.StopBits == b.StopBits && a.Parity == b.Parity &&
           a.fOutxCtsFlow == b.fOutxCtsFlow && a.fOutxDsrFlow == b.fOutxDsrFlow && a.fOutX == b.fOutX &&
           a.fInX == b.fInX && a.XonChar == b.XonChar && a.XoffChar == b.XoffChar;
}

Fixture &fixture()
{
    if (g_fixture != nullptr)
        return *g_fixture;
    g_fixture = new Fixture;
    g_fixture->machine = std::make_unique<koru::e2e::E2eMachine>(koru::e2e::ThreeCards);
    if (!g_fixture->machine->boot())
        fault("the machine did not boot");
    g_fixture->process = std::make_unique<koru::win32::Process>("commfuzz.exe");
    g_fixture->binding = std::make_unique<koru::win32::ThreadBinding>(*g_fixture->process);
    const std::string com = g_fixture->machine->port(1, 0)->name;
    const std::u16string path = u"\\\\.\\" + std::u16string(com.begin(), com.end());
    g_fixture->port =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (g_fixture->port == INVALID_HANDLE_VALUE)
        fault("the port did not open");
    DCB dcb = stateOf(g_fixture->port);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    if (!SetCommState(g_fixture->port, &dcb))
        fault("the baseline settings were refused");
    g_fixture->baseline = stateOf(g_fixture->port);
    return *g_fixture;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fixture &f = fixture();
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    std::memcpy(&dcb, data, std::min(size, sizeof dcb));
    if (size > sizeof dcb)
        std::memcpy(&timeouts, data + sizeof dcb, std::min(size - sizeof dcb, sizeof timeouts));
    ++g_settings;

    const DCB before = stateOf(f.port);
    if (SetCommState(f.port, &dcb)) {
        const DCB after = stateOf(f.port);
        const BYTE parity = dcb.ByteSize == 9 ? NOPARITY : dcb.Parity;
        if (after.BaudRate != dcb.BaudRate || after.ByteSize != dcb.ByteSize || after.StopBits != dcb.StopBits ||
            after.Parity != parity)
            fault("SetCommState succeeded but the port reads back other line settings");
    } else if (!sameLine(stateOf(f.port), before)) {
        fault("SetCommState failed but changed the port");
    }

    COMMTIMEOUTS old{};
    if (!GetCommTimeouts(f.port, &old))
        fault("GetCommTimeouts failed");
    COMMTIMEOUTS now{};
    if (SetCommTimeouts(f.port, &timeouts)) {
        if (!GetCommTimeouts(f.port, &now) || std::memcmp(&now, &timeouts, sizeof now) != 0)
            fault("SetCommTimeouts succeeded but the port reads back other timeouts");
    } else if (!GetCommTimeouts(f.port, &now) || std::memcmp(&now, &old, sizeof now) != 0) {
        fault("SetCommTimeouts failed but changed the timeouts");
    }

    DCB baseline = f.baseline;
    COMMTIMEOUTS none{};
    if (!SetCommState(f.port, &baseline) || !SetCommTimeouts(f.port, &none))
        fault("the baseline settings were refused after an input");
    PurgeComm(f.port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    return 0;
}
