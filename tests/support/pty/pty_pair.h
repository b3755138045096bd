// A pseudo-terminal pair for tests: a real kernel tty whose far end the test holds. The slave
// side is what the code under test opens (QelSerial opens "/dev/" + name, so name() is
// "pts/N"); the master side is read and written by the test or by a relay.
#pragma once

#include <string>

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

private:
    int master = -1;
    int keepOpen = -1; // a slave descriptor held so the master never sees a hang-up
    std::string path;
};

} // namespace koru::test
