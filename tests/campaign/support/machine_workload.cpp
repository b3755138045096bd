// One seeded whole-machine run: the machine drawn, the workload and faults, the checks.
#include "machine_workload.h"

#include "campaign_run.h"
#include "stream_check.h"

#include "e2e_machine.h"

#include <koru_kernel/security.h>
#include <koru_store/text.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

namespace koru::campaign {

namespace {

using koru::e2e::E2eMachine;
using koru::e2e::Ms;
using koru::hw::Ticks;
using koru::kernel::NativeFile;
using koru::kernel::NativeIo;
using koru::kernel::NativeRequest;

// One run at a time fills this: runMachineSeed clears it before each seed, and track() reads its
// request count as the next serial number, so two runs in one process must not overlap. A run that
// stops before its end leaves machineSeconds at its cleared value.
MachineRunCounts g_counts;

struct Card {
    const char *model;
    unsigned ports;
};
// The port count goes into the machine description and also decides which ports can be cabled. The
// first entry matters by position: it is the card used in every slot when the options fix the
// number of cards.
constexpr Card Models[] = {{"PCI-T420", 8}, {"PCI-T320", 4}, {"PCIE-T220", 2}, {"PCIE-T410", 8}};
constexpr ULONG Rates[] = {2400, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

struct LineSettings {
    ULONG baud = 9600;
    UCHAR bits = 8;
    UCHAR parity = NO_PARITY;
    UCHAR stopBits = STOP_BIT_1;
    bool rtsCts = false;
    SERIAL_TIMEOUTS timeouts{};
};

// The order is fixed: checkRequest() turns a kind into an index of its table of names, so a kind
// added or moved here must be added or moved there too.
enum class Kind { Read, Write, Wait, Control };

// One asynchronous request and what became of it. The driver side gets raw pointers into buffer
// and output, so neither may be resized once the request is issued, and the object has to live
// until completion. Both the run's list and the port's open list hold it for that reason.
struct Issued {
    Kind kind = Kind::Read;
    std::size_t port = 0;
    std::shared_ptr<NativeRequest> request;
    std::vector<std::uint8_t> buffer; // write data, read data, control input and output
    std::vector<std::uint8_t> output;
    unsigned completions = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    // The two flags say which endings are allowed. checkRequest() accepts a cancelled read or
    // write only when one of them is set, so they must be set before the act that may end the
    // request.
    bool cancelAsked = false;
    bool disturbed = false; // a purge, close, sleep or pulled card may have ended it
    std::size_t serial = 0;
    bool finalDrain = false; // the read of what is left at the end (returns what is buffered)
};

// One cabled port. Peers are named by index into ports_ and not by pointer, because the vector
// still grows while findPorts() fills it. SIZE_MAX stands for no peer.
struct Port {
    std::string name;
    unsigned slot = 0, index = 0;
    koru::hw::LineEnd *end = nullptr;
    koru::hw::Cable *cable = nullptr;
    NativeIo *io = nullptr;
    std::shared_ptr<NativeFile> file;
    std::size_t feeder = SIZE_MAX; // the port whose bytes arrive here (itself behind a loopback plug)
    LineSettings settings;
    bool gone = false;              // its card was pulled
    // Runs on through closes and reopens of the port, so the pattern never starts again and a
    // byte's value follows from its place in the whole stream.
    std::uint64_t writeOffset = 0;  // stream offset of the next byte written
    std::size_t receiver = SIZE_MAX; // the port its bytes arrive at
    // Kept at the receiving end: the peer's writes are entered here when they are made and when
    // they complete, and this port's own reads are matched against them.
    LineAccount in;                 // the bytes on their way here, matched as reads return them
    bool lossyIn = false;           // bytes on their way here may have been lost
    // An upper bound, not a count of what was seen: a fault asked for near the end of a run may
    // find no more characters to corrupt.
    std::uint64_t corruptedIn = 0;  // characters corrupted on their way here
    bool garbleable = false;        // its peer may have sent with other settings (a wake)
    std::uint64_t lineErrors = 0;   // framing, parity and overrun errors the port reported
    std::vector<std::shared_ptr<Issued>> open; // its requests not yet complete
};

// Drives one seed from the drawn machine to the verdict. Every random choice comes from random_ in
// the order the code asks for it, so one more or one fewer draw anywhere changes all that follows
// and an old seed no longer replays the same run.
class Run
{
public:
    Run(std::uint64_t seed, const MachineRunOptions &options) : seed_(seed), options_(options), random_(seed) {}

    // The order matters at the end. drain() leaves the requests complete and the error counts
    // collected, which check() needs. The ports close only after that, and the machine goes last,
    // since ports_ holds raw pointers into it.
    bool go()
    {
        describe();
        machine_ = std::make_unique<E2eMachine>(description_);
        // The machine harness puts its own name in the bug-check context when it is built, so the
        // seed has to be named again after that and before the boot, where a bug check would
        // otherwise lack the replay command.
        nameSeedInBugChecks();
        if (!machine_->boot())
            return fail("the machine did not boot: not every port started");
        user_ = std::make_unique<NativeIo>(koru::kernel::AccessToken::plainUser());
        if (!findPorts())
            return false;
        for (std::size_t i = 0; i < ports_.size(); ++i)
            if (!openPort(i))
                return false;
        workload();
        drain();
        const bool ok = check();
        for (auto &port : ports_)
            closePort(port);
        // Read before the reset below, as the clock belongs to the machine.
        g_counts.machineSeconds = static_cast<double>(machine_->host().machine().now()) / koru::hw::TicksPerSecond;
        machine_.reset(); // every stack removed, every driver unloaded with the kernel's checks
        // Both flags are needed: ok is the verdict of the final checks, while ok_ also remembers
        // failures whose return value was dropped on the way, such as a failed reopen or a request
        // checked in the middle of a long run.
        return ok && ok_;
    }

private:
    // Returns 0 to n - 1, and 0 without a draw when n is 0. The plain remainder is used because
    // the output of mt19937_64 is fixed by the standard while that of the library's distributions
    // is not, so a seed gives the same numbers with every standard library.
    std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : random_() % n; }
    // True once in oneIn times on average: chance(4) holds when the draw leaves remainder 0 of the
    // four possible ones.
    bool chance(unsigned oneIn) { return pick(oneIn) == 0; }

    // Prints the problem and marks the run as failed without stopping it. It always returns false,
    // so that callers can write "return fail(...)" or "ok = fail(...)" and go on to find further
    // problems.
    bool fail(const std::string &problem)
    {
        ok_ = false;
        std::cout << "machine seed " << seed_ << ": " << problem << std::endl;
        return false;
    }

    // ---- the machine ----
    void describe()
    {
        // The machine is written as TOML text and the cables are noted in cabled_ at the same
        // time. findPorts() relies on the two agreeing, since it looks up its ports from cabled_
        // alone.
        std::ostringstream toml;
        toml << "legacy_com_ports = [1, 2]\n";
        const unsigned cards = options_.cards != 0 ? options_.cards : static_cast<unsigned>(1 + pick(3));
        std::vector<unsigned> slots = {1, 2, 3, 4, 5, 6};
        std::vector<std::pair<unsigned, unsigned>> all; // (slot, port)
        for (unsigned c = 0; c < cards; ++c) {
            const unsigned slot = slots[static_cast<std::size_t>(pick(slots.size()))];
            // Taking the slot off the list keeps two cards out of the same slot. It also sets the
            // limit: six slots are listed, so at most six cards can be placed.
            slots.erase(std::find(slots.begin(), slots.end(), slot));
            const Card &card = options_.cards != 0 ? Models[0] : Models[pick(std::size(Models))];
            toml << "[[slot]]\nslot = " << slot << "\n[slot.card]\nmodel = \"" << card.model << "\"\nports = " << card.ports
                 << "\n";
            for (unsigned p = 0; p < card.ports; ++p)
                all.emplace_back(slot, p);
        }
        // Null modems between ports drawn from every card, a loopback plug now and then.
        for (std::size_t i = all.size(); i > 1; --i)
            std::swap(all[i - 1], all[static_cast<std::size_t>(pick(i))]);
        // Entries 2k and 2k+1 of the shuffled list become the two ends of cable k, so no port gets
        // two cables. With one 4-port card, all.size() / 2 is 2, and a draw of 1 + 2 = 3 is cut to
        // 2 pairs. Full duplex on all ports takes every pair there is.
        const std::size_t pairs = options_.fullDuplexAllPorts ? all.size() / 2
                                                              : std::min<std::size_t>(all.size() / 2, 1 + pick(3));
        for (std::size_t k = 0; k < pairs; ++k) {
            toml << "[[cable]]\nkind = \"null-modem\"\nends = [{ slot = " << all[2 * k].first << ", port = "
                 << all[2 * k].second << " }, { slot = " << all[2 * k + 1].first << ", port = " << all[2 * k + 1].second
                 << " }]\n";
            cabled_.push_back({all[2 * k], all[2 * k + 1]});
        }
        // The first port after the pairs takes the plug, which is why one must be left over. It is
        // stored as a pair of the same port twice, and findPorts() then makes the port its own
        // feeder and receiver.
        if (!options_.fullDuplexAllPorts && all.size() > 2 * pairs && chance(3)) {
            toml << "[[cable]]\nkind = \"loopback\"\nends = [{ slot = " << all[2 * pairs].first
                 << ", port = " << all[2 * pairs].second << " }]\n";
            cabled_.push_back({all[2 * pairs], all[2 * pairs]});
        }
        description_ = toml.str();
    }

    bool findPorts()
    {
        auto &host = machine_->host();
        // Maps slot and port to the index in ports_. It also keeps a loopback port, whose two ends
        // are equal, from being added twice.
        std::map<std::pair<unsigned, unsigned>, std::size_t> at;
        for (const auto &[a, b] : cabled_) {
            for (const auto &end : {a, b}) {
                if (at.count(end) != 0)
                    continue;
                auto com = machine_->port(end.first, end.second);
                if (!com)
                    return fail("no COM port for slot " + std::to_string(end.first) + " port " + std::to_string(end.second));
                Port port;
                port.name = com->name;
                port.slot = end.first;
                port.index = end.second;
                port.end = &host.slots().card(end.first)->port(end.second);
                // The caller alternates by index. Pairs are added two ports at a time with the
                // loopback last, so each null modem has its first end driven through the machine's
                // own NativeIo and its second through the plain user's.
                port.io = ports_.size() % 2 == 0 ? &machine_->io() : user_.get();
                at[end] = ports_.size();
                ports_.push_back(std::move(port));
            }
            ports_[at[a]].feeder = at[b];
            ports_[at[b]].feeder = at[a];
            ports_[at[a]].receiver = at[b];
            ports_[at[b]].receiver = at[a];
        }
        for (auto &port : ports_)
            port.cable = host.cableOf(port.slot, port.index);
        // Both ends of a line use the same settings.
        for (const auto &[a, b] : cabled_) {
            // One set is drawn per cable and copied to both ends. Different speeds or frames would
            // turn all traffic into line errors, and a handshake on one side only would leave a
            // sender waiting for a line nobody drives for it.
            LineSettings s;
            s.baud = Rates[pick(std::size(Rates))];
            s.bits = static_cast<UCHAR>(5 + pick(4));
            s.parity = static_cast<UCHAR>(pick(5));
            // Five data bits take one or one and a half stop bits, the others one or two.
            s.stopBits = pick(2) == 0 ? STOP_BIT_1 : (s.bits == 5 ? STOP_BITS_1_5 : STOP_BITS_2);
            s.rtsCts = chance(2);
            // Three ways for a read to end. With no timeouts it waits for its full count. With
            // totals, a 100-byte read with constant 20 and multiplier 2 ends after 20 + 2 * 100 =
            // 220 ms at the latest. The last adds an interval timeout, so a gap between bytes ends
            // it early.
            switch (pick(3)) {
            case 0: // wait for the count
                break;
            case 1:
                s.timeouts.ReadTotalTimeoutConstant = static_cast<ULONG>(20 + pick(500));
                s.timeouts.ReadTotalTimeoutMultiplier = static_cast<ULONG>(pick(3));
                break;
            default:
                s.timeouts.ReadIntervalTimeout = static_cast<ULONG>(5 + pick(50));
                s.timeouts.ReadTotalTimeoutConstant = static_cast<ULONG>(50 + pick(500));
                break;
            }
            if (chance(2))
                s.timeouts.WriteTotalTimeoutConstant = static_cast<ULONG>(500 + pick(3000));
            for (const auto end : {at[a], at[b]}) {
                ports_[end].settings = s;
                // The account needs the character width because the pattern of the stream depends
                // on it, as in the streamByte() call of issueWrite().
                ports_[end].in.setBits(s.bits);
            }
        }
        return true;
    }

    NTSTATUS control(Port &port, ULONG code, const void *input, ULONG inputLength, void *output = nullptr,
                     ULONG outputLength = 0)
    {
        // A port can be closed in the middle of a run, after a pulled card or a refused open.
        // Callers that ignore the status may therefore call this without looking first.
        if (!port.file)
            return STATUS_INVALID_HANDLE;
        return port.io->deviceControl(port.file, code, input, inputLength, output, outputLength).status;
    }

    // Opens the port and gives it its line settings, both at the start and on every reopen. A true
    // result does not promise an open port: after a tolerated failure port.file is empty, and the
    // functions that issue requests then do nothing.
    bool openPort(std::size_t i)
    {
        Port &port = ports_[i];
        const NTSTATUS status = port.io->open(koru::store::utf8ToUtf16("\\??\\" + port.name), GENERIC_READ | GENERIC_WRITE,
                                              0, &port.file);
        if (!NT_SUCCESS(status)) {
            port.file.reset();
            // A card pulled out, or an open refused cleanly for want of memory: the port stays
            // closed and what was on its way to it is lost.
            if (port.gone || (poolRefused_ && status == STATUS_INSUFFICIENT_RESOURCES)) {
                markLossy(port);
                lossOnLineFrom(i);
                return true;
            }
            return fail("open of " + port.name + " failed with 0x" + hex(status));
        }
        const LineSettings &s = port.settings;
        SERIAL_BAUD_RATE baud{s.baud};
        SERIAL_LINE_CONTROL line{s.stopBits, s.parity, s.bits};
        SERIAL_HANDFLOW flow{};
        // With the handshake on, CTS holds back this end's sender and RTS follows the state of its
        // receive buffer. Without it, RTS is simply held up, so the peer sees a steady line unless
        // issueControl() changes it.
        flow.ControlHandShake = SERIAL_DTR_CONTROL | (s.rtsCts ? SERIAL_CTS_HANDSHAKE : 0);
        flow.FlowReplace = s.rtsCts ? SERIAL_RTS_HANDSHAKE : SERIAL_RTS_CONTROL;
        flow.XonLimit = 2048;
        flow.XoffLimit = 2048;
        SERIAL_TIMEOUTS timeouts = s.timeouts;
        const struct {
            ULONG code;
            const void *data;
            ULONG length;
        } steps[] = {{IOCTL_SERIAL_SET_BAUD_RATE, &baud, sizeof baud},
                     {IOCTL_SERIAL_SET_LINE_CONTROL, &line, sizeof line},
                     {IOCTL_SERIAL_SET_HANDFLOW, &flow, sizeof flow},
                     {IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof timeouts}};
        for (const auto &step : steps) {
            const NTSTATUS result = control(port, step.code, step.data, step.length);
            // A setting may fail once a card is gone or a pool refusal has been armed, because the
            // refused allocation can fall on any request made after it. Otherwise a failure ends
            // the open.
            if (!NT_SUCCESS(result) && !port.gone && !poolRefused_)
                return fail("setting 0x" + hex(step.code) + " on " + port.name + " failed with 0x" + hex(result));
        }
        return true;
    }

    // Needs the port open, so it runs before a close and after the last read. Keeping the largest
    // sum seen means that a later, lower reading does not wipe out errors already reported, and a
    // failed query leaves the old value.
    void collectErrors(Port &port)
    {
        SERIALPERF_STATS stats{};
        if (NT_SUCCESS(control(port, IOCTL_SERIAL_GET_STATS, nullptr, 0, &stats, sizeof stats)))
            port.lineErrors = std::max<std::uint64_t>(port.lineErrors, std::uint64_t(stats.FrameErrorCount) +
                                                                          stats.ParityErrorCount +
                                                                          stats.SerialOverrunErrorCount);
    }

    void closePort(Port &port)
    {
        if (!port.file)
            return;
        collectErrors(port);
        port.io->close(port.file);
        port.file.reset();
        // Requests that the close completed leave the open list here, so that later steps do not
        // take them for pending ones.
        settle();
    }

    // ---- requests ----
    std::shared_ptr<Issued> track(Kind kind, std::size_t port)
    {
        auto issued = std::make_shared<Issued>();
        issued->kind = kind;
        issued->port = port;
        issued->serial = static_cast<std::size_t>(g_counts.requests);
        all_.push_back(issued);
        ports_[port].open.push_back(issued);
        ++g_counts.requests;
        return issued;
    }

    koru::kernel::NativeCompletion completion(const std::shared_ptr<Issued> &issued)
    {
        // The callback holds a weak pointer because the Issued object owns the request: a strong
        // one kept by the request would tie the two in a circle that is never freed. A call that
        // comes after the object is gone does nothing.
        return [this, weak = std::weak_ptr<Issued>(issued)](NTSTATUS status, ULONG_PTR information) {
            auto it = weak.lock();
            if (!it)
                return;
            // Counted rather than set to true, so that a request completed twice shows up in
            // checkRequest().
            ++it->completions;
            if (verbose_)
                std::cout << "  t=" << machine_->host().machine().now() / 10000 << " ms request " << it->serial
                          << " done 0x" << hex(static_cast<ULONG>(status)) << " info " << information << std::endl;
            it->status = status;
            it->information = information;
            Port &port = ports_[it->port];
            // A write's byte count is taken whatever its status, since a write that timed out or
            // was cancelled may have sent its first part. The receiver's account is told how far
            // the write got: 60 of 100 bytes means that only those 60 count as sent.
            if (it->kind == Kind::Write) {
                const auto n = std::min<std::size_t>(information, it->buffer.size());
                if (port.receiver != SIZE_MAX)
                    ports_[port.receiver].in.writeSent(it->serial, n);
                // Only successful reads are matched. STATUS_TIMEOUT passes NT_SUCCESS, so the part
                // a timed-out read did get counts. STATUS_CANCELLED does not pass, and bytes held
                // by such a read never reach the account, which is why cancelling a read marks the
                // line as lossy.
                g_counts.bytesWritten += n;
            } else if (it->kind == Kind::Read && NT_SUCCESS(status)) {
                const auto n = std::min<std::size_t>(information, it->buffer.size());
                port.in.read(it->buffer.data(), n);
                g_counts.bytesRead += n;
            }
        };
    }

    void issueWrite(std::size_t i)
    {
        Port &port = ports_[i];
        if (!port.file)
            return;
        auto issued = track(Kind::Write, i);
        issued->buffer.resize(1 + pick(256));
        for (auto &byte : issued->buffer)
            byte = streamByte(port.writeOffset++, port.settings.bits);
        // Entered before the request is issued: the write may complete inside the call, and its
        // completion must find the entry in the account.
        if (port.receiver != SIZE_MAX)
            ports_[port.receiver].in.writeMade(issued->serial, issued->buffer.data(), issued->buffer.size());
        issued->request = port.io->writeAsync(port.file, issued->buffer.data(), static_cast<ULONG>(issued->buffer.size()),
                                              completion(issued));
        if (!issued->request) {
            // Counting it as complete lets settle() drop it and satisfies the exactly-once check,
            // and checkRequest() stops there because request is empty. The account is told that 0
            // bytes went out, so it does not wait for data that was never sent.
            issued->completions = 1; // never made (no memory): nothing to complete
            if (port.receiver != SIZE_MAX)
                ports_[port.receiver].in.writeSent(issued->serial, 0);
        }
    }

    void issueRead(std::size_t i)
    {
        Port &port = ports_[i];
        if (!port.file)
            return;
        auto issued = track(Kind::Read, i);
        issued->buffer.resize(1 + pick(256));
        issued->request = port.io->readAsync(port.file, issued->buffer.data(), static_cast<ULONG>(issued->buffer.size()),
                                             completion(issued));
        if (!issued->request)
            issued->completions = 1;
    }

    void issueWait(std::size_t i)
    {
        Port &port = ports_[i];
        if (!port.file)
            return;
        // A random subset of the events is waited for. An empty mask would leave nothing to wait
        // for, so it is replaced by the arrival of a character.
        ULONG mask = SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY | SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_ERR |
                     SERIAL_EV_BREAK;
        mask &= static_cast<ULONG>(random_());
        if (mask == 0)
            mask = SERIAL_EV_RXCHAR;
        (void)control(port, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask);
        auto issued = track(Kind::Wait, i);
        issued->output.resize(sizeof(ULONG));
        issued->request = port.io->deviceControlAsync(port.file, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0,
                                                      issued->output.data(), sizeof(ULONG), completion(issued));
        if (!issued->request)
            issued->completions = 1;
    }

    // A control request of any kind the line allows now, answered at once or not.
    void issueControl(std::size_t i)
    {
        Port &port = ports_[i];
        if (!port.file)
            return;
        static constexpr ULONG Queries[] = {IOCTL_SERIAL_GET_COMMSTATUS, IOCTL_SERIAL_GET_MODEMSTATUS,
                                            IOCTL_SERIAL_GET_DTRRTS,     IOCTL_SERIAL_GET_STATS,
                                            IOCTL_SERIAL_GET_PROPERTIES, IOCTL_SERIAL_GET_BAUD_RATE,
                                            IOCTL_SERIAL_GET_LINE_CONTROL, IOCTL_SERIAL_GET_HANDFLOW,
                                            IOCTL_SERIAL_GET_TIMEOUTS,   IOCTL_SERIAL_GET_CHARS,
                                            IOCTL_SERIAL_GET_WAIT_MASK};
        // Modem line changes, seen by the peer as CTS, DSR and DCD changes.
        static constexpr ULONG Lines[] = {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_SET_RTS,
                                          IOCTL_SERIAL_CLR_RTS};
        ULONG code = chance(2) ? Queries[pick(std::size(Queries))] : Lines[pick(std::size(Lines))];
        // Swapped after the draws and not drawn again, so the number of draws stays the same with
        // and without the handshake.
        if (port.settings.rtsCts && (code == IOCTL_SERIAL_CLR_RTS || code == IOCTL_SERIAL_SET_RTS))
            code = IOCTL_SERIAL_GET_DTRRTS; // the handshake drives RTS; clearing it would hold the peer for ever
        // Remembered so that drain() can raise the line again. A port may appear more than once,
        // which only repeats the same setting.
        if (code == IOCTL_SERIAL_CLR_DTR)
            dtrCleared_.push_back(i);
        auto issued = track(Kind::Control, i);
        issued->output.resize(256);
        issued->request = port.io->deviceControlAsync(port.file, code, nullptr, 0, issued->output.data(),
                                                      static_cast<ULONG>(issued->output.size()), completion(issued));
        if (!issued->request)
            issued->completions = 1;
    }

    void purge(std::size_t i)
    {
        Port &port = ports_[i];
        if (!port.file)
            return;
        // Gives 1 to 15, every mix of the four purge flags but the empty one. For example 6 is
        // RXABORT (2) with TXCLEAR (4): pending reads and writes may end cancelled, and both
        // directions of the line may lose bytes.
        ULONG flags = static_cast<ULONG>(1 + pick(15));
        // The transmit clear cancels the write in service, the transmit abort the waiting ones.
        disturb(i, (flags & (SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR)) != 0 ? Kind::Write : Kind::Control);
        // Kind::Control stands for "nothing to excuse" when the flag is not set: the cancel check
        // looks at reads and writes only, so the mark has no effect on a control request.
        disturb(i, (flags & SERIAL_PURGE_RXABORT) != 0 ? Kind::Read : Kind::Control);
        if ((flags & (SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_RXABORT)) != 0)
            markLossy(port);
        if ((flags & (SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_TXABORT)) != 0)
            lossOnLineFrom(i);
        (void)control(port, IOCTL_SERIAL_PURGE, &flags, sizeof flags);
    }

    // Bytes on their way to the port may be lost from now on.
    static void markLossy(Port &port)
    {
        port.lossyIn = true;
        port.in.lossy();
    }

    // Requests of `kind` on the port may end cancelled from now on.
    void disturb(std::size_t i, Kind kind)
    {
        // Marks only what is open at this moment. A request issued later starts without the mark
        // and is held to the strict checks again, so this has to be called just before each
        // disturbing act.
        for (auto &issued : ports_[i].open)
            if (issued->kind == kind)
                issued->disturbed = true;
    }
    void disturbAll(std::size_t i)
    {
        for (auto &issued : ports_[i].open)
            issued->disturbed = true;
    }
    void lossOnLineFrom(std::size_t i)
    {
        // Finds the ports fed by port i. For a loopback plug that is port i itself.
        for (auto &port : ports_)
            if (port.feeder == i)
                markLossy(port);
    }
    void lossOnCable(koru::hw::Cable *cable)
    {
        for (std::size_t i = 0; i < ports_.size(); ++i)
            if (ports_[i].cable == cable)
                markLossy(ports_[i]);
    }

    void cancelOne()
    {
        // The victim is drawn from the pending requests of all ports, not just one. Those that
        // were never made have no request to cancel and are left out.
        std::vector<std::shared_ptr<Issued>> candidates;
        for (auto &port : ports_)
            for (auto &issued : port.open)
                if (issued->completions == 0 && issued->request)
                    candidates.push_back(issued);
        if (candidates.empty())
            return;
        auto &issued = candidates[static_cast<std::size_t>(pick(candidates.size()))];
        issued->cancelAsked = true;
        if (issued->kind == Kind::Read)
            markLossy(ports_[issued->port]); // bytes it held go with it
        if (issued->kind == Kind::Write)
            lossOnLineFrom(issued->port);
        (void)ports_[issued->port].io->cancel(issued->request);
    }

    void reopen(std::size_t i)
    {
        Port &port = ports_[i];
        if (!port.file)
            return;
        // The marks come before the close, because the close itself ends the pending requests. The
        // result of openPort() can be dropped as a failure is already recorded in ok_. A port that
        // stays closed is not tried again, since reopen() returns at once without a file.
        disturbAll(i);
        markLossy(port);
        lossOnLineFrom(i);
        closePort(port);
        (void)openPort(i);
    }

    void cableFault()
    {
        std::size_t i = static_cast<std::size_t>(pick(ports_.size()));
        Port &port = ports_[i];
        if (port.cable == nullptr)
            return;
        ++g_counts.faults;
        const unsigned n = static_cast<unsigned>(1 + pick(4));
        switch (pick(4)) {
        case 0:
            port.cable->dropNext(n, port.end);
            markLossy(port);
            break;
        // With 7 data bits the mask is 1 << 6 = 0x40. The line is not marked as lossy here: every
        // byte still arrives, and check() compares the number of corrupted ones with corruptedIn.
        case 1:
            // The top data bit flips: the pattern leaves it clear, so the check can undo it.
            port.cable->corruptNext(n, static_cast<std::uint8_t>(1u << (port.settings.bits - 1)), port.end);
            port.corruptedIn += n;
            break;
        case 2:
            port.cable->delayNext(n, static_cast<Ticks>(pick(20)) * Ms, port.end);
            markLossy(port);
            break;
        default:
            // Both directions suffer, so both ends are marked, and this happens before time runs
            // on without the cable. The 1 to 30 ms in between give the traffic time to run into
            // the gap.
            port.cable->unplug();
            lossOnCable(port.cable);
            step(static_cast<unsigned>(1 + pick(30)));
            port.cable->plug();
            break;
        }
    }

    void sleepAndWake()
    {
        ++g_counts.faults;
        // Marked before the outcome is known, because even a sleep that is refused may already
        // have disturbed requests.
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            disturbAll(i);
            markLossy(ports_[i]);
        }
        auto &power = machine_->host().power();
        if (verbose_)
            std::cout << "  sleep" << std::endl;
        const auto outcome = power.sleep(chance(2) ? PowerSystemSleeping3 : PowerSystemSleeping1, chance(4));
        if (verbose_)
            std::cout << "  sleep reached " << outcome.reached << " at t=" << machine_->host().machine().now() / 10000
                      << " refused by " << outcome.refusedBy << std::endl;
        if (outcome.reached) {
            // Ports wake one after the other: a peer may send before this end has its
            // settings back, and what arrives then is made of line errors.
            for (auto &port : ports_) {
                // Set only after a sleep that was reached, and kept for the rest of the run. It
                // does not excuse bad data by itself: check() also wants the port to have reported
                // line errors.
                port.garbleable = true;
                port.in.garbledAllowed();
            }
            step(static_cast<unsigned>(1 + pick(50)));
            if (verbose_)
                describeLines("before wake");
            power.wake();
            if (verbose_)
                describeLines("after wake");
        }
        settle();
    }

