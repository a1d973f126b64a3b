#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "supervisor/clock.h"

// Keeps a fault that goes on from flooding the log: the same fault in a row
// is logged in full a few times, then once a minute with its count.
class FaultLog {
public:
    static constexpr int kInFull = 3;
    static constexpr Millis kRepeatEvery = 60 * kSecond;

    // Whether the next occurrence of this fault would be logged in full.
    bool InFull(const std::string& subject, const std::string& state) const;

    // One failed attempt; line is its full log line, detail what the count
    // line adds about its cause. A fault that begins here counts its time
    // away from the last packet written (lastPacket, or now if negative).
    // Lines to log go to out.
    void Fault(const std::string& subject, const std::string& state, const std::string& line,
               const std::string& detail, Millis lastPacket, Millis now, std::vector<std::string>& out);

    // The count of a fault that goes on, once a minute.
    void Tick(Millis now, std::vector<std::string>& out);

    // The supervisor stops: the count of a fault that goes on, however little
    // of its minute has passed.
    void Stopped(Millis now, std::vector<std::string>& out);

    // The feed is back: how long it was away and how many attempts it took.
    void Recovered(Millis now, std::vector<std::string>& out);

    bool InFault() const { return inFault_; }

private:
    void FlushCount(Millis now, std::vector<std::string>& out);

    bool inFault_ = false;
    Millis awaySince_ = 0;
    std::uint64_t attempts_ = 0;  // since the fault began, whatever its kind
    std::string subject_;
    std::string state_;
    std::string detail_;
    int inRow_ = 0;
    std::uint64_t unlogged_ = 0;
    Millis lastLogged_ = 0;
};
