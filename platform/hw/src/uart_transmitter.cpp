// The transmitter: holding register, flow-control characters and the transmit FIFO, sent back
// to back while nothing holds the transmitter.
#include <koru_hw/uart_channel.h>

#include <algorithm>

namespace koru::hw {

using namespace uart;

bool UartChannel::heldByLines() const
{
    if (txovr1_ == 0xFF && txovr2_ == 1)
        return false; // a transmit purge overrides flow control
    if ((efr_ & EfrAutoCts) && !(msrInputs_ & MsrCts))
        return true;
    if ((mode_ & ModeAutoDsr) && !(msrInputs_ & MsrDsr))
        return true;
    return false;
}

bool UartChannel::heldByXoff() const
{
    if (txovr1_ == 0xFF && txovr2_ == 1)
        return false;
    return xoffHold_ && (efr_ & (EfrRecognizeXon1 | EfrRecognizeXon2));
}

void UartChannel::txFifoWrite(std::uint8_t byte)
{
    if (txFifo_.full()) {
        ++counters_.txFifoOverflows;
        return;
    }
    txFifo_.push(byte);
    if (txFifo_.size() >= txTrigger())
        txFlag_ = false;
}

void UartChannel::sendByteNow(std::uint8_t byte, Fine now)
{
    if (internalLoopback()) {
        // In internal loopback the holding register reaches the channel's own receiver at once.
        accept(WireChar{byte, format_.parityBit(byte), false, format_}, now);
        return;
    }
    if (holding_)
        ++counters_.holdingOverwrites;
    holding_ = byte;
    startNext(now);
}

bool UartChannel::nextByte(std::uint8_t &byte)
{
    if (!(mode_ & ModeTxEnable) || (lcr_ & LcrBreak) || heldByLines())
        return false;
    if (flowChar_) {
        byte = *flowChar_;
        flowChar_.reset();
        ++counters_.flowCharsSent;
        return true;
    }
    if (heldByXoff())
        return false;
    if (holding_) {
        byte = *holding_;
        holding_.reset();
        return true;
    }
    if (txFifo_.empty())
        return false;
    const std::size_t before = txFifo_.size();
    byte = txFifo_.pop();
    const std::size_t after = before - 1;
    const unsigned trig = txTrigger();
    if ((before >= trig && after < trig) || after == 0)
        txFlag_ = true;
    return true;
}

void UartChannel::startNext(Fine at)
{
    if (tx_.active)
        return;
    std::uint8_t byte = 0;
    if (!nextByte(byte))
        return;
    tx_.active = true;
    tx_.c = WireChar{byte, format_.parityBit(byte), false, format_};
    tx_.start = at;
    tx_.end = at + format_.frame();
    if (mode_ & ModeRs485Direction)
        outputsMayHaveChanged(at);
}

unsigned UartChannel::takeBatch(Fine limit, std::uint8_t *out, unsigned capacity, FrameFormat &format, Fine &lastAt)
{
    if (!tx_.active || tx_.end > limit || tx_.c.garbled || tx_.c.format != format_ || (mode_ & ModeRs485Direction))
        return 0;
    const Fine frame = format_.frame();
    unsigned n = 0;
    out[n++] = tx_.c.data;
    Fine t = tx_.end;
    tx_.active = false;
    std::uint8_t byte = 0;
    // Plain FIFO data goes as one run; anything else character by character.
    if (!flowChar_ && !holding_ && !txFifo_.empty() && (mode_ & ModeTxEnable) && !(lcr_ & LcrBreak) &&
        !heldByLines() && !heldByXoff()) {
        const Fine room = limit >= t ? (limit - t) / frame : 0;
        std::size_t run = txFifo_.size();
        if (static_cast<Fine>(run) > room)
            run = static_cast<std::size_t>(room);
        if (run > capacity - n)
            run = capacity - n;
        if (run > 0) {
            const std::size_t before = txFifo_.size();
            txFifo_.popInto(out + n, run);
            const std::size_t after = before - run;
            const unsigned trig = txTrigger();
            if ((before >= trig && after < trig) || after == 0)
                txFlag_ = true;
            n += static_cast<unsigned>(run);
            t += static_cast<Fine>(run) * frame;
        }
    }
    while (n < capacity && nextByte(byte)) {
        if (t + frame > limit) {
            // This one is still on the wire at `limit`.
            tx_.active = true;
            tx_.c = WireChar{byte, format_.parityBit(byte), false, format_};
            tx_.start = t;
            tx_.end = t + frame;
            break;
        }
        out[n++] = byte;
        t += frame;
    }
    if (n == capacity && !tx_.active)
        startNext(t);
    counters_.txChars += n;
    format = format_;
    lastAt = t;
    return n;
}

WireChar UartChannel::completeDeparture()
{
    const WireChar c = tx_.c;
    const Fine end = tx_.end;
    tx_.active = false;
    ++counters_.txChars;
    startNext(end);
    if (!tx_.active && (mode_ & ModeRs485Direction))
        outputsMayHaveChanged(end);
    return c;
}

bool UartChannel::peekDeparture(unsigned k, Fine &at, std::uint8_t &data) const
{
    if (!tx_.active || k == 0)
        return false;
    if (k == 1) {
        at = tx_.end;
        data = tx_.c.data;
        return true;
    }
    if (!(mode_ & ModeTxEnable) || (lcr_ & LcrBreak) || heldByLines())
        return false;
    std::size_t index = k - 2;
    if (flowChar_) {
        if (index == 0) {
            data = *flowChar_;
            at = tx_.end + (k - 1) * format_.frame();
            return true;
        }
        --index;
    }
    if (heldByXoff())
        return false;
    if (holding_) {
        if (index == 0) {
            data = *holding_;
            at = tx_.end + (k - 1) * format_.frame();
            return true;
        }
        --index;
    }
    if (index >= txFifo_.size())
        return false;
    data = txFifo_.at(index);
    at = tx_.end + static_cast<Fine>(k - 1) * format_.frame();
    return true;
}

unsigned UartChannel::queuedDepartures() const
{
    if (!tx_.active)
        return 0;
    if (!(mode_ & ModeTxEnable) || (lcr_ & LcrBreak) || heldByLines())
        return 1;
    const unsigned flow = flowChar_ ? 1 : 0;
    if (heldByXoff())
        return 1 + flow;
    return 1 + flow + (holding_ ? 1 : 0) + static_cast<unsigned>(txFifo_.size());
}

void UartChannel::setBreak(bool on, Fine now)
{
    if (on && tx_.active)
        tx_.active = false; // the character on the wire is cut short and lost
    outputsMayHaveChanged(now);
    if (!on)
        startNext(now);
}

bool UartChannel::rtsOut() const
{
    if (mode_ & ModeRs485Direction)
        return tx_.active;
    if ((efr_ & EfrAutoRts) && rtsHeld_)
        return false;
    return mcr_ & McrRts;
}

bool UartChannel::reactive() const
{
    return (efr_ & 0x0F) || (efr_ & EfrAutoRts) || (mode_ & ModeRs485Direction);
}

} // namespace koru::hw
