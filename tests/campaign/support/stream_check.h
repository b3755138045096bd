// Accounting for the bytes of one direction of a line: what was handed to writes, in order,
// and what reads returned, in order. Every byte read must have been written, once, and in its
// order (the received stream is a subsequence of the written one); where nothing could have
// lost a byte, the two are equal.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace koru::campaign {

// The campaigns' test data: a counter that skips 0, so that a byte out of order, repeated
// or made up shows up in a subsequence check for 250 bytes around it. `bits` data bits (5 to
// 8) leave the top data bit clear, so a corruption that flips it can be told from the data.
std::uint8_t streamByte(std::uint64_t offset, unsigned bits = 8);

struct StreamVerdict {
    bool ok = true;
    std::string problem; // what went wrong, with the offsets
};

// `received` must be a subsequence of `written`; with `lossless`, equal to it. With
// `garbledAllowed` (the receiver reported line errors while its peer may have sent with other
// settings, as around a wake), bytes that fit nowhere are counted in `garbled` instead.
StreamVerdict checkStream(const std::vector<std::uint8_t> &written, const std::vector<std::uint8_t> &received,
                          bool lossless, bool garbledAllowed = false, std::uint64_t *garbled = nullptr);

// The same accounting as the bytes come, for runs too long to keep every byte. A write's bytes
// wait from the moment it is made (the first may arrive before it completes); its completion
// says how many it sent, and the rest never come. A read's bytes are matched at once.
// `lossy()` and `garbledAllowed()` are switched on when something happens that may lose bytes
// or garble them (they hold for every byte read after), and stay on.
class LineAccount
{
public:
    explicit LineAccount(unsigned bits = 8) : top_(static_cast<std::uint8_t>(1u << (bits - 1))) {}
    void setBits(unsigned bits) { top_ = static_cast<std::uint8_t>(1u << (bits - 1)); }

    // A write toward the port was made with these bytes; later it reports how many it sent.
    void writeMade(std::uint64_t id, const std::uint8_t *bytes, std::size_t n);
    void writeSent(std::uint64_t id, std::size_t sent);
    // Bytes a read returned. A byte with the top data bit set was corrupted on the line (the
    // test data leaves it clear): it is undone and counted.
    void read(const std::uint8_t *bytes, std::size_t n);
    void lossy() { lossy_ = true; }
    void garbledAllowed() { garbled_ = true; }

    // What the reads have shown so far; with `complete` (every write has ended and every byte
    // had its chance to be read) also that nothing is missing where nothing could be lost.
    StreamVerdict verdict(bool complete) const;

    std::uint64_t writtenBytes() const { return writtenBytes_; }
    std::uint64_t readBytes() const { return readBytes_; }
    std::uint64_t corrupted() const { return corrupted_; }
    std::uint64_t garbledBytes() const { return garbledBytes_; }
    std::uint64_t lostBytes() const { return lost_; }

private:
    struct Segment {
        std::uint64_t id = 0;
        std::vector<std::uint8_t> bytes;
        std::size_t next = 0;  // bytes before it have been read (or passed over as lost)
        bool ended = false;    // the write has said how many it sent
    };
    bool take(std::uint8_t byte);
    void dropFinished();

    std::deque<Segment> segments_;
    std::uint8_t top_;
    bool lossy_ = false;
    bool garbled_ = false;
    std::uint64_t writtenBytes_ = 0, readBytes_ = 0, corrupted_ = 0, garbledBytes_ = 0, lost_ = 0;
    std::string problem_;
};

} // namespace koru::campaign