    void describeLines(const char *when)
    {
        for (auto &port : ports_) {
            const auto f = port.end->lineFormat();
            std::cout << "  " << when << " " << port.name << ": bit " << f.bit << " data " << int(f.dataBits) << " parity "
                      << int(f.parity) << " stop/2 " << int(f.stopHalfBits) << "; asked " << port.settings.baud << " "
                      << int(port.settings.bits) << int(port.settings.parity) << int(port.settings.stopBits) << std::endl;
        }
    }

    void pullCard()
    {
        if (pulled_)
            return;
        pulled_ = true;
        ++g_counts.faults;
        // Picking a cabled port and taking its slot makes sure the pulled card carries traffic.
        // All cabled ports of that card go with it, so the loop marks each of them and the lines
        // they feed.
        const unsigned slot = ports_[static_cast<std::size_t>(pick(ports_.size()))].slot;
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            if (ports_[i].slot != slot)
                continue;
            ports_[i].gone = true;
            disturbAll(i);
            markLossy(ports_[i]);
            lossOnLineFrom(i);
        }
        machine_->host().pullCard(slot);
        machine_->runUntilIdle();
    }

    void refusePool()
    {
        ++g_counts.faults;
        // Stays set to the end of the run. The refusal strikes at one of the next 1 to 4
        // allocations, whenever that comes, so from here on openPort() has to accept settings that
        // fail and opens that end with STATUS_INSUFFICIENT_RESOURCES.
        poolRefused_ = true;
        if (verbose_)
            std::cout << "  pool refusal" << std::endl;
        machine_->host().kernel().failNthAllocation(1 + pick(4));
    }

