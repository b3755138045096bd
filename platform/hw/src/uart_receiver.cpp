// The receiver: decoding, in-band flow characters, special characters, the receive FIFO with
// its per-byte status, break detection and the automatic flow-control thresholds.
#include <koru_hw/uart_channel.h>

#include <algorithm>
#include <climits>

namespace koru::hw {

using namespace uart;

void UartChannel::receive(const WireChar &c, Fine at)
{
    if (internalLoopback())
        return; // the line is cut off from the receiver
    accept(c, at);
}

void UartChannel::receiveLooped(const WireChar &c, Fine at) { accept(c, at); }

void UartChannel::accept(const WireChar &c, Fine at)
{
    if (!(mode_ & ModeRxEnable))
        return;
    const ReceivedChar r = decodeChar(c, format_);
    lastArrival_ = at;
    rxAck_ = false;
    lastReceived_ = r.data;
    if (r.status == 0 && (efr_ & (EfrRecognizeXon1 | EfrRecognizeXon2))) {
        const bool one = efr_ & EfrRecognizeXon1;
        const bool two = efr_ & EfrRecognizeXon2;
        if ((one && r.data == xoff1_) || (two && r.data == xoff2_)) {
            xoffHold_ = true;
            noteFlowState();
            ++counters_.xoffReceived;
            return;
        }
        if ((one && r.data == xon1_) || (two && r.data == xon2_)) {
            xoffHold_ = false;
            noteFlowState();
            ++counters_.xonReceived;
            startNext(at);
            return;
        }
    }
    // Latched only while its interrupt is enabled: a match nobody asked about (the compare is
    // on for in-band flow control with no event character) must not surface later.
    if (r.status == 0 && (ier_ & IerSpecial) && ((spctl_ & SpCtlEnable) || (efr_ & EfrSpecial)) &&
        r.data == spchar_)
        specialFlag_ = true;
    pushReceived(r.data, r.status, at);
}

void UartChannel::receiveBatch(const std::uint8_t *data, unsigned n, const FrameFormat &f, Fine lastAt)
{
    if (!(mode_ & ModeRxEnable) || n == 0)
        return;
    // (An identical format is always understood; the general check costs more.)
    const bool understood = f == format_ || (framesCompatible(f, format_) && f.parity == format_.parity);
    if (!understood || (spctl_ & SpCtlEnable) ||
        (efr_ & (EfrSpecial | EfrRecognizeXon1 | EfrRecognizeXon2))) {
        for (unsigned i = 0; i < n; ++i)
            accept(WireChar{data[i], f.parityBit(data[i]), false, f}, lastAt);
        return;
    }
    // Same framing, nothing to look for: the bytes go straight into the FIFO.
    const unsigned room = static_cast<unsigned>(FifoSize - rxFifo_.size());
    const unsigned take = n < room ? n : room;
    const std::uint8_t mask = format_.dataMask();
    rxFifo_.pushMasked(data, take, mask);
    counters_.rxChars += take;
    if (take < n) {
        lsrSticky_ |= LsrOverrun;
        counters_.overruns += n - take;
    }
    lastArrival_ = lastAt;
    rxAck_ = false;
    lastReceived_ = data[n - 1] & mask;
    if (flowWatching())
        evaluateRxFlow(lastAt);
}

void UartChannel::pushReceived(std::uint8_t data, std::uint8_t status, Fine at)
{
    if (rxFifo_.full()) {
        lsrSticky_ |= LsrOverrun;
        ++counters_.overruns;
        return;
    }
    rxFifo_.push(static_cast<std::uint16_t>(data | status << 8));
    ++counters_.rxChars;
    if (status) {
        ++errorsInFifo_;
        lsrSticky_ |= status;
        if (status & RxParityError)
            ++counters_.parityErrors;
        if (status & RxFramingError)
            ++counters_.framingErrors;
    }
    evaluateRxFlow(at);
}

std::uint8_t UartChannel::popReceived()
{
    const std::uint16_t entry = rxFifo_.pop();
    if (errorsInFifo_ && (entry >> 8))
        --errorsInFifo_;
    rxAck_ = false;
    return static_cast<std::uint8_t>(entry);
}

void UartChannel::queueFlowChar(bool xoff)
{
    if (efr_ & EfrSendXon1)
        flowChar_ = xoff ? xoff1_ : xon1_;
    else
        flowChar_ = xoff ? xoff2_ : xon2_;
}

void UartChannel::evaluateRxFlow(Fine at)
{
    const bool autoRts = efr_ & EfrAutoRts;
    const bool inBand = efr_ & (EfrSendXon1 | EfrSendXon2);
    const std::size_t level = rxFifo_.size();
    const bool high = fch_ != 0 && level >= fch_;
    const bool low = level <= fcl_;
    bool changed = false;
    if (high) {
        if (!rtsHeld_) {
            rtsHeld_ = true;
            changed = autoRts;
        }
        if (inBand && !xoffSent_) {
            queueFlowChar(true);
            xoffSent_ = true;
        }
    } else if (low) {
        if (rtsHeld_) {
            rtsHeld_ = false;
            changed = autoRts;
        }
        if (inBand && xoffSent_) {
            queueFlowChar(false);
            xoffSent_ = false;
        }
    }
    if (changed) {
        noteFlowState();
        outputsMayHaveChanged(at);
    }
    startNext(at);
}

Fine UartChannel::receiverEventTime() const
{
    return breakActive_ && !breakDelivered_ ? breakStart_ + format_.frame() : Never;
}

void UartChannel::runReceiverEvent(Fine at)
{
    // The line has been at space for a whole character: one break character.
    breakDelivered_ = true;
    if (!(mode_ & ModeRxEnable))
        return;
    lastArrival_ = at;
    rxAck_ = false;
    lastReceived_ = 0;
    ++counters_.breaks;
    pushReceived(0, RxBreak, at);
}

unsigned UartChannel::arrivalsBeforeInterest(const FrameFormat &sender) const
{
    if (!(mode_ & ModeRxEnable))
        return 0;
    if (sender != format_ && (!framesCompatible(sender, format_) || sender.parity != format_.parity))
        return 1; // errors (or nine-bit parity) may come with any character
    const unsigned level = static_cast<unsigned>(rxFifo_.size());
    unsigned k = UINT_MAX;
    if (ier_ & IerRxData) {
        if (rxAck_)
            k = 1; // the next arrival re-arms the acknowledged receive sources
        else if (level < rxTrigger())
            k = rxTrigger() - level;
    }
    if (ier_ & IerLineStatus)
        k = std::min(k, FifoSize - level + 1);
    if ((efr_ & (EfrAutoRts | EfrSendXon1 | EfrSendXon2)) && fch_ != 0 && level < fch_)
        k = std::min<unsigned>(k, fch_ - level);
    return k == UINT_MAX ? 0 : k;
}

bool UartChannel::wantsLastArrival() const
{
    return (ier_ & IerRxData) && (mode_ & ModeRxEnable);
}

bool UartChannel::hasByteInterest() const
{
    return (efr_ & (EfrRecognizeXon1 | EfrRecognizeXon2)) ||
           ((ier_ & IerSpecial) && ((spctl_ & SpCtlEnable) || (efr_ & EfrSpecial)));
}

bool UartChannel::byteOfInterest(std::uint8_t d) const
{
    if ((efr_ & (EfrRecognizeXon1 | EfrRecognizeXon2)) && (d == xon1_ || d == xoff1_ || d == xon2_ || d == xoff2_))
        return true;
    return (ier_ & IerSpecial) && ((spctl_ & SpCtlEnable) || (efr_ & EfrSpecial)) && d == spchar_;
}

} // namespace koru::hw
