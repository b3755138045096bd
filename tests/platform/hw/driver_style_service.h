// An interrupt service that reads the card the way the port driver's service does: the
// interrupt source, XSTAT and LSR are latched per port and kept until the part of the service
// that owns a bit has dealt with it; receive data goes to a bounded buffer, the transmit FIFO is
// refilled up to a fill limit. It shows that the card's sources make sense to such a reader:
// data moves, nothing is lost with flow control, and the line never stays up for nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "port_access.h"
#include "test_scheduler.h"

namespace koru::hw::test {

class DriverStyleService
{
public:
    struct PortState {
        explicit PortState(Port p) : port(p) {}
        Port port;
        unsigned fillLimit = 128;
        std::size_t bufferLimit = 16384;
        bool flowControl = false; // leave data in the FIFO when the buffer is full
        std::deque<std::uint8_t> toSend;
        std::vector<std::uint8_t> buffer;
        std::uint8_t src = 0, status = 0;
        std::uint64_t overruns = 0;
    };

    DriverStyleService(TestScheduler &sched, InterruptLine &line, Card &card) : sched_(sched), line_(line), card_(card)
    {
        line_.setListener([this](bool up) {
            if (up && !scheduled_) {
                scheduled_ = true;
                sched_.scheduleAt(sched_.now(), [this] { run(); });
            }
        });
    }

    PortState &add(unsigned index)
    {
        ports_.push_back(PortState{Port(card_, index)});
        return ports_.back();
    }

    void write(PortState &p, const std::vector<std::uint8_t> &data)
    {
        p.toSend.insert(p.toSend.end(), data.begin(), data.end());
        const std::uint8_t ier = p.port.rd(uart::Ier);
        p.port.wr(uart::Ier, ier & ~uart::IerTx);
        p.port.wr(uart::Ier, ier);
    }

    // What a read request does at its start: buffered bytes first, then the FIFO.
    std::vector<std::uint8_t> read(PortState &p)
    {
        std::vector<std::uint8_t> out;
        out.swap(p.buffer);
        for (std::uint8_t b : p.port.drain())
            out.push_back(b);
        return out;
    }

    unsigned passes() const { return passes_; }
    unsigned unclaimedWithLineUp() const { return storms_; }

private:
    void run()
    {
        scheduled_ = false;
        for (unsigned round = 0; round < 8 && line_.asserted(); ++round) {
            ++passes_;
            service();
        }
        if (line_.asserted())
            ++storms_;
    }

    void service()
    {
        card_.write8(uart::IntGate, 0);
        for (PortState &p : ports_) {
            if (p.src == 0) {
                p.src = p.port.rd(uart::IntSrc);
                const std::uint8_t xs = p.port.rd(uart::Xstat);
                p.status = xs | p.port.rd(uart::Lsr);
            }
        }
        for (PortState &p : ports_) {
            p.status |= p.port.rd(uart::Xstat);
            if ((p.src & 0x0E) || (p.status & 0x9F))
                receive(p);
        }
        for (PortState &p : ports_) {
            p.status |= p.port.rd(uart::Xstat);
            if ((p.status & 0x60) || p.port.rd(uart::TxLvl) < p.fillLimit / 4)
                transmit(p);
        }
        for (PortState &p : ports_) {
            if (p.src & 0x20)
                p.port.rd(uart::Msr);
            p.src &= static_cast<std::uint8_t>(~0xE0);
        }
        card_.write8(uart::IntGate, 0xFF);
    }

    void receive(PortState &p)
    {
        const std::uint8_t st = p.status;
        if (p.src & 0x08) {
            p.src &= static_cast<std::uint8_t>(~0x08);
        } else {
            if (st & 0x02) {
                p.port.wr(uart::Fcr, 0x5B);
                p.port.wr(uart::Fcr, 0x5B);
                p.port.rd(uart::Xstat);
                p.port.rd(uart::Lsr);
                p.port.rd(uart::IntSrc);
                ++p.overruns;
                p.src = p.status = 0;
            }
            if (!(st & 0x01)) {
                p.src &= static_cast<std::uint8_t>(~0x06);
                return;
            }
        }
        const unsigned level = p.port.rd(uart::RxLvl);
        if (level && p.buffer.size() < p.bufferLimit) {
            const std::size_t room = p.bufferLimit - p.buffer.size();
            for (std::uint8_t b : p.port.take(static_cast<unsigned>(std::min<std::size_t>(level, room))))
                p.buffer.push_back(b);
        } else if (level && !p.flowControl) {
            p.overruns += p.port.drain().size();
        }
        p.src &= static_cast<std::uint8_t>(~0x06);
    }

    void transmit(PortState &p)
    {
        if (!(p.src & 0x10))
            return;
        const unsigned level = p.port.rd(uart::TxLvl);
        const unsigned room = p.fillLimit - level;
        if (room > 128)
            return;
        std::vector<std::uint8_t> chunk;
        while (chunk.size() < room && !p.toSend.empty()) {
            chunk.push_back(p.toSend.front());
            p.toSend.pop_front();
        }
        p.port.send(chunk);
        p.src &= static_cast<std::uint8_t>(~0x10);
    }

    TestScheduler &sched_;
    InterruptLine &line_;
    Card &card_;
    std::deque<PortState> ports_;
    bool scheduled_ = false;
    unsigned passes_ = 0;
    unsigned storms_ = 0;
};

} // namespace koru::hw::test