    void settle()
    {
        // Completed requests leave the open lists only here and not in their callbacks. Loops that
        // walk an open list while cancelling could otherwise have it change under them when a
        // cancel completes at once.
        for (auto &port : ports_)
            port.open.erase(std::remove_if(port.open.begin(), port.open.end(),
                                           [](const std::shared_ptr<Issued> &r) { return r->completions != 0; }),
                            port.open.end());
    }

    void step(unsigned ms)
    {
        machine_->runFor(static_cast<Ticks>(ms) * Ms);
        settle();
    }

    // ---- the workload ----
    void workload()
    {
        auto &machine = machine_->host().machine();
        const Ticks end = machine.now() + static_cast<Ticks>(options_.machineSeconds * koru::hw::TicksPerSecond);
        const unsigned operations = options_.operations != 0 ? options_.operations : static_cast<unsigned>(40 + pick(80));
        // Issuing a request does not by itself run the machine for any length of time; step() and
        // some of the faults do. Several operations can therefore pile up at the same machine
        // time, which is how requests come to overlap on a port.
        for (unsigned op = 0;; ++op) {
            if (options_.machineSeconds > 0 ? machine.now() >= end : op >= operations)
                break;
            const std::size_t i = static_cast<std::size_t>(pick(ports_.size()));
            const unsigned draw = static_cast<unsigned>(pick(100));
            if (verbose_)
                std::cout << "  t=" << machine.now() / 10000 << " ms op " << op << " draw " << draw << " on "
                          << ports_[i].name << " (" << all_.size() << " requests)" << std::endl;
            // The draw is a percentage: 24 in 100 are writes, 26 reads, and so on. The rare faults
            // fall through when their extra chance fails: 80 is a pool refusal half the time, else
            // a sleep one time in three, else a pulled card one time in four, else a step. In a
            // soak, or without faults, 73 and above all step.
            if (draw < 24)
                issueWrite(i);
            else if (draw < 50)
                issueRead(i);
            else if (draw < 54)
                issueWait(i);
            else if (draw < 64)
                issueControl(i);
            else if (draw < 66)
                purge(i);
            else if (draw < 71)
                cancelOne();
            else if (draw < 73)
                reopen(i);
            else if (draw < 80 && options_.faults && !options_.soak)
                cableFault();
            else if (draw < 81 && options_.faults && !options_.soak && chance(2))
                refusePool();
            else if (draw < 82 && options_.faults && !options_.soak && chance(3))
                sleepAndWake();
            else if (draw < 83 && options_.faults && !options_.soak && chance(4))
                pullCard();
            else
                step(static_cast<unsigned>(pick(40)));
            if (options_.soak && options_.faults)
                soakFaults();
            // Keeps a long run from holding every request with its buffer until the end. Requests
            // still pending stay on the list.
            if (options_.machineSeconds > 0 && all_.size() > 20000)
                checkCompleted();
            // Keep the lines busy in a long run: every port keeps a read and a write going.
            if (options_.machineSeconds > 0)
                for (std::size_t k = 0; k < ports_.size(); ++k) {
                    bool reading = false, writing = false;
                    for (auto &r : ports_[k].open) {
                        reading = reading || (r->kind == Kind::Read && r->completions == 0);
                        writing = writing || (r->kind == Kind::Write && r->completions == 0);
                    }
                    if (!reading)
                        issueRead(k);
                    if (!writing)
                        issueWrite(k);
                }
        }
    }

