// LineRelay: its thread moves bytes between the two pty masters both ways, passed through or paced
// at the sending slave's line rate, with the queued faults (corrupt, drop, duplicate, delay) applied.
#include "line_relay.h"

// termios2 reports any line speed as a number; <asm/termbits.h> cannot be mixed with
// <termios.h>, so only it is used here.
#include <asm/termbits.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

namespace koru::test {

namespace {
using Clock = std::chrono::steady_clock;
constexpr std::size_t PassThroughQueue = 65536;
constexpr std::size_t TransmitFifo = 128;  // paced: bytes waiting for the line (at least)
constexpr auto Burst = std::chrono::milliseconds(4); // paced: bytes go on in bursts of this much line time
constexpr int IdlePollMs = 10;             // settings are re-read at least this often
} // namespace

// One direction of the cable.
struct LineRelay::Lane {
    struct Entry {
        std::uint8_t byte;
        std::chrono::milliseconds hold; // > 0: the line pauses this long before this byte
    };
    int src = -1;
    int dst = -1;
    std::deque<Entry> queue;
    std::uint64_t readPosition = 0;
    Clock::time_point lineFree{};        // paced: when the line has sent what it was given
    Clock::time_point holdUntil{};       // a delay fault in progress
    bool holding = false;
    std::chrono::nanoseconds charTime{0}; // 0: unpaced
    std::size_t burst = 1;                // paced: bytes handed over at a time
    std::size_t limit = 0;                // bytes the lane holds at the most
};

LineRelay::LineRelay(int masterA, int masterB, Pacing p) : fds{masterA, masterB}, pacing(p)
{
    for (int i = 0; i < 2; ++i) {
        savedFlags[i] = fcntl(fds[i], F_GETFL);
        takenCount[i] = 0;
        deliveredCount[i] = 0;
    }
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("LineRelay: pipe2 failed");
}

LineRelay::~LineRelay()
{
    stop();
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
}

void LineRelay::addFault(Direction dir, LineFault fault)
{
    std::lock_guard<std::mutex> hold(faultLock);
    faults[static_cast<int>(dir)].push_back(fault);
}

void LineRelay::start()
{
    if (running.exchange(true))
        return;
    for (int i = 0; i < 2; ++i)
        fcntl(fds[i], F_SETFL, savedFlags[i] | O_NONBLOCK);
    worker = std::thread([this] { run(); });
}

void LineRelay::stop()
{
    if (!running.exchange(false))
        return;
    const char wake = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &wake, 1);
    worker.join();
    for (int i = 0; i < 2; ++i)
        fcntl(fds[i], F_SETFL, savedFlags[i]);
}

std::uint64_t LineRelay::taken(Direction dir) const
{
    return takenCount[static_cast<int>(dir)].load();
}

std::uint64_t LineRelay::delivered(Direction dir) const
{
    return deliveredCount[static_cast<int>(dir)].load();
}

