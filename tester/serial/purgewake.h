// A wake-up for a read or write that waits in poll(): a purge from another thread signals it,
// so the transfer can sleep until its real deadline instead of waking every few milliseconds
// to look for a purge.
#pragma once

namespace koru::serial {

class PurgeWake
{
public:
    PurgeWake();
    ~PurgeWake();
    PurgeWake(const PurgeWake &) = delete;
    PurgeWake &operator=(const PurgeWake &) = delete;

    // Readable (POLLIN) from signal() until clear(); -1 when no descriptor could be made, and
    // then a waiter has to look for purges on its own at short intervals.
    int fd() const { return efd; }
    bool usable() const { return efd >= 0; }

    void signal() const;
    void clear() const;

private:
    int efd = -1;
};

} // namespace koru::serial