    // A soak's faults come by machine time, not by operation: a cable fault every 0.5 to 3 s,
    // a pool refusal every 20 to 100 s, a sleep and wake every 5 to 15 minutes. No card is
    // pulled: every port runs to the end.
    void soakFaults()
    {
        const Ticks now = machine_->host().machine().now();
        const Ticks second = koru::hw::TicksPerSecond;
        // Zero means not yet planned. The first call only sets the three times, all of them in the
        // future, so no fault comes at the very start.
        if (nextCableFault_ == 0) {
            nextCableFault_ = now + second / 2 + static_cast<Ticks>(pick(5 * second / 2));
            nextPoolRefusal_ = now + 20 * second + static_cast<Ticks>(pick(80 * second));
            nextSleep_ = now + 300 * second + static_cast<Ticks>(pick(600 * second));
        }
        if (now >= nextCableFault_) {
            cableFault();
            // Planned from the time read at the top and not from the time that was due, so a late
            // call causes one fault and not a burst to catch up. The sum is half a second plus up
            // to 2.5 s.
            nextCableFault_ = now + second / 2 + static_cast<Ticks>(pick(5 * second / 2));
        }
        if (now >= nextPoolRefusal_) {
            refusePool();
            nextPoolRefusal_ = now + 20 * second + static_cast<Ticks>(pick(80 * second));
        }
        if (now >= nextSleep_) {
            sleepAndWake();
            nextSleep_ = now + 300 * second + static_cast<Ticks>(pick(600 * second));
        }
    }

