// A minimal interrupt-driven user of the card for the tests: when the interrupt line rises,
// it serves every port it knows in one pass at the same machine time, like an interrupt
// service: receive FIFO into a sink, transmit FIFO refilled from a queue, line and modem status
// read when they are reported.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "port_access.h"
#include "test_scheduler.h"

namespace koru::hw::test {

class MiniDriver
{
public:
    struct PortState {
        Port port;
        std::deque<std::uint8_t> toSend;
        std::vector<std::uint8_t> received;
        std::vector<Ticks> receivedAt; // machine time each byte was taken from the FIFO
        unsigned fillLimit = 128;
        std::uint8_t lsrSeen = 0;
        unsigned timeouts = 0;
        unsigned triggers = 0;
    };

    MiniDriver(TestScheduler &sched, InterruptLine &line) : sched_(sched), line_(line)
    {
        line_.setListener([this](bool asserted) {
            if (asserted)
                kick();
        });
    }

    PortState &add(Card &card, unsigned index)
    {
        ports_.push_back(PortState{Port(card, index), {}, {}, {}, 128, 0, 0, 0});
        return ports_.back();
    }

    // Queues data and starts the transmitter the way a driver's write start does.
    void write(PortState &p, const std::vector<std::uint8_t> &data)
    {
        p.toSend.insert(p.toSend.end(), data.begin(), data.end());
        const std::uint8_t ier = p.port.rd(uart::Ier);
        p.port.wr(uart::Ier, ier & ~uart::IerTx);
        p.port.wr(uart::Ier, ier);
    }

    unsigned services() const { return services_; }
    unsigned storms() const { return storms_; }

private:
    void kick()
    {
        if (scheduled_)
            return;
        scheduled_ = true;
        sched_.scheduleAt(sched_.now(), [this] { service(); });
    }

    void service()
    {
        scheduled_ = false;
        for (unsigned pass = 0; pass < 16; ++pass) {
            ++services_;
            for (PortState &p : ports_)
                servePort(p);
            if (!line_.asserted())
                return;
        }
        ++storms_; // the line stayed up although every source was served
    }

    void servePort(PortState &p)
    {
        const std::uint8_t src = p.port.rd(uart::IntSrc);
        if (src & uart::SrcLineStatus)
            p.lsrSeen |= p.port.rd(uart::Lsr);
        if (src & uart::SrcModem)
            p.port.rd(uart::Msr);
        if (src & uart::SrcRxTimeout)
            ++p.timeouts;
        if (src & uart::SrcRxData)
            ++p.triggers;
        if (src & (uart::SrcRxData | uart::SrcRxTimeout)) {
            for (std::uint8_t b : p.port.drain()) {
                p.received.push_back(b);
                p.receivedAt.push_back(sched_.now());
            }
        }
        if (src & uart::SrcTx) {
            const unsigned level = p.port.rd(uart::TxLvl);
            const unsigned room = p.fillLimit > level ? p.fillLimit - level : 0;
            std::vector<std::uint8_t> chunk;
            while (chunk.size() < room && !p.toSend.empty()) {
                chunk.push_back(p.toSend.front());
                p.toSend.pop_front();
            }
            p.port.send(chunk);
        }
    }

    TestScheduler &sched_;
    InterruptLine &line_;
    std::deque<PortState> ports_;
    bool scheduled_ = false;
    unsigned services_ = 0;
    unsigned storms_ = 0;
};

} // namespace koru::hw::test