void LineRelay::run()
{
    Lane lanes[2];
    lanes[0].src = fds[0];
    lanes[0].dst = fds[1];
    lanes[1].src = fds[1];
    lanes[1].dst = fds[0];
    std::uint8_t buf[4096];

    while (running.load()) {
        const auto now = Clock::now();
        auto wakeAt = now + std::chrono::milliseconds(IdlePollMs);
        pollfd polls[5];
        int pollCount = 0;
        int srcSlot[2] = {-1, -1};
        int dstSlot[2] = {-1, -1};

        for (int d = 0; d < 2; ++d) {
            Lane &lane = lanes[d];
            // Pacing follows the sending slave's current settings.
            lane.charTime = std::chrono::nanoseconds(0);
            if (pacing == Pacing::LineRate) {
                termios2 t{};
                if (::ioctl(lane.src, TCGETS2, &t) == 0) {
                    const long long baud = t.c_ospeed;
                    int bits = frameBitsOverride.load();
                    if (bits <= 0)
                        bits = 1 + 8 + ((t.c_cflag & CSTOPB) ? 2 : 1);
                    if (baud > 0)
                        lane.charTime = std::chrono::nanoseconds(1000000000LL * bits / baud);
                }
            }
            // Paced bytes go on in bursts of a few milliseconds of line time, as a UART's
            // receive FIFO hands them over, so that neither end wakes for every byte.
            lane.burst = 1;
            lane.limit = PassThroughQueue;
            if (lane.charTime.count() > 0) {
                lane.burst = std::max<std::size_t>(1, static_cast<std::size_t>(Burst / lane.charTime));
                lane.limit = std::max(TransmitFifo, 2 * lane.burst);
            }
            if (lane.queue.size() < lane.limit) {
                srcSlot[d] = pollCount;
                polls[pollCount++] = {lane.src, POLLIN, 0};
            }
            if (lane.queue.empty())
                continue;
            if (lane.holding) {
                if (now < lane.holdUntil) {
                    wakeAt = std::min(wakeAt, lane.holdUntil);
                    continue;
                }
                lane.holding = false;
                lane.lineFree = std::max(lane.lineFree, now);
            }
            if (lane.charTime.count() > 0) {
                const Clock::time_point due = lane.lineFree + std::chrono::duration_cast<Clock::duration>(
                    lane.charTime * static_cast<long>(std::min(lane.burst, lane.queue.size())));
                if (now < due) {
                    wakeAt = std::min(wakeAt, due);
                    continue;
                }
            }
            dstSlot[d] = pollCount;
            polls[pollCount++] = {lane.dst, POLLOUT, 0};
        }
        polls[pollCount++] = {wakePipe[0], POLLIN, 0};

        const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
        const int r = ::poll(polls, static_cast<nfds_t>(pollCount), static_cast<int>(std::max<long long>(0, waitMs)));
        if (r < 0 && errno != EINTR)
            break;
        if (!running.load())
            break;

        for (int d = 0; d < 2; ++d) {
            Lane &lane = lanes[d];
            const auto t = Clock::now();
            if (srcSlot[d] >= 0 && (polls[srcSlot[d]].revents & POLLIN)) {
                const std::size_t room = lane.limit - lane.queue.size();
                const ssize_t n = ::read(lane.src, buf, std::min(room, sizeof buf));
                if (n > 0) {
                    if (lane.queue.empty() && lane.lineFree < t)
                        lane.lineFree = t;
                    std::lock_guard<std::mutex> hold(faultLock);
                    auto &laneFaults = faults[d];
                    for (ssize_t i = 0; i < n; ++i) {
                        const std::uint64_t pos = lane.readPosition++;
                        Lane::Entry entry{buf[i], std::chrono::milliseconds(0)};
                        int copies = 1;
                        for (auto it = laneFaults.begin(); it != laneFaults.end();) {
                            if (it->position != pos) {
                                ++it;
                                continue;
                            }
                            switch (it->kind) {
                            case LineFault::Kind::Corrupt: entry.byte ^= it->xorMask; break;
                            case LineFault::Kind::Drop: copies = 0; break;
                            case LineFault::Kind::Duplicate: copies = 2; break;
                            case LineFault::Kind::Delay: entry.hold = it->hold; break;
                            }
                            it = laneFaults.erase(it);
                        }
                        if (copies == 0 && entry.hold.count() > 0 && !lane.queue.empty())
                            lane.queue.back().hold = std::max(lane.queue.back().hold, entry.hold);
                        for (int c = 0; c < copies; ++c) {
                            lane.queue.push_back(entry);
                            entry.hold = std::chrono::milliseconds(0);
                        }
                    }
                    takenCount[d] += static_cast<std::uint64_t>(n);
                }
            }
            if (dstSlot[d] < 0 || !(polls[dstSlot[d]].revents & (POLLOUT | POLLERR | POLLHUP)))
                continue;
            // How many bytes the line has finished sending by now.
            std::size_t allowed = lane.queue.size();
            if (lane.charTime.count() > 0) {
                const auto done = (t - lane.lineFree) / lane.charTime;
                allowed = std::min<std::size_t>(allowed, static_cast<std::size_t>(std::max<long long>(0, done)));
            }
            std::size_t count = 0;
            while (count < allowed && count < sizeof buf) {
                const Lane::Entry &e = lane.queue[count];
                if (e.hold.count() > 0)
                    break;
                buf[count++] = e.byte;
            }
            if (count == 0 && !lane.queue.empty() && lane.queue.front().hold.count() > 0) {
                lane.holding = true;
                lane.holdUntil = t + lane.queue.front().hold;
                lane.queue.front().hold = std::chrono::milliseconds(0);
                continue;
            }
            if (count == 0)
                continue;
            const ssize_t n = ::write(lane.dst, buf, count);
            if (n > 0) {
                lane.queue.erase(lane.queue.begin(), lane.queue.begin() + n);
                deliveredCount[d] += static_cast<std::uint64_t>(n);
                if (lane.charTime.count() > 0)
                    lane.lineFree += lane.charTime * n;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                lane.queue.clear(); // the far slave is gone; the line drops what it carried
            }
        }
    }
}

} // namespace koru::test