    // Lets what is under way finish, cancels what waits for ever, and reads what is buffered.
    void drain()
    {
        // Comes first, as a refusal still armed could otherwise hit the requests that drain()
        // itself makes.
        machine_->host().kernel().clearPoolFaults();
        // DTR back up, so that a peer holding its sender on DSR lets go.
        for (std::size_t i : dtrCleared_)
            (void)control(ports_[i], IOCTL_SERIAL_SET_DTR, nullptr, 0);
        auto &machine = machine_->host().machine();
        // Writes get up to 30 s of machine time to finish by themselves. At 2400 baud and 10 bits
        // a character, 256 bytes take about 1.07 s, so this is room for some 28 full writes in a
        // row on the slowest line.
        machine.runUntil(
            [this] {
                for (auto &port : ports_)
                    for (auto &r : port.open)
                        if (r->kind == Kind::Write && r->completions == 0)
                            return false;
                return true;
            },
            30'000 * Ms);
        // Gives the last characters time to cross the line after their writes completed. What is
        // still pending then, such as a read without a timeout, has nothing left to wait for and
        // is cancelled below.
        step(200);
        for (auto &port : ports_)
            for (auto &r : port.open)
                if (r->completions == 0 && r->request) {
                    r->cancelAsked = true;
                    if (r->kind == Kind::Read)
                        markLossy(port);
                    (void)port.io->cancel(r->request);
                }
        // Waits for the cancels to complete, 5 s at most. A request that outlasts this is not
        // forgotten: it stays in all_ and is reported as completed 0 times.
        machine.runUntil(
            [this] {
                for (auto &port : ports_)
                    for (auto &r : port.open)
                        if (r->completions == 0)
                            return false;
                return true;
            },
            5'000 * Ms);
        settle();
        // The buffers are read only now, with the workload's own requests ended, so that no older
        // read takes bytes away from this last one.
        for (std::size_t i = 0; i < ports_.size(); ++i) {
            Port &port = ports_[i];
            if (!port.file)
                continue;
            SERIAL_TIMEOUTS now{};
            // With the other timeouts at zero, this value is the Windows convention for a read
            // that returns at once with what is there, even nothing. port.settings keeps the old
            // timeouts, so finalDrain is what excuses this read from the timeout and length
            // checks.
            now.ReadIntervalTimeout = MAXULONG; // return what is buffered at once
            (void)control(port, IOCTL_SERIAL_SET_TIMEOUTS, &now, sizeof now);
            auto issued = track(Kind::Read, i);
            issued->finalDrain = true;
            issued->buffer.resize(20000);
            issued->request = port.io->readAsync(port.file, issued->buffer.data(),
                                                 static_cast<ULONG>(issued->buffer.size()), completion(issued));
            if (!issued->request)
                issued->completions = 1;
            machine.runUntil([&] { return issued->completions != 0; }, 1'000 * Ms);
            // The last chance before check(), which needs the error counts and runs before the
            // ports are closed.
            collectErrors(port);
        }
    }

    // ---- the checks ----
    // The checks of one request, once it should have completed.
    bool checkRequest(const Issued &r)
    {
        const Port &port = ports_[r.port];
        std::ostringstream what;
        static const char *const kinds[] = {"read", "write", "wait", "control request"};
        what << kinds[static_cast<int>(r.kind)] << " " << r.serial << " on " << port.name;
        // Covers both a lost completion (0) and a double one (2 or more). The later tests make no
        // sense without exactly one, so the check ends here.
        if (r.completions != 1)
            return fail(what.str() + " completed " + std::to_string(r.completions) + " times");
        if (!r.request)
            return true;
        bool ok = true;
        const bool transfer = r.kind == Kind::Read || r.kind == Kind::Write;
        if (transfer && r.status == STATUS_CANCELLED && !r.cancelAsked && !r.disturbed)
            ok = fail(what.str() + " ended cancelled, but nothing cancelled it");
        // A timeout is a fault only if none was set for that direction. Looking at the constant
        // and the interval is enough: findPorts() sets a read multiplier only together with a
        // constant of at least 20.
        if (transfer && r.status == STATUS_TIMEOUT &&
            (r.kind == Kind::Read ? port.settings.timeouts.ReadTotalTimeoutConstant == 0 &&
                                        port.settings.timeouts.ReadIntervalTimeout == 0
                                  : port.settings.timeouts.WriteTotalTimeoutConstant == 0) &&
            !r.disturbed && !r.finalDrain)
            ok = fail(what.str() + " timed out without a timeout");
        // Plain success promises the full count. A 100-byte read that got 60 bytes must end with
        // another status, such as STATUS_TIMEOUT.
        if (transfer && r.status == STATUS_SUCCESS && r.information != r.buffer.size() && !r.finalDrain)
            ok = fail(what.str() + " succeeded with " + std::to_string(r.information) + " of " +
                      std::to_string(r.buffer.size()) + " bytes");
        return ok;
    }

    // A long run checks the requests that have completed as it goes and forgets them.
    void checkCompleted()
    {
        // What is pending moves to a new list, and the completed ones are checked once and
        // dropped. A failure needs no return value here, as fail() has already set ok_.
        std::deque<std::shared_ptr<Issued>> open;
        for (auto &r : all_) {
            if (r->completions == 0)
                open.push_back(r);
            else
                (void)checkRequest(*r);
        }
        all_.swap(open);
    }

    bool check()
    {
        bool ok = true;
        // The call stands before "&& ok" on purpose: the other way round, the first failure would
        // stop all later requests from being checked.
        for (const auto &r : all_)
            ok = checkRequest(*r) && ok;
        for (auto &port : ports_) {
            if (port.feeder == SIZE_MAX)
                continue;
            const Port &from = ports_[port.feeder];
            const bool lineErrorsReported = port.lineErrors != 0;
            // More corrupted bytes than the faults asked for means the data was changed elsewhere.
            // With faults of 3 and 2 characters, 5 are accepted and a 6th is not, unless the port
            // went through a sleep and also reported line errors.
            if (port.in.corrupted() > port.corruptedIn && !(port.garbleable && lineErrorsReported))
                ok = fail(port.name + " read " + std::to_string(port.in.corrupted()) + " corrupted bytes, but only " +
                          std::to_string(port.corruptedIn) + " were corrupted on the line");
            // Bytes that match no place in the stream must have left a trace: the port has to have
            // counted a framing, parity or overrun error.
            if (port.in.garbledBytes() != 0 && !lineErrorsReported)
                ok = fail(port.name + " read " + std::to_string(port.in.garbledBytes()) +
                          " bytes that fit nowhere, and reported no line error");
            const auto verdict = port.in.verdict(true);
            if (!verdict.ok) {
                if (verbose_)
                    describeLines("at the end");
                ok = fail("line " + from.name + " -> " + port.name + ": " + verdict.problem +
                          (port.garbleable ? " (" + std::to_string(port.lineErrors) + " line errors reported)" : ""));
            }
        }
        return ok;
    }

    static std::string hex(unsigned long value)
    {
        std::ostringstream text;
        text << std::hex << value;
        return text.str();
    }

    std::uint64_t seed_;
    MachineRunOptions options_;
    std::mt19937_64 random_;
    std::string description_;
    std::vector<std::pair<std::pair<unsigned, unsigned>, std::pair<unsigned, unsigned>>> cabled_;
    // Declared before user_, ports_ and all_, which are therefore destroyed first. When go()
    // returns early, the files and requests are released while the machine they belong to still
    // exists.
    std::unique_ptr<E2eMachine> machine_;
    std::unique_ptr<NativeIo> user_;
    std::vector<Port> ports_;
    std::deque<std::shared_ptr<Issued>> all_;
    std::vector<std::size_t> dtrCleared_;
    bool pulled_ = false;
    Ticks nextCableFault_ = 0, nextPoolRefusal_ = 0, nextSleep_ = 0;
    bool poolRefused_ = false;
    bool ok_ = true;
    // Only whether the variable exists counts, not its value. The tracing makes no random draws,
    // so a verbose replay takes the same course as the quiet run.
    bool verbose_ = std::getenv("KORU_CAMPAIGN_VERBOSE") != nullptr;
};

} // namespace

// Returns true when the seed found no fault, as forEachSeed() expects of its callback.
bool runMachineSeed(std::uint64_t seed, const MachineRunOptions &options)
{
    g_counts = MachineRunCounts{};
    Run run(seed, options);
    return run.go();
}

// Refers to the shared counts and not to a copy, so the next run overwrites what the caller sees.
// The counts exist only in the process that ran the seed.
const MachineRunCounts &lastMachineRun()
{
    return g_counts;
}

} // namespace koru::campaign
