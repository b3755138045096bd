// A pseudo-terminal pair for tests: a real kernel tty whose far end the test holds. The slave
// side is what the code under test opens (QelSerial opens "/dev/" + name, so name() is
// "pts/N"); the master side is read and written by the test or by a relay.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace koru::test {

class PtyPair
{
public:
    PtyPair();  // throws std::runtime_error when no pty can be had
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    int masterFd() const { return master; }
    const std::string &slavePath() const { return path; } // "/dev/pts/N"
    std::string name() const;                              // "pts/N"

    // Reads from the master until `count` bytes have arrived or `timeoutMs` has passed.
    std::string readMaster(size_t count, int timeoutMs);
    // Writes all bytes to the master (what the slave's reader will receive).
    void writeMaster(const std::string &bytes);

    // The bytes that have reached the slave and wait there for its reader. Bytes written on
    // the master get there a moment later (the kernel moves them in a worker); a reader that
    // takes them makes the count drop, so a test can wait for either instead of sleeping.
    size_t waitingAtSlave() const;
    // Waits until exactly `count` bytes wait at the slave; false if that has not happened
    // within `timeoutMs` (a bound for a fault, not a wait for the machine).
    bool waitUntilWaitingAtSlave(size_t count, int timeoutMs = 10000) const;

    // The line settings of the tty as the code under test left them (read on the master,
    // which reports its slave's settings). Flag words use the kernel's termios bits.
    struct LineState {
        std::uint32_t iflag = 0, oflag = 0, cflag = 0, lflag = 0;
        std::uint32_t ispeed = 0, ospeed = 0; // bit/s, also for non-standard rates
    };
    LineState lineState() const;

    // Closes the master: the slave's user sees the line hang up.
    void closeMaster();

    // A loopback plug: a thread sends back on the master whatever the slave writes, until
    // stopLoopback() or destruction.
    void startLoopback();
    void stopLoopback();

private:
    int master = -1;
    int keepOpen = -1; // a slave descriptor held so the master never sees a hang-up
    std::string path;
    std::thread loopback;
    std::atomic<bool> loopbackRun{false};
};

} // namespace koru::test
