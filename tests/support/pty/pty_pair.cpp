#include "pty_pair.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <termios.h>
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
    termios t{};
    if (tcgetattr(keepOpen, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(keepOpen, TCSANOW, &t);
    }
}

PtyPair::~PtyPair()
{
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

} // namespace koru::test
