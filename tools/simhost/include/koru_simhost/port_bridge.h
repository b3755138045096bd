// A COM port of a hosted machine as a Linux pseudo-terminal: any Linux program (picocom,
// minicom, pyserial) opens the pty's slave, or the stable link to it, and talks to the
// simulated port through the user-mode layer, the I/O manager and the real driver.
//
// The bridge holds the port open in the host's process and runs two threads:
// - from the program: bytes read from the pty's master are written to the port; the line
//   settings the program gives the pty (speed, stop bits, parity as far as a pty shows it,
//   RTS/CTS and XON/XOFF with their characters) become the port's settings through
//   SetCommState, and its flushes purge the port's queues (tcflush);
// - to the program: bytes the port receives are written to the pty, as fast as the program
//   takes them (a full pty holds the port's reads, so the driver's own flow control acts).
// A pty has no modem lines; what it does carry becomes DTR and RTS: the lines are raised while
// a program has the slave open and dropped when the last one closes it with HUPCL set (the
// default) or sets the speed 0 (B0), as a Linux serial port does.
#pragma once

#include <koru_simhost/pty_line.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace koru::win32 {
class Process;
}

namespace koru::simhost {

struct BridgeOptions {
    std::string comName;               // the port, "COM5"
    std::filesystem::path link;        // a symbolic link to the slave (none when empty)
    PtyFraming framing;                // what a pty cannot carry, fixed by the user
    // Told (from the bridge's threads) what happens: a program opened or closed the pty, the
    // port took or refused the program's settings.
    std::function<void(const std::string &)> note;
};

// "115200 bit/s, 8 data bits, no parity, 1 stop bit, RTS/CTS" for a line.
std::string describeLine(const PtyLine &line);

struct BridgeCounts {
    std::uint64_t toPort = 0;   // bytes from the program written to the port
    std::uint64_t fromPort = 0; // bytes from the port written to the program
    unsigned settingsApplied = 0;
    unsigned settingsRefused = 0;
};

class PortBridge
{
public:
    // Opens the port in `process` and the pty; throws std::runtime_error with a message that
    // names the port or the link when either cannot be had.
    PortBridge(koru::win32::Process &process, BridgeOptions options);
    // Stops both threads, closes the port and removes the link (unless stop() did).
    ~PortBridge();
    PortBridge(const PortBridge &) = delete;
    PortBridge &operator=(const PortBridge &) = delete;

    const std::string &comName() const { return options_.comName; }
    const std::string &slavePath() const { return pty_.slavePath(); }
    const std::filesystem::path &link() const { return options_.link; }

    // Stops both threads, closes the port and removes the link; the counts are final then.
    void stop();

    // Holds the bridge's requests to the port: waits until neither thread has one in service
    // (a system power query fails while a port serves a request), at most `limit`, and starts
    // no new one until release(). False when one was still in service at the limit.
    bool hold(std::chrono::milliseconds limit);
    void release();

    // Never behind what the far ends have received: a byte is counted before it is handed over
    // and taken back if it could not be.
    BridgeCounts counts() const;
    // The settings last applied to the port (the pty's, as the bridge understood them).
    PtyLine appliedLine() const;

private:
    struct Port; // the port's handle and completion records
    class PortCall; // one request to the port, started only while the bridge is not held

    void fromProgram();
    void toProgram();
    void followSettings();
    void followSlave(bool present);
    bool writeToPort(const char *data, std::size_t length);

    koru::win32::Process &process_;
    BridgeOptions options_;
    PtyDevice pty_;
    std::unique_ptr<Port> port_;
    std::atomic<bool> running_{true};
    bool stopped_ = false; // stop() has run (on the owner's thread)
    mutable std::mutex mutex_; // counts_, applied_
    BridgeCounts counts_;
    PtyLine applied_;  // what the port runs
    PtyLine lastSeen_; // what the pty asked for last (a refused request is not made again)
    std::atomic<bool> slavePresent_{false};
    std::mutex gateMutex_; // held_, inService_
    std::condition_variable gate_;
    bool held_ = false;
    unsigned inService_ = 0; // threads in a request to the port
    std::thread fromProgram_;
    std::thread toProgram_;
};

} // namespace koru::simhost
