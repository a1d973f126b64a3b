/*
 * Holds the waiting lines in one string, with head_ marking where the unwritten part begins. Lines
 * are appended at the end, while the writer takes a piece with Next and reports through Consumed
 * how much of it went out. head_ must not pass the buffer's end, or substr in Next would throw.
 */
#include "supervisor/output_queue.h"

#include <algorithm>

OutputQueue::OutputQueue(size_t relayLimit, size_t ownLimit) : relayLimit_(relayLimit), ownLimit_(ownLimit) {}

void OutputQueue::Push(std::string_view line, bool fromRelay)
{
    if (closed_) {
        return;
    }
    if (!FitsWithin(line, fromRelay ? relayLimit_ : ownLimit_)) {
        ++dropped_;
        return;
    }
    Append(line);
}

bool OutputQueue::Fits(std::string_view line) const
{
    return !closed_ && FitsWithin(line, ownLimit_);
}

bool OutputQueue::FitsWithin(std::string_view line, size_t limit) const
{
    return Bytes() + line.size() + 1 <= limit;
}

void OutputQueue::PushPastLimit(std::string_view line)
{
    if (!closed_) {
        Append(line);
    }
}

void OutputQueue::Append(std::string_view line)
{
    // Written bytes are erased only once they fill half the buffer, so an erase moves about as
    // many bytes as were written, at most.
    if (head_ > 0 && head_ >= buffer_.size() / 2) {
        buffer_.erase(0, head_);
        head_ = 0;
    }
    buffer_.append(line);
    buffer_ += '\n';
}

std::string_view OutputQueue::Next(size_t max) const
{
    // The view points into buffer_ and must not be used after the next append, Consumed or Close.
    return std::string_view(buffer_).substr(head_, max);
}

void OutputQueue::Consumed(size_t bytes)
{
    head_ = std::min(buffer_.size(), head_ + bytes);
    if (Empty()) {
        buffer_.clear();
        head_ = 0;
        // clear keeps the memory, so what a burst made it grow to is given back here.
        if (buffer_.capacity() > ownLimit_) {
            buffer_.shrink_to_fit();
        }
    }
}

std::uint64_t OutputQueue::TakeDropped()
{
    const std::uint64_t dropped = dropped_;
    dropped_ = 0;
    return dropped;
}

void OutputQueue::Close()
{
    closed_ = true;
    buffer_.clear();
    buffer_.shrink_to_fit();
    head_ = 0;
}
