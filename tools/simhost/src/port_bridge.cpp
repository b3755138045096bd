// The bridge between a simulated COM port and a pseudo-terminal: the port's side through the
// user-mode layer's comm API, the pty's side through its master.
#include <koru_simhost/port_bridge.h>

#include <koru_store/text.h>
#include <koru_win32/process.h>

#include <windows.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

namespace koru::simhost {

namespace {

// How often the far side's settings and presence are looked at, at most.
constexpr int LookMs = 10;
// A read from the port returns after this long with what has arrived.
constexpr DWORD PortReadMs = 10;
constexpr std::size_t BlockSize = 4096;

void pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string openFailure(const std::string &com, DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return com + " is not a port of this machine";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return com + " is open in another program";
    default:
        return com + " cannot be opened (Windows error " + std::to_string(error) + ")";
    }
}

BYTE parityCode(LineParity parity)
{
    switch (parity) {
    case LineParity::None: return NOPARITY;
    case LineParity::Odd: return ODDPARITY;
    case LineParity::Even: return EVENPARITY;
    case LineParity::Mark: return MARKPARITY;
    case LineParity::Space: return SPACEPARITY;
    }
    return NOPARITY;
}

LineParity parityOf(BYTE code)
{
    switch (code) {
    case ODDPARITY: return LineParity::Odd;
    case EVENPARITY: return LineParity::Even;
    case MARKPARITY: return LineParity::Mark;
    case SPACEPARITY: return LineParity::Space;
    default: return LineParity::None;
    }
}

// The device control block for the pty's line. DTR and RTS are up while a program has the
// slave open and the line is not hung up; RTS follows the handshake under RTS/CTS.
void compose(DCB &dcb, const PtyLine &line, bool present)
{
    const bool up = present && line.baudRate != 0;
    if (line.baudRate != 0)
        dcb.BaudRate = line.baudRate;
    dcb.ByteSize = static_cast<BYTE>(line.dataBits);
    dcb.Parity = parityCode(line.parity);
    dcb.fParity = line.parity != LineParity::None;
    dcb.StopBits = line.twoStopBits ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fDtrControl = up ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fOutxCtsFlow = line.rtsCts;
    dcb.fRtsControl = line.rtsCts ? RTS_CONTROL_HANDSHAKE : (up ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE);
    dcb.fOutX = line.xonXoffOut;
    dcb.fInX = line.xonXoffIn;
    dcb.XonChar = static_cast<char>(line.xonChar);
    dcb.XoffChar = static_cast<char>(line.xoffChar);
}

PtyLine lineOf(const DCB &dcb)
{
    PtyLine line;
    line.baudRate = dcb.BaudRate;
    line.dataBits = dcb.ByteSize;
    line.parity = parityOf(dcb.Parity);
    line.twoStopBits = dcb.StopBits != ONESTOPBIT;
    line.rtsCts = dcb.fOutxCtsFlow != 0;
    line.xonXoffOut = dcb.fOutX != 0;
    line.xonXoffIn = dcb.fInX != 0;
    line.xonChar = static_cast<std::uint8_t>(dcb.XonChar);
    line.xoffChar = static_cast<std::uint8_t>(dcb.XoffChar);
    return line;
}

} // namespace

std::string describeLine(const PtyLine &line)
{
    if (line.baudRate == 0)
        return "hung up (speed 0)";
    std::string text = std::to_string(line.baudRate) + " bit/s, " + std::to_string(line.dataBits) + " data bits, ";
    text += line.parity == LineParity::None ? std::string("no parity") : std::string(parityName(line.parity)) + " parity";
    text += line.twoStopBits ? ", 2 stop bits" : ", 1 stop bit";
    if (line.rtsCts)
        text += ", RTS/CTS";
    if (line.xonXoffOut || line.xonXoffIn)
        text += std::string(", XON/XOFF") + (line.xonXoffOut && line.xonXoffIn ? "" : line.xonXoffOut ? " (out)" : " (in)");
    if (!line.rtsCts && !line.xonXoffOut && !line.xonXoffIn)
        text += ", no flow control";
    return text;
}

struct PortBridge::Port {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE readEvent = nullptr;
    HANDLE writeEvent = nullptr;

    ~Port()
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        if (readEvent)
            CloseHandle(readEvent);
        if (writeEvent)
            CloseHandle(writeEvent);
    }

    // One overlapped transfer waited for to its end; the count, or -1 on a failure other
    // than an abort by a purge.
    template <typename Start>
    long transfer(HANDLE event, Start start)
    {
        OVERLAPPED record{};
        record.hEvent = event;
        DWORD moved = 0;
        if (!start(&record) && GetLastError() != ERROR_IO_PENDING)
            return -1;
        if (!GetOverlappedResult(handle, &record, &moved, TRUE))
            return GetLastError() == ERROR_OPERATION_ABORTED ? 0 : -1;
        return static_cast<long>(moved);
    }
};

