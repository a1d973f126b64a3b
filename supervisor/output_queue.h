#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Lines on their way to a reader that may be slow (the journal, a terminal).
// The supervisor never waits for it: what does not fit is dropped and
// counted. The relay's lines give way first; the supervisor's own have a
// reserve of their own above them.
class OutputQueue {
public:
    OutputQueue(size_t relayLimit, size_t ownLimit);

    // Queues one line; a line break is added.
    void Push(std::string_view line, bool fromRelay);

    // Whether one of the supervisor's own lines fits now.
    bool Fits(std::string_view line) const;
    // Queues a line past the limits: the one notice, at exit, of what was
    // dropped, which must not be dropped itself.
    void PushPastLimit(std::string_view line);

    bool Empty() const { return head_ == buffer_.size(); }
    size_t Bytes() const { return buffer_.size() - head_; }

    // Up to max bytes to write next, and how many of them were written.
    std::string_view Next(size_t max) const;
    void Consumed(size_t bytes);

    // Lines dropped since the last call.
    std::uint64_t TakeDropped();
    std::uint64_t Dropped() const { return dropped_; }

    // Nowhere left to write: what waits is let go, and nothing more is kept.
    void Close();

private:
    bool FitsWithin(std::string_view line, size_t limit) const;
    void Append(std::string_view line);

    size_t relayLimit_;
    size_t ownLimit_;
    std::string buffer_;
    size_t head_ = 0;
    std::uint64_t dropped_ = 0;
    bool closed_ = false;
};
