// Byte accounting of the campaigns.
#include "stream_check.h"

#include <algorithm>
#include <sstream>

namespace koru::campaign {

std::uint8_t streamByte(std::uint64_t offset, unsigned bits)
{
    const unsigned values = (1u << (bits - 1)) - 1; // 1 .. 2^(bits-1) - 1
    return static_cast<std::uint8_t>(1 + offset % values);
}

StreamVerdict checkStream(const std::vector<std::uint8_t> &written, const std::vector<std::uint8_t> &received,
                          bool lossless, bool garbledAllowed, std::uint64_t *garbled)
{
    StreamVerdict verdict;
    std::size_t w = 0;
    for (std::size_t r = 0; r < received.size(); ++r) {
        std::size_t from = w;
        while (w < written.size() && written[w] != received[r])
            ++w;
        if (w == written.size() && garbledAllowed) {
            // A byte made by a line error: it fits nowhere, the stream goes on after it.
            if (garbled != nullptr)
                ++*garbled;
            w = from;
            continue;
        }
        if (w == written.size()) {
            std::ostringstream text;
            text << "byte " << r << " read (0x" << std::hex << unsigned(received[r]) << std::dec
                 << ") was never written after the bytes read before it (" << received.size() << " read, "
                 << written.size() << " written)";
            verdict.ok = false;
            verdict.problem = text.str();
            return verdict;
        }
        if (lossless && w != r) {
            std::ostringstream text;
            text << "bytes " << r << " to " << w - 1 << " of the written stream were lost, although nothing could lose them";
            verdict.ok = false;
            verdict.problem = text.str();
            return verdict;
        }
        ++w;
    }
    if (lossless && received.size() != written.size()) {
        std::ostringstream text;
        text << received.size() << " bytes read of " << written.size()
             << " written, although nothing could lose them";
        verdict.ok = false;
        verdict.problem = text.str();
    }
    return verdict;
}

namespace {

// A lossy line passes over lost bytes to find the next one read, at most this far ahead, so a
// long run's time stays bounded; a byte not found within it counts as made up.
constexpr std::size_t MaxLookAhead = 1 << 16;

} // namespace

void LineAccount::writeMade(std::uint64_t id, const std::uint8_t *bytes, std::size_t n)
{
    Segment segment;
    segment.id = id;
    segment.bytes.assign(bytes, bytes + n);
    segments_.push_back(std::move(segment));
}

void LineAccount::writeSent(std::uint64_t id, std::size_t sent)
{
    for (auto &segment : segments_) {
        if (segment.id != id)
            continue;
        if (segment.next > sent && problem_.empty()) {
            std::ostringstream text;
            text << "a write reported " << sent << " of its " << segment.bytes.size() << " bytes sent, but "
                 << segment.next << " of them arrived";
            problem_ = text.str();
        }
        if (sent < segment.bytes.size())
            segment.bytes.resize(std::max(sent, segment.next));
        segment.ended = true;
        writtenBytes_ += sent;
        break;
    }
    dropFinished();
}

void LineAccount::dropFinished()
{
    while (!segments_.empty() && segments_.front().ended && segments_.front().next >= segments_.front().bytes.size())
        segments_.pop_front();
}

// Matches one byte read: the next byte waiting, or (on a lossy line) a later one, the bytes
// passed over counted as lost.
bool LineAccount::take(std::uint8_t byte)
{
    std::size_t looked = 0;
    for (std::size_t s = 0; s < segments_.size() && looked < MaxLookAhead; ++s) {
        Segment &segment = segments_[s];
        for (std::size_t i = segment.next; i < segment.bytes.size() && looked < MaxLookAhead; ++i, ++looked) {
            if (segment.bytes[i] == byte) {
                // Everything before it is lost: earlier segments wholly, this one up to it.
                for (std::size_t k = 0; k < s; ++k) {
                    lost_ += segments_[k].bytes.size() - segments_[k].next;
                    segments_[k].next = segments_[k].bytes.size();
                }
                lost_ += i - segment.next;
                segment.next = i + 1;
                dropFinished();
                return true;
            }
            if (!lossy_)
                return false;
        }
    }
    return false;
}

void LineAccount::read(const std::uint8_t *bytes, std::size_t n)
{
    for (std::size_t k = 0; k < n && problem_.empty(); ++k) {
        std::uint8_t byte = bytes[k];
        if ((byte & top_) != 0) {
            byte = static_cast<std::uint8_t>(byte & ~top_);
            ++corrupted_;
        }
        ++readBytes_;
        if (take(byte))
            continue;
        if (garbled_) {
            ++garbledBytes_;
            continue;
        }
        std::ostringstream text;
        text << "byte " << readBytes_ - 1 << " read (0x" << std::hex << unsigned(byte) << std::dec << ") "
             << (lossy_ ? "was never written after the bytes read before it"
                        : "is not the next byte written, although nothing could lose a byte")
             << " (" << readBytes_ << " read so far)";
        problem_ = text.str();
    }
}

StreamVerdict LineAccount::verdict(bool complete) const
{
    StreamVerdict verdict;
    if (!problem_.empty()) {
        verdict.ok = false;
        verdict.problem = problem_;
        return verdict;
    }
    if (complete && !lossy_) {
        std::size_t missing = 0;
        for (const auto &segment : segments_)
            missing += segment.bytes.size() - segment.next;
        if (missing != 0) {
            std::ostringstream text;
            text << missing << " bytes written were never read, although nothing could lose them (" << readBytes_
                 << " read, " << writtenBytes_ << " written)";
            verdict.ok = false;
            verdict.problem = text.str();
        }
    }
    return verdict;
}

} // namespace koru::campaign
