#include "termiosbackend.h"
#include "termiosline.h" // termios2: the whole line, any speed, goes through TCGETS2/TCSETS2

#include <sys/file.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace koru::serial {

namespace {

std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

constexpr std::int64_t NoDeadline = -1;

// How long one wait inside a read or write lasts at most, so that a purge from another
// thread ends a transfer that is waiting for input or for room in the tty.
constexpr std::int64_t PurgeCheckMs = 10;

std::int64_t deadlineAfter(std::uint32_t constantMs, std::uint32_t multiplierMs, std::uint32_t len)
{
    return nowMs() + constantMs + static_cast<std::int64_t>(multiplierMs) * len;
}

// Milliseconds for one poll(): until `deadline`, but never longer than PurgeCheckMs.
int pollTimeout(std::int64_t deadline)
{
    if (deadline == NoDeadline)
        return static_cast<int>(PurgeCheckMs);
    const std::int64_t left = deadline - nowMs();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, PurgeCheckMs));
}

bool expired(std::int64_t deadline)
{
    return deadline != NoDeadline && nowMs() >= deadline;
}

} // namespace

TermiosBackend::TermiosBackend()
{
    // Until the owner sets its own, reads return within 20 ms and writes within 100 s, so no
    // call ever blocks without limit.
    limits.readIntervalMs = NoIntervalLimit;
    limits.readTotalConstantMs = 20;
    limits.writeTotalConstantMs = 100000;
}

TermiosBackend::~TermiosBackend()
{
    close();
}

std::string TermiosBackend::devicePath(const std::string &name)
{
    if (name.empty() || name.find('\0') != std::string::npos)
        return {};
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        if (part == "." || part == "..")
            return {};
        start = end + 1;
    }
    return "/dev/" + name;
}

int TermiosBackend::open(const std::string &name)
{
    close();
    const std::string path = devicePath(name);
    if (path.empty())
        return ENOENT;
    const int d = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (d < 0)
        return errno;
    int error = 0;
    if (!::isatty(d)) {
        error = ENOTTY; // only a tty is a serial port; never write test data into a file
    } else if (::flock(d, LOCK_EX | LOCK_NB) != 0) {
        // Other openers of this port hold the lock; root passes TIOCEXCL, not the lock.
        error = (errno == EWOULDBLOCK) ? EBUSY : errno;
    } else if (::ioctl(d, TIOCEXCL) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::close(d);
        return error;
    }
    fd = d;
    return 0;
}

void TermiosBackend::close()
{
    if (fd < 0)
        return;
    // The exclusive flag outlives this descriptor while others hold the tty open.
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    fd = -1;
}

ConfigResult TermiosBackend::setLine(const LineSettings &line)
{
    if (fd < 0)
        return {EBADF, ConfigStep::ReadLine};
    termios2 t{};
    if (::ioctl(fd, TCGETS2, &t) != 0)
        return {errno, ConfigStep::ReadLine};
    if (!isValidLine(line))
        return {EINVAL, ConfigStep::WriteLine};

    applyLine(t, line);
    if (::ioctl(fd, TCSETS2, &t) != 0)
        return {errno, ConfigStep::WriteLine};

    charsPerSecond = std::max(1u, line.baudRate / bitsPerCharacter(line));
    return {};
}

ConfigResult TermiosBackend::setTimeouts(const Timeouts &timeouts)
{
    // A tty keeps no time limits of its own: they are applied by read() and write().
    if (fd < 0)
        return {EBADF, ConfigStep::ReadTimeouts};
    limits = timeouts;
    return {};
}

int TermiosBackend::purge()
{
    if (fd < 0)
        return EBADF;
    const int error = ::ioctl(fd, TCFLSH, TCIOFLUSH) == 0 ? 0 : errno;
    ++purges; // transfers in flight end now, whether or not the queues could be flushed
    return error;
}

IoResult TermiosBackend::read(char *data, std::uint32_t maxLen)
{
    if (fd < 0)
        return {0, EBADF};
    if (maxLen == 0)
        return {};
    const bool immediate = limits.readIntervalMs == NoIntervalLimit && limits.readTotalConstantMs == 0 &&
                           limits.readTotalMultiplierMs == 0;
    const std::int64_t deadline =
        deadlineAfter(limits.readTotalConstantMs, limits.readTotalMultiplierMs, maxLen);
    const unsigned purgesAtStart = purges.load();
    std::uint32_t got = 0;
    bool readable = false; // poll() has just reported input
    for (;;) {
        const ssize_t n = ::read(fd, data + got, maxLen - got);
        if (n > 0) {
            got += static_cast<std::uint32_t>(n);
            if (got == maxLen)
                break;
            readable = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && readable) {
            // Readable yet nothing to read: end of file, the line has hung up.
            if (got > 0)
                break;
            return {0, EIO};
        }
        if (n < 0 && errno != EAGAIN) {
            if (got > 0)
                break; // hand over what arrived; the error shows on the next call
            return {0, errno};
        }
        if (immediate || expired(deadline) || purgedSince(purgesAtStart))
            break;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, pollTimeout(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return {got, got > 0 ? 0 : errno};
        if (r == 0) {
            readable = false;
            continue; // the loop ends the read at its deadline or on a purge
        }
        if ((p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            // The line hung up: nothing more will arrive.
            if (got > 0)
                break;
            return {0, EIO};
        }
        readable = (p.revents & POLLIN) != 0;
    }
    return {got, 0};
}

IoResult TermiosBackend::write(const char *data, std::uint32_t len)
{
    if (fd < 0)
        return {0, EBADF};
    if (len == 0)
        return {};
    const bool limited = limits.writeTotalConstantMs != 0 || limits.writeTotalMultiplierMs != 0;
    const std::int64_t deadline =
        limited ? deadlineAfter(limits.writeTotalConstantMs, limits.writeTotalMultiplierMs, len) : NoDeadline;
    const unsigned purgesAtStart = purges.load();
    std::uint32_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(fd, data + done, len - done);
        if (n > 0) {
            done += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN) {
            if (done > 0)
                return {done, 0}; // report what went out; the error shows on the next call
            return {0, errno};
        }
        if (expired(deadline) || purgedSince(purgesAtStart))
            return {done, 0}; // a purge aborts the write: what went out counts
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, pollTimeout(deadline));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return {done, done > 0 ? 0 : errno};
        if (r == 0)
            continue; // the loop ends the write at its deadline or on a purge
        if ((p.revents & POLLOUT) == 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            if (done > 0)
                return {done, 0};
            return {0, EIO};
        }
    }
    drainOutput(deadline, purgesAtStart);
    return {done, 0};
}

void TermiosBackend::drainOutput(std::int64_t deadline, unsigned purgesAtStart) const
{
    // tcdrain() has no time limit, so the output queue is watched instead.
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0 || expired(deadline) ||
            purgedSince(purgesAtStart))
            return;
        std::int64_t waitMs = std::clamp<std::int64_t>(queued * 1000LL / charsPerSecond, 1, PurgeCheckMs);
        if (deadline != NoDeadline)
            waitMs = std::min<std::int64_t>(waitMs, std::max<std::int64_t>(deadline - nowMs(), 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
    }
}

bool TermiosBackend::requestRunMode(unsigned char *)
{
    return false;
}

} // namespace koru::serial
