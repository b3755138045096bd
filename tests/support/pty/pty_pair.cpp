// PtyPair: opens the pair and starts its slave raw; reads and writes the master side, reports the
// line settings the slave was given and the bytes waiting at it, and can echo what the slave
// writes (a loopback plug).
#include "pty_pair.h"

// termios2 reports any line speed; <asm/termbits.h> cannot be mixed with <termios.h>, so the
// raw start is set through it too.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace koru::test {

namespace {
[[noreturn]] void fail(const char *what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}
} // namespace

PtyPair::PtyPair()
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        fail("posix_openpt");
    if (grantpt(master) != 0 || unlockpt(master) != 0)
        fail("grantpt/unlockpt");
    char buf[128];
    if (ptsname_r(master, buf, sizeof buf) != 0)
        fail("ptsname_r");
    path = buf;
    keepOpen = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (keepOpen < 0)
        fail("open pty slave");
    // Start raw, so that nothing the code under test does not set itself alters bytes.
    termios2 t{};
    if (::ioctl(keepOpen, TCGETS2, &t) == 0) {
        t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
        t.c_oflag &= ~OPOST;
        t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag &= ~(CSIZE | PARENB);
        t.c_cflag |= CS8;
        ::ioctl(keepOpen, TCSETS2, &t);
    }
}

PtyPair::~PtyPair()
{
    stopLoopback();
    if (keepOpen >= 0)
        ::close(keepOpen);
    if (master >= 0)
        ::close(master);
}

std::string PtyPair::name() const
{
    return path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
}

std::string PtyPair::readMaster(size_t count, int timeoutMs)
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        pollfd p{master, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        char buf[4096];
        const ssize_t n = ::read(master, buf, std::min(sizeof buf, count - out.size()));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void PtyPair::writeMaster(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master, bytes.data() + done, bytes.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            pollfd p{master, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (n < 0)
            fail("write pty master");
        done += static_cast<size_t>(n);
    }
}

size_t PtyPair::waitingAtSlave() const
{
    int n = 0;
    if (::ioctl(keepOpen, FIONREAD, &n) != 0)
        fail("FIONREAD on pty slave");
    return static_cast<size_t>(n);
}

bool PtyPair::waitUntilWaitingAtSlave(size_t count, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (waitingAtSlave() != count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

PtyPair::LineState PtyPair::lineState() const
{
    termios2 t{};
    if (::ioctl(master, TCGETS2, &t) != 0)
        fail("TCGETS2 on pty master");
    LineState s;
    s.iflag = t.c_iflag;
    s.oflag = t.c_oflag;
    s.cflag = t.c_cflag;
    s.lflag = t.c_lflag;
    s.ispeed = t.c_ispeed;
    s.ospeed = t.c_ospeed;
    return s;
}

void PtyPair::closeMaster()
{
    stopLoopback();
    if (master >= 0)
        ::close(master);
    master = -1;
}

void PtyPair::startLoopback()
{
    if (loopbackRun.exchange(true))
        return;
    loopback = std::thread([this] {
        char buf[4096];
        while (loopbackRun) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0)
                continue;
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                continue;
            writeMaster(std::string(buf, static_cast<size_t>(n)));
        }
    });
}

void PtyPair::stopLoopback()
{
    loopbackRun = false;
    if (loopback.joinable())
        loopback.join();
}

} // namespace koru::test