// Taken around every request to the port: waits while the bridge is held (not once it stops).
class PortBridge::PortCall
{
public:
    explicit PortCall(PortBridge &bridge) : bridge_(bridge)
    {
        std::unique_lock<std::mutex> guard(bridge_.gateMutex_);
        bridge_.gate_.wait(guard, [this] { return !bridge_.held_ || !bridge_.running_; });
        ++bridge_.inService_;
    }
    ~PortCall()
    {
        std::lock_guard<std::mutex> guard(bridge_.gateMutex_);
        --bridge_.inService_;
        bridge_.gate_.notify_all();
    }
    PortCall(const PortCall &) = delete;
    PortCall &operator=(const PortCall &) = delete;

private:
    PortBridge &bridge_;
};

PortBridge::PortBridge(koru::win32::Process &process, BridgeOptions options)
    : process_(process), options_(std::move(options)), port_(std::make_unique<Port>())
{
    koru::win32::ThreadBinding binding(process_);
    const std::u16string path = koru::store::utf8ToUtf16("\\\\.\\" + options_.comName);
    port_->handle = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (port_->handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error(openFailure(options_.comName, GetLastError()));
    port_->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    port_->writeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    // Reads return within a short time with what has arrived; writes have no time limit (a
    // purge ends one that flow control holds).
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = PortReadMs;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!SetCommTimeouts(port_->handle, &timeouts) || !GetCommState(port_->handle, &dcb))
        throw std::runtime_error(options_.comName + " does not take the bridge's settings (Windows error " +
                                 std::to_string(GetLastError()) + ")");

    // The pty starts raw with the port's settings (and the framing the user fixed), so nothing
    // changes until the program sets something.
    // A pty always shows 8 data bits and no parity enable, so the port starts with 8 data bits
    // and no parity (as a freshly opened Linux tty), unless the user fixed the framing.
    applied_ = lineOf(dcb);
    applied_.dataBits = options_.framing.dataBits.value_or(8);
    applied_.parity = options_.framing.parity.value_or(LineParity::None);
    pty_.writeLine(applied_);
    lastSeen_ = applied_;
    compose(dcb, applied_, false);
    if (SetCommState(port_->handle, &dcb))
        ++counts_.settingsApplied;
    // Opening and closing the slave once puts the master in its "nobody has it open" state
    // (a hang-up), which ends when a program opens it.
    const int slave = ::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0)
        ::close(slave);

    if (!options_.link.empty()) {
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(options_.link, ec);
        if (std::filesystem::exists(status) && !std::filesystem::is_symlink(status))
            throw std::runtime_error(options_.link.string() + " exists and is not a link; choose another link name");
        std::filesystem::create_directories(options_.link.parent_path(), ec);
        std::filesystem::remove(options_.link, ec);
        std::filesystem::create_symlink(pty_.slavePath(), options_.link, ec);
        if (ec)
            throw std::runtime_error("cannot make the link " + options_.link.string() + ": " + ec.message());
    }

    fromProgram_ = std::thread([this] { fromProgram(); });
    toProgram_ = std::thread([this] { toProgram(); });
}

PortBridge::~PortBridge()
{
    stop();
}

void PortBridge::stop()
{
    if (stopped_)
        return;
    stopped_ = true;
    koru::win32::ThreadBinding binding(process_);
    {
        std::lock_guard<std::mutex> guard(gateMutex_);
        running_ = false;
        gate_.notify_all(); // a thread held at the gate goes on to see the stop
    }
    // A purge ends a transfer in progress; it is repeated until both threads have seen the
    // stop, since one may start a transfer just after a purge.
    std::atomic<bool> joined{false};
    std::thread purger([&] {
        koru::win32::ThreadBinding purgeBinding(process_);
        while (!joined) {
            PurgeComm(port_->handle, PURGE_TXABORT | PURGE_RXABORT);
            pause(LookMs);
        }
    });
    fromProgram_.join();
    toProgram_.join();
    joined = true;
    purger.join();
    port_.reset();
    if (!options_.link.empty()) {
        std::error_code ec;
        if (std::filesystem::read_symlink(options_.link, ec) == pty_.slavePath())
            std::filesystem::remove(options_.link, ec);
    }
}

bool PortBridge::hold(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(gateMutex_);
    held_ = true;
    return gate_.wait_for(guard, limit, [this] { return inService_ == 0; });
}

void PortBridge::release()
{
    std::lock_guard<std::mutex> guard(gateMutex_);
    held_ = false;
    gate_.notify_all();
}

BridgeCounts PortBridge::counts() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return counts_;
}

PtyLine PortBridge::appliedLine() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return applied_;
}

void PortBridge::followSettings()
{
    PtyLine wanted;
    if (!pty_.readLine(wanted, options_.framing))
        return;
    if (wanted == lastSeen_)
        return;
    lastSeen_ = wanted;
    PortCall call(*this);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    bool ok = GetCommState(port_->handle, &dcb) != FALSE;
    if (ok) {
        compose(dcb, wanted, slavePresent_);
        ok = SetCommState(port_->handle, &dcb) != FALSE;
    }
    // A refused setting leaves the port as it was; the same request is not made again until
    // the program changes its settings.
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (ok) {
            applied_ = wanted;
            ++counts_.settingsApplied;
        } else {
            ++counts_.settingsRefused;
        }
    }
    if (options_.note)
        options_.note(options_.comName + (ok ? " runs " : " refused ") + describeLine(wanted) +
                      (ok ? "" : " (Windows error " + std::to_string(GetLastError()) + "); it keeps its settings"));
}

