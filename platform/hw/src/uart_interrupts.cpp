// Modem lines, line status and the channel's interrupt sources.
#include <koru_hw/uart_channel.h>

#include <algorithm>

namespace koru::hw {

using namespace uart;

LineInputs UartChannel::currentInputs() const
{
    if (internalLoopback()) {
        LineInputs in;
        in.cts = mcr_ & McrRts;
        in.dsr = mcr_ & McrDtr;
        in.ri = mcr_ & McrOut1;
        in.dcd = mcr_ & McrOut2;
        in.rxBreak = lcr_ & LcrBreak;
        return in;
    }
    return cable().inputsOf(this);
}

void UartChannel::inputsChanged(Fine at) { updateModemInputs(at); }

namespace {

std::uint8_t msrInputsOf(const LineInputs &in)
{
    return static_cast<std::uint8_t>((in.cts ? MsrCts : 0) | (in.dsr ? MsrDsr : 0) | (in.ri ? MsrRi : 0) |
                                     (in.dcd ? MsrDcd : 0));
}

} // namespace

void UartChannel::updateModemInputs(Fine at)
{
    const LineInputs in = currentInputs();
    applyInputs(in, msrInputs_, at);
}

void UartChannel::switchLoopback(Fine at)
{
    // Switching the internal loopback is no change of a line: entering it flags no deltas
    // (the inputs then follow the outputs), and leaving it flags only what changed on the
    // connector meanwhile. The driver's emulated XOFF switches it around one DATA write.
    const LineInputs in = currentInputs();
    if (internalLoopback()) {
        connectorMsr_ = msrInputs_;
        applyInputs(in, msrInputsOf(in), at);
    } else {
        applyInputs(in, connectorMsr_, at);
    }
}

void UartChannel::applyInputs(const LineInputs &in, std::uint8_t before, Fine at)
{
    const std::uint8_t now = msrInputsOf(in);
    const std::uint8_t changed = now ^ before;
    if (changed & MsrCts)
        msrDelta_ |= MsrDeltaCts;
    if (changed & MsrDsr)
        msrDelta_ |= MsrDeltaDsr;
    if ((before & MsrRi) && !(now & MsrRi))
        msrDelta_ |= MsrTrailingRi;
    if (changed & MsrDcd)
        msrDelta_ |= MsrDeltaDcd;
    msrInputs_ = now;

    if (in.rxBreak && !breakActive_) {
        breakActive_ = true;
        breakDelivered_ = false;
        breakStart_ = at;
    } else if (!in.rxBreak && breakActive_) {
        breakActive_ = false;
        // A space shorter than a character reads as a broken character.
        if (!breakDelivered_ && (mode_ & ModeRxEnable)) {
            lastArrival_ = at;
            rxAck_ = false;
            lastReceived_ = 0;
            pushReceived(0, RxFramingError, at);
        }
    }
    startNext(at);
}

void UartChannel::outputsMayHaveChanged(Fine at)
{
    const std::uint8_t outputs =
        static_cast<std::uint8_t>((rtsOut() ? 1 : 0) | (dtrOut() ? 2 : 0) | (breakOut() ? 4 : 0));
    if (outputs == lastOutputs_)
        return;
    lastOutputs_ = outputs;
    cable().outputsChanged(this, at);
}

std::uint8_t UartChannel::lineStatus(bool keep)
{
    std::uint8_t v = 0;
    if (!rxFifo_.empty())
        v |= LsrDataReady;
    if (txQueueEmpty()) {
        v |= LsrTxFifoEmpty;
        if (!tx_.active)
            v |= LsrTxIdle;
    }
    if (keep)
        return v;
    if (errorsInFifo_)
        v |= LsrFifoError;
    v |= lsrSticky_;
    lsrSticky_ = 0;
    return v;
}

std::uint8_t UartChannel::enabledSources(std::uint8_t ier)
{
    std::uint8_t enabled = 0;
    if (ier & IerRxData)
        enabled |= SrcRxData | SrcRxTimeout;
    if (ier & IerTx)
        enabled |= SrcTx;
    if (ier & IerLineStatus)
        enabled |= SrcLineStatus;
    if (ier & IerModem)
        enabled |= SrcModem;
    if (ier & IerSpecial)
        enabled |= SrcSpecial;
    if (ier & (IerInBand | IerAutoFlow))
        enabled |= SrcFlowState;
    return enabled;
}

std::uint8_t UartChannel::pendingSources(Fine now) const
{
    if (ier_ == 0)
        return 0;
    std::uint8_t p = 0;
    const std::size_t level = rxFifo_.size();
    if (!rxAck_ && level) {
        if (level >= rxTrigger())
            p |= SrcRxData;
        else if (now >= std::max(lastArrival_, lastRead_) + 4 * format_.frame())
            p |= SrcRxTimeout;
    }
    if (lsrSticky_ & (LsrOverrun | LsrParity | LsrFraming | LsrBreak))
        p |= SrcLineStatus;
    if (txFlag_)
        p |= SrcTx;
    if (msrDelta_)
        p |= SrcModem;
    if (specialFlag_)
        p |= SrcSpecial;
    if (flowStateFlag_)
        p |= SrcFlowState;
    const std::uint8_t enabled = enabledSources(ier_);
    return p & enabled;
}

std::uint8_t UartChannel::readIntSrc(Fine now)
{
    const std::uint8_t v = pendingSources(now);
    // Reading acknowledges the event sources it reports; the receive sources stay quiet until
    // the next character arrives or is read, the line and modem sources until LSR / MSR are read.
    if (v & SrcTx)
        txFlag_ = false;
    if (v & SrcSpecial)
        specialFlag_ = false;
    if (v & SrcFlowState)
        flowStateFlag_ = false;
    if (v & (SrcRxData | SrcRxTimeout))
        rxAck_ = true;
    acknowledged_ = v != 0;
    return v;
}

Fine UartChannel::ownEventTime(Fine now) const
{
    Fine t = Never;
    if ((ier_ & IerTx) && !txFlag_ && !txFifo_.empty() && tx_.active && !heldByLines() && !heldByXoff() &&
        (mode_ & ModeTxEnable) && !(lcr_ & LcrBreak)) {
        const std::size_t level = txFifo_.size();
        const std::size_t trig = txTrigger();
        const std::size_t need = level >= trig ? level - trig + 1 : level;
        const std::size_t ahead = (flowChar_ ? 1 : 0) + (holding_ ? 1 : 0);
        t = tx_.end + static_cast<Fine>(ahead + need - 1) * format_.frame();
    }
    const std::size_t level = rxFifo_.size();
    if ((ier_ & IerRxData) && !rxAck_ && level > 0 && level < rxTrigger()) {
        // Only when the line goes quiet: a character arriving first restarts the time-out.
        const Fine deadline = std::max(lastArrival_, lastRead_) + 4 * format_.frame();
        if (deadline > now && cable().nextArrival(*this) > deadline)
            t = std::min(t, deadline);
    }
    return t;
}

void UartChannel::groupChanged(Fine at) { updateInterrupt(at); }

void UartChannel::updateInterrupt(Fine now)
{
    const bool pending = pendingSources(now) != 0;
    if (pending == irqOut_)
        return;
    irqOut_ = pending;
    if (pending)
        ++counters_.interruptsRaised;
    if (irqHook_)
        irqHook_();
}

} // namespace koru::hw