void PortBridge::followSlave(bool present)
{
    if (present == slavePresent_)
        return;
    slavePresent_ = present;
    if (options_.note)
        options_.note(options_.comName + (present ? ": a program opened " : ": the program closed ") +
                      pty_.slavePath());
    // Only the lines change: the rest of the port's settings stay as they are, so the UART is
    // not programmed again while bytes arrive.
    const PtyLine line = appliedLine();
    const bool up = present && line.baudRate != 0;
    PortCall call(*this);
    EscapeCommFunction(port_->handle, up ? SETDTR : CLRDTR);
    if (!line.rtsCts)
        EscapeCommFunction(port_->handle, up ? SETRTS : CLRRTS);
}

bool PortBridge::writeToPort(const char *data, std::size_t length)
{
    // Chunks of about 50 ms of line time, so a stop or a new setting waits no longer.
    const std::size_t chunk = std::max<std::size_t>(16, appliedLine().baudRate / 10 / 20);
    while (length > 0 && running_) {
        const DWORD n = static_cast<DWORD>(std::min(length, chunk));
        // Counted before the port can send them and what it did not take taken back, so the
        // count is never behind what the far end has received.
        {
            std::lock_guard<std::mutex> guard(mutex_);
            counts_.toPort += n;
        }
        long moved = 0;
        {
            PortCall call(*this);
            moved = port_->transfer(port_->writeEvent, [&](OVERLAPPED *record) {
                return WriteFile(port_->handle, data, n, nullptr, record) != FALSE;
            });
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            counts_.toPort -= n - static_cast<std::uint64_t>(std::max(moved, 0L));
        }
        if (moved < 0)
            return false;
        data += moved;
        length -= static_cast<std::size_t>(moved);
        if (moved == 0)
            break; // aborted by a purge
    }
    return true;
}

void PortBridge::fromProgram()
{
    koru::win32::ThreadBinding binding(process_);
    char packet[BlockSize + 1];
    while (running_) {
        followSettings();
        pollfd p{pty_.master(), POLLIN, 0};
        const int ready = ::poll(&p, 1, LookMs);
        if (ready < 0)
            continue;
        // The master reports a hang-up while no program has the slave open.
        const bool hangUp = (p.revents & POLLHUP) != 0;
        followSlave(!hangUp);
        if (!(p.revents & POLLIN)) {
            if (hangUp)
                pause(LookMs);
            continue;
        }
        const ssize_t n = ::read(pty_.master(), packet, sizeof packet);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                pause(LookMs);
            continue;
        }
        if (packet[0] != TIOCPKT_DATA) {
            // The program flushed its input (the port's received bytes go too) or its output
            // (the port's transmit queue goes).
            DWORD purge = 0;
            if (packet[0] & TIOCPKT_FLUSHREAD)
                purge |= PURGE_RXCLEAR;
            if (packet[0] & TIOCPKT_FLUSHWRITE)
                purge |= PURGE_TXCLEAR;
            if (purge != 0) {
                PortCall call(*this);
                PurgeComm(port_->handle, purge);
            }
            continue;
        }
        writeToPort(packet + 1, static_cast<std::size_t>(n - 1));
    }
}

void PortBridge::toProgram()
{
    koru::win32::ThreadBinding binding(process_);
    char block[BlockSize];
    while (running_) {
        long n = 0;
        {
            PortCall call(*this);
            n = port_->transfer(port_->readEvent, [&](OVERLAPPED *record) {
                return ReadFile(port_->handle, block, static_cast<DWORD>(sizeof block), nullptr, record) != FALSE;
            });
        }
        if (n < 0) {
            pause(LookMs); // the port failed (a card taken out); the bridge waits for its stop
            continue;
        }
        // Bytes that arrive while no program has the slave open are lost, as on a closed tty.
        // The master is asked at this moment, not what the other thread saw last.
        std::size_t done = 0;
        pollfd now{pty_.master(), 0, 0};
        const bool present = n > 0 && ::poll(&now, 1, 0) >= 0 && !(now.revents & POLLHUP);
        // Counted before the program can read them and what could not be handed over taken
        // back, so the count is never behind what the program has read.
        if (present) {
            std::lock_guard<std::mutex> guard(mutex_);
            counts_.fromPort += static_cast<std::uint64_t>(n);
        }
        while (present && done < static_cast<std::size_t>(n) && running_) {
            const ssize_t w = ::write(pty_.master(), block + done, static_cast<std::size_t>(n) - done);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
                continue;
            }
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                break;
            pollfd p{pty_.master(), POLLOUT, 0};
            ::poll(&p, 1, LookMs);
        }
        if (present && done < static_cast<std::size_t>(n)) {
            std::lock_guard<std::mutex> guard(mutex_);
            counts_.fromPort -= static_cast<std::size_t>(n) - done;
        }
    }
}

} // namespace koru::simhost
